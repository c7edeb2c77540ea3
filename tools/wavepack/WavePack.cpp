/*
 * WavePack.cpp - reading, mixing, resampling and writing one sound.
 *
 * The whole sound is held in memory as mono float at 24000 Hz: trimming
 * and normalising need to see all of it before the first sample is written,
 * and an hour of it is 350 MB, far beyond any sound of the mannequin.
 */
#include "WavePack.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <sndfile.h>
#include <soxr.h>

namespace {

/* Frames read from the source per call. */
const int kBlockFrames = 4096;

/* Kept before the first and after the last sample above the trim level, so
 * a soft onset is not cut into. */
const long kTrimMarginFrames = QUILLO_PACK_RATE / 100;

/* Largest magnitude, in units of full scale, that triangular dither of
 * +-1 LSB and rounding keep at 32766 or below: the rails (32767, -32768)
 * are never reached, so nothing is ever clamped. */
const double kPeakLimit = 32765.0 / 32768.0;

/* Most frames a file may hold: the daemon takes the data size as an int. */
const long kMaxFrames = INT_MAX / 2;

double toDb(double v) {
    return v > 0 ? 20.0 * log10(v) : -INFINITY;
}

std::string printed(const char* fmt, double a, double b = 0) {
    char text[200];
    snprintf(text, sizeof text, fmt, a, b);
    return text;
}

float peakOf(const std::vector<float>& s) {
    float peak = 0.0f;
    for (float v : s) {
        peak = fmaxf(peak, fabsf(v));
    }
    return peak;
}

void scale(std::vector<float>* s, double gain) {
    for (float& v : *s) {
        v = (float)(v * gain);
    }
}

uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/*
 * A RIFF file whose data chunk announces more bytes than the file holds was
 * cut short (an interrupted copy or recording); libsndfile would quietly
 * read what is there. Result: the reason, or "" for any other file.
 */
std::string riffCutShort(const std::string& src) {
    FILE* f = fopen(src.c_str(), "rb");
    if (f == NULL) {
        return "";
    }
    std::string why;
    unsigned char head[12];
    struct stat st;
    if (fread(head, 1, 12, f) == 12 && memcmp(head, "RIFF", 4) == 0 && fstat(fileno(f), &st) == 0) {
        int64_t at = 12;
        unsigned char chunk[8];
        while (at <= LONG_MAX && fseek(f, (long)at, SEEK_SET) == 0 && fread(chunk, 1, 8, f) == 8) {
            int64_t size = le32(chunk + 4);
            int64_t left = (int64_t)st.st_size - at - 8;
            if (memcmp(chunk, "data", 4) == 0) {
                /* All ones: a recorder that could not go back to fill it in. */
                if (size > left && size != (int64_t)UINT32_MAX) {
                    why = printed("cut short: its data chunk announces %.0f bytes, the file holds %.0f", (double)size,
                                  (double)left);
                }
                break;
            }
            at += 8 + size + (size & 1);
        }
    }
    fclose(f);
    return why;
}

/* Mono from one block of interleaved frames: the mean of the channels, or
 * the one channel asked for. */
void mixDown(const float* in, long frames, int channels, int channel, std::vector<float>* out) {
    out->resize((size_t)frames);
    for (long i = 0; i < frames; ++i) {
        const float* f = in + i * channels;
        if (channel >= 0) {
            (*out)[(size_t)i] = f[channel];
            continue;
        }
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) {
            sum += f[c];
        }
        (*out)[(size_t)i] = (float)(sum / channels);
    }
}

/* Appends what the resampler gives for in (NULL: flush) to out. */
bool resample(soxr_t rs, const float* in, size_t n, std::vector<float>* out, std::string* why) {
    float buf[kBlockFrames];
    size_t used = 0;
    for (;;) {
        size_t idone = 0, odone = 0;
        soxr_error_t e = soxr_process(rs, in != NULL ? in + used : NULL, n - used, &idone, buf, kBlockFrames, &odone);
        if (e != NULL) {
            *why = std::string("resampler: ") + e;
            return false;
        }
        out->insert(out->end(), buf, buf + odone);
        used += idone;
        if (in != NULL && used >= n && odone < (size_t)kBlockFrames) {
            return true;
        }
        if (in == NULL && odone == 0) {
            return true;
        }
    }
}

/* Reads every frame of sf into mono at 24000 Hz. */
bool readAll(SNDFILE* sf, const SF_INFO& info, int channel, std::vector<float>* out, WavePackResult* res) {
    soxr_t rs = NULL;
    if (info.samplerate != QUILLO_PACK_RATE) {
        soxr_error_t e = NULL;
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        rs = soxr_create(info.samplerate, QUILLO_PACK_RATE, 1, &e, NULL, &q, NULL);
        if (rs == NULL) {
            res->reason = std::string("resampler: ") + (e != NULL ? e : "cannot be made");
            return false;
        }
    }
    std::vector<float> block((size_t)kBlockFrames * info.channels);
    std::vector<float> mono;
    bool ok = true;
    sf_count_t n;
    while (ok && (n = sf_readf_float(sf, block.data(), kBlockFrames)) > 0) {
        res->sourceFrames += (long)n;
        mixDown(block.data(), (long)n, info.channels, channel, &mono);
        if (rs == NULL) {
            out->insert(out->end(), mono.begin(), mono.end());
        } else {
            ok = resample(rs, mono.data(), mono.size(), out, &res->reason);
        }
        if (ok && (long)out->size() > kMaxFrames) {
            res->reason = printed("too long: more than %.0f frames (%.1f hours at 24000 Hz)", (double)kMaxFrames,
                                  kMaxFrames / (3600.0 * QUILLO_PACK_RATE));
            ok = false;
        }
    }
    if (ok && sf_error(sf) != SF_ERR_NO_ERROR) {
        res->reason = std::string("damaged after ") + std::to_string(res->sourceFrames) +
                      " frames: " + sf_strerror(sf);
        ok = false;
    }
    if (ok && rs != NULL) {
        ok = resample(rs, NULL, 0, out, &res->reason);
    }
    soxr_delete(rs);
    return ok;
}

/* Cuts what lies below the trim level at both ends, keeping a margin. */
bool trim(std::vector<float>* s, double levelDb, WavePackResult* res) {
    float level = (float)pow(10.0, levelDb / 20.0);
    long first = -1, last = -1;
    for (long i = 0; i < (long)s->size(); ++i) {
        if (fabsf((*s)[(size_t)i]) > level) {
            last = i;
            first = first < 0 ? i : first;
        }
    }
    if (first < 0) {
        res->reason = printed("nothing louder than %.1f dBFS to keep after trimming", levelDb);
        return false;
    }
    long from = first > kTrimMarginFrames ? first - kTrimMarginFrames : 0;
    long to = std::min((long)s->size(), last + 1 + kTrimMarginFrames);
    long cut = (long)s->size() - (to - from);
    s->erase(s->begin() + to, s->end());
    s->erase(s->begin(), s->begin() + from);
    if (cut > 0) {
        res->notes.push_back(printed("trimmed %.3f s at the start, %.3f s at the end", (double)from / QUILLO_PACK_RATE,
                                     (double)(cut - from) / QUILLO_PACK_RATE));
    }
    return true;
}

/* Brings the peak to the level asked for, and never past what dither can
 * take without clipping. */
void setLevel(std::vector<float>* s, const WavePackOptions& options, WavePackResult* res) {
    float peak = peakOf(*s);
    if (peak == 0.0f) {
        res->notes.push_back("silent: every sample is 0");
        return;
    }
    if (options.normalize) {
        double target = std::min(pow(10.0, options.normalizeDb / 20.0), kPeakLimit);
        scale(s, target / peak);
        res->notes.push_back(printed("normalised: gain %+.2f dB", toDb(target / peak)));
        return;
    }
    if (peak > kPeakLimit) {
        scale(s, kPeakLimit / peak);
        res->notes.push_back(printed("peak at %+.2f dBFS after mixing and resampling: scaled down by %.2f dB so "
                                     "nothing clips",
                                     toDb(peak), toDb(peak / kPeakLimit)));
    }
}

/* True when every sample is already a 16-bit value: it is then written as
 * it is, without dither. */
bool onGrid(const std::vector<float>& s) {
    for (float v : s) {
        double x = (double)v * 32768.0;
        if (x != floor(x) || x > 32767.0 || x < -32768.0) {
            return false;
        }
    }
    return true;
}

/* 16-bit little-endian samples: rounded with triangular dither of +-1 LSB
 * from a fixed-seed generator, so the same source gives the same file. */
std::vector<unsigned char> toPcm16(const std::vector<float>& s) {
    std::vector<unsigned char> pcm(s.size() * 2);
    bool exact = onGrid(s);
    uint32_t r = 0x9E3779B9u;
    auto next = [&r]() {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        return (double)r / 4294967296.0;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        double x = (double)s[i] * 32768.0;
        if (!exact) {
            x += next() - next();
        }
        long v = lround(x);
        v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
        uint16_t u = (uint16_t)(int16_t)v;
        pcm[2 * i] = (unsigned char)(u & 0xFF);
        pcm[2 * i + 1] = (unsigned char)(u >> 8);
    }
    return pcm;
}

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = (unsigned char)(v >> (8 * i));
    }
}

void put16(unsigned char* p, uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

/* The plain 44-byte header: RIFF, WAVE, fmt of 16 bytes, data. */
void header(unsigned char* h, uint32_t dataBytes) {
    memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + dataBytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, QUILLO_PACK_RATE);
    put32(h + 28, QUILLO_PACK_RATE * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
}

bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* Makes the rename itself durable; a failure here loses nothing already
 * written, so it is not reported. */
void syncDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

bool loadQuilloPackSource(const std::string& src, const WavePackOptions& options, std::vector<float>* out,
                          WavePackResult* res) {
    out->clear();
    std::string cut = riffCutShort(src);
    if (!cut.empty()) {
        res->reason = cut;
        return false;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE* sf = sf_open(src.c_str(), SFM_READ, &info);
    if (sf == NULL) {
        res->reason = std::string("cannot be read as sound: ") + sf_strerror(NULL);
        return false;
    }
    res->sourceRate = info.samplerate;
    res->sourceChannels = info.channels;
    bool ok = true;
    if (info.channels < 1 || info.samplerate < 1) {
        res->reason = "no channels or no sample rate in the header";
        ok = false;
    } else if (options.channel >= info.channels) {
        res->reason = printed("has %.0f channel(s), channel %.0f asked for", info.channels, options.channel + 1);
        ok = false;
    }
    ok = ok && readAll(sf, info, options.channel, out, res);
    /* An MPEG stream's frame count is an estimate from its bit rate, so it
     * tells nothing about a cut. */
    bool exactLength = (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG;
    if (ok && exactLength && info.frames > 0 && info.frames != SF_COUNT_MAX && res->sourceFrames < (long)info.frames) {
        res->reason = printed("cut short: %.0f of the %.0f frames its header announces", (double)res->sourceFrames,
                              (double)info.frames);
        ok = false;
    }
    sf_close(sf);
    if (ok && out->empty()) {
        res->reason = "no samples could be read (empty, or cut short before the first)";
        ok = false;
    }
    ok = ok && (!options.trim || trim(out, options.trimDb, res));
    if (!ok) {
        out->clear();
        return false;
    }
    setLevel(out, options, res);
    return true;
}

bool writeQuilloPackWave(const std::string& dir, const std::string& name, const std::vector<float>& samples,
                         WavePackResult* res) {
    if (name.empty() || name.find('/') != std::string::npos) {
        res->reason = "no file name";
        return false;
    }
    if (samples.empty() || (long)samples.size() > kMaxFrames) {
        res->reason = samples.empty() ? "holds no samples" : "too long for the daemon";
        return false;
    }
    std::vector<unsigned char> pcm = toPcm16(samples);
    unsigned char h[44];
    header(h, (uint32_t)pcm.size());

    std::string path = dir + "/" + name;
    std::string tmp = dir + "/." + name + ".XXXXXX";
    std::vector<char> tmpName(tmp.begin(), tmp.end());
    tmpName.push_back('\0');
    int fd = mkstemp(tmpName.data());
    if (fd < 0) {
        res->reason = std::string("cannot write into ") + dir + ": " + strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, h, sizeof h) && writeAll(fd, pcm.data(), pcm.size()) &&
              fsync(fd) == 0;
    int err = errno;
    ok = close(fd) == 0 && ok;
    err = ok ? 0 : err;
    if (ok && rename(tmpName.data(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        unlink(tmpName.data());
        res->reason = std::string("cannot write ") + path + ": " + strerror(err != 0 ? err : EIO);
        return false;
    }
    syncDirectory(dir);
    res->frames = (long)samples.size();
    res->peakDb = toDb(peakOf(samples));
    return true;
}

WavePackResult packQuilloWave(const std::string& src, const std::string& dir, const std::string& name,
                              const WavePackOptions& options) {
    WavePackResult res;
    std::vector<float> samples;
    if (loadQuilloPackSource(src, options, &samples, &res) && writeQuilloPackWave(dir, name, samples, &res)) {
        res.ok = true;
    }
    return res;
}

std::string quilloPackName(const std::string& src) {
    size_t slash = src.find_last_of('/');
    std::string base = slash == std::string::npos ? src : src.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        base.resize(dot);
    }
    for (char& c : base) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        c = plain ? c : '_';
    }
    if (base.empty()) {
        base = "sound";
    }
    if (base[0] == '.') {
        base[0] = '_';
    }
    return base + ".wav";
}
