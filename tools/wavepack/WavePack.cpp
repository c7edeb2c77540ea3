/*
 * WavePack.cpp - reading, mixing, resampling and writing one sound.
 *
 * The source is streamed block by block through the mix-down and the
 * resampler straight into the temporary file, so memory does not grow with
 * the length of the sound. What needs the whole sound before the first
 * sample is written (the trim points, the normalising gain, a peak the
 * resampler pushes past full scale, whether every sample is already a
 * 16-bit value) comes from a first pass that writes nothing; without trim
 * or normalize the first pass writes optimistically and is only repeated
 * when the sound turns out to need a gain or dither.
 */
#include "WavePack.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <sndfile.h>
#include <soxr.h>

#include "eyesound/sound/QuilloWaveFile.h"

namespace {

/* Frames read from the source per call. */
const int kBlockFrames = 4096;

/* Bytes of samples gathered before a write. */
const size_t kWriteBytes = 65536;

/* Kept before the first and after the last sample above the trim level, so
 * a soft onset is not cut into. */
const long kTrimMarginFrames = QUILLO_PACK_RATE / 100;

/* Largest magnitude, in units of full scale, that triangular dither of
 * +-1 LSB and rounding keep at 32766 or below: the rails (32767, -32768)
 * are never reached, so nothing is ever clamped. */
const double kPeakLimit = 32765.0 / 32768.0;

/* Most frames a file may hold: the daemon takes the data size as an int. */
const long kMaxFrames = INT_MAX / 2;

/* Rates no recording is made at: a header giving one is damaged, and
 * believing it turns a few kilobytes into hours of output. */
const int kMinRate = 1000;
const int kMaxRate = 768000;

double toDb(double v) {
    return v > 0 ? 20.0 * log10(v) : -INFINITY;
}

std::string printed(const char* fmt, double a, double b = 0, double c = 0) {
    char text[240];
    snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

bool readAt(int fd, void* buf, size_t n, int64_t at) {
    return at >= 0 && pread(fd, buf, n, (off_t)at) == (ssize_t)n;
}

/*
 * A RIFF file whose data chunk announces more bytes than the file holds was
 * cut short (an interrupted copy or recording); libsndfile would quietly
 * read what is there. Result: the reason, or "" for any other file.
 */
std::string riffCutShort(int fd, int64_t fileSize) {
    unsigned char head[12];
    if (!readAt(fd, head, 12, 0) || memcmp(head, "RIFF", 4) != 0) {
        return "";
    }
    int64_t at = 12;
    unsigned char chunk[8];
    while (readAt(fd, chunk, 8, at)) {
        int64_t size = le32(chunk + 4);
        int64_t left = fileSize - at - 8;
        if (memcmp(chunk, "data", 4) == 0) {
            /* All ones: a recorder that could not go back to fill it in. */
            if (size > left && size != (int64_t)UINT32_MAX) {
                return printed("cut short: its data chunk announces %.0f bytes, the file holds %.0f", (double)size,
                               (double)left);
            }
            return "";
        }
        at += 8 + size + (size & 1);
    }
    return "";
}

/*
 * An Ogg stream ends with a page marked end-of-stream; a file whose last
 * page is incomplete, or complete but not so marked, was cut short (the
 * decoder would play the part that is there as the whole). Result: the
 * reason, or "" for any other file.
 */
std::string oggCutShort(int fd, int64_t fileSize) {
    unsigned char page[27];
    if (!readAt(fd, page, sizeof page, 0) || memcmp(page, "OggS", 4) != 0) {
        return "";
    }
    int64_t at = 0;
    bool ended = false;
    while (at < fileSize) {
        unsigned char segments[255];
        if (!readAt(fd, page, sizeof page, at) || memcmp(page, "OggS", 4) != 0 ||
            !readAt(fd, segments, page[26], at + 27)) {
            return printed("cut short: the Ogg stream breaks off inside a page at byte %.0f of %.0f", (double)at,
                           (double)fileSize);
        }
        int64_t body = 0;
        for (int i = 0; i < page[26]; ++i) {
            body += segments[i];
        }
        at += 27 + page[26] + body;
        ended = (page[5] & 0x04) != 0;
    }
    if (at > fileSize) {
        return printed("cut short: its last Ogg page needs %.0f bytes more than the file holds", (double)(at - fileSize));
    }
    return ended ? "" : "cut short: the Ogg stream stops without its end-of-stream page";
}

uint32_t be32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* What the first frame of an MP3 tells about the whole stream. */
struct MpegHeader {
    bool gapless = false;    /* the encoder's delay and padding are given */
    int64_t frames = 0;      /* frames of the stream (0: not given) */
    int64_t bytes = 0;       /* bytes of the stream from its first frame (0: not given) */
    int64_t available = 0;   /* bytes the file holds from the first frame, tags after the stream left out */
};

/* Decoder and encoder delay of an MP3 in samples, before the first sample
 * of the sound; the padding at the end adds up to one frame. */
const long kMpegDelay = 529 + 576;

/*
 * An MP3 starts with the encoder's delay and ends with its padding; the
 * decoder trims both only when the first frame carries the encoder's
 * header telling them (an "Info" or "Xing" frame with the encoder's
 * extension). Some encoders leave it out when the first frame is too small
 * for it (low bit rates at 22050 Hz and below). The same frame may give the
 * stream's length in frames and bytes, which tells a cut file.
 */
MpegHeader readMpegHeader(int fd, int64_t fileSize) {
    MpegHeader h;
    unsigned char id3[10];
    int64_t at = 0;
    if (readAt(fd, id3, sizeof id3, 0) && memcmp(id3, "ID3", 3) == 0) {
        at = 10 + (((int64_t)(id3[6] & 0x7F) << 21) | ((id3[7] & 0x7F) << 14) | ((id3[8] & 0x7F) << 7) |
                   (id3[9] & 0x7F));
        at += (id3[5] & 0x10) != 0 ? 10 : 0;
    }
    unsigned char tail[3];
    int64_t end = fileSize;
    if (fileSize - at >= 128 && readAt(fd, tail, 3, fileSize - 128) && memcmp(tail, "TAG", 3) == 0) {
        end -= 128;
    }
    h.available = end - at;
    unsigned char frame[512];
    ssize_t n = pread(fd, frame, sizeof frame, (off_t)at);
    if (n < 48) {
        return h;
    }
    std::string text((const char*)frame, (size_t)n);
    /* The tag follows the frame header and side information: at most 36
     * bytes in; the encoder's extension lies within the frame after it. */
    size_t tag = text.find("Info");
    tag = tag != std::string::npos && tag <= 40 ? tag : text.find("Xing");
    if (tag == std::string::npos || tag > 40) {
        return h;
    }
    size_t p = tag + 8;
    uint32_t flags = tag + 8 <= text.size() ? be32(frame + tag + 4) : 0;
    if ((flags & 1) != 0 && p + 4 <= text.size()) {
        h.frames = be32(frame + p);
        p += 4;
    }
    if ((flags & 2) != 0 && p + 4 <= text.size()) {
        h.bytes = be32(frame + p);
    }
    for (const char* encoder : {"LAME", "Lavc", "Lavf", "L3.99"}) {
        h.gapless = h.gapless || text.find(encoder, tag) != std::string::npos;
    }
    return h;
}

/* Samples per MP3 frame at rate (layer III). */
long mpegFrameSamples(int rate) {
    return rate >= 32000 ? 1152 : 576;
}

/* Why a source libsndfile cannot open is refused, with advice where there
 * is some. */
std::string unreadable(int fd) {
    unsigned char h[22];
    if (readAt(fd, h, sizeof h, 0) && memcmp(h, "fLaC", 4) == 0 && (h[4] & 0x7F) == 0) {
        int bits = (((h[20] & 1) << 4) | (h[21] >> 4)) + 1;
        if (bits > 24) {
            return printed("%.0f-bit FLAC, which the FLAC reader here does not take (24 bits at most): decode it "
                           "to WAV first (flac -d gives a %.0f-bit WAV this tool reads)",
                           bits, bits);
        }
    }
    return std::string("cannot be read as sound: ") + sf_strerror(NULL);
}

/* The source being read: its descriptor, kept for every pass, and the
 * decoder on it. */
struct Source {
    int fd = -1;
    int64_t size = 0;
    SNDFILE* sf = NULL;
    SF_INFO info;
    int64_t mpegFrames = 0; /* an MP3's frame count as its first frame gives it; 0: unknown */
};

void closeSource(Source* s) {
    if (s->sf != NULL) {
        sf_close(s->sf);
    }
    if (s->fd >= 0) {
        close(s->fd);
    }
    s->sf = NULL;
    s->fd = -1;
}

/* (Re)starts decoding from the first frame. */
bool startDecoder(Source* s) {
    if (s->sf != NULL) {
        sf_close(s->sf);
        s->sf = NULL;
    }
    memset(&s->info, 0, sizeof s->info);
    if (lseek(s->fd, 0, SEEK_SET) != 0) {
        return false;
    }
    /* libsndfile closes the descriptor it was given when it cannot open
     * the file, whatever it was told: it gets a duplicate of its own. */
    int fd = fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    s->sf = sf_open_fd(fd, SFM_READ, &s->info, 1);
    return s->sf != NULL;
}

/* Refuses an MP3 shorter than its first frame says; warns about one that
 * will come out late and long. */
bool mpegCheck(Source* s, WavePackResult* res) {
    MpegHeader h = readMpegHeader(s->fd, s->size);
    /* Encoders differ by a frame or a tag in what they count. */
    if (h.bytes > 0 && h.available < h.bytes - h.bytes / 100 - 2048) {
        res->reason = printed("cut short: its first frame gives a stream of %.0f bytes, the file holds %.0f",
                              (double)h.bytes, (double)h.available);
        return false;
    }
    s->mpegFrames = h.frames;
    if (h.gapless) {
        return true;
    }
    int rate = s->info.samplerate;
    res->notes.push_back(printed("WARNING: this MP3 has no header giving its encoder's delay and padding, so its "
                                 "sound starts about %.0f ms late and it comes out up to %.0f ms longer (encode "
                                 "with a bit rate whose first frame holds that header, or use WAV or FLAC)",
                                 1000.0 * kMpegDelay / rate, 1000.0 * (kMpegDelay + mpegFrameSamples(rate)) / rate));
    return true;
}

/* Opens src and refuses, before reading any sample, what cannot give a
 * sound of at most maxFrames. */
bool openSource(const std::string& src, const WavePackOptions& o, long maxFrames, Source* s, WavePackResult* res) {
    s->fd = openQuilloRegularFile(src.c_str());
    if (s->fd < 0) {
        res->reason = s->fd == QUILLO_NOT_REGULAR ? "not a regular file (a FIFO, device or directory is never read)"
                                                  : std::string("cannot be opened: ") + strerror(errno);
        return false;
    }
    struct stat st;
    s->size = fstat(s->fd, &st) == 0 ? (int64_t)st.st_size : 0;
    if (s->size == 0) {
        res->reason = "empty: the file holds no bytes";
        return false;
    }
    res->reason = riffCutShort(s->fd, s->size);
    if (res->reason.empty()) {
        res->reason = oggCutShort(s->fd, s->size);
    }
    if (!res->reason.empty()) {
        return false;
    }
    if (!startDecoder(s)) {
        res->reason = unreadable(s->fd);
        return false;
    }
    const SF_INFO& info = s->info;
    res->sourceRate = info.samplerate;
    res->sourceChannels = info.channels;
    if (info.channels < 1 || info.samplerate < kMinRate || info.samplerate > kMaxRate) {
        res->reason = printed("its header gives %.0f channel(s) at %.0f Hz: no recording is made like that, the "
                              "header is damaged",
                              info.channels, info.samplerate);
        return false;
    }
    if (o.channel >= info.channels) {
        res->reason = printed("has %.0f channel(s), channel %.0f asked for", info.channels, o.channel + 1);
        return false;
    }
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG && !mpegCheck(s, res)) {
        return false;
    }
    double predicted = (double)info.frames * QUILLO_PACK_RATE / info.samplerate;
    if (info.frames > 0 && info.frames != SF_COUNT_MAX && predicted > (double)maxFrames) {
        res->reason = printed("too long: its header announces %.1f hours, at most %.1f hours fit", predicted / 3600 /
                              QUILLO_PACK_RATE, (double)maxFrames / 3600 / QUILLO_PACK_RATE);
        return false;
    }
    return true;
}

/* What a pass learnt about the sound at 24000 Hz. */
struct Stats {
    long frames = 0;
    long sourceFrames = 0;
    float peak = 0.0f;         /* of the mono sound */
    float channelPeak = 0.0f;  /* of the loudest source channel */
    std::vector<float> channelPeaks; /* of each source channel */
    long first = -1, last = -1; /* frames above the trim level */
    bool offGrid = false;      /* some sample is not a 16-bit value */
};

typedef std::function<void(const float*, size_t)> Sink;

/* Notes every sample of out in *st and hands the run to sink. */
bool consume(const float* out, size_t n, float trimLevel, long maxFrames, Stats* st, const Sink& sink,
             WavePackResult* res) {
    for (size_t i = 0; i < n; ++i) {
        float a = fabsf(out[i]);
        st->peak = fmaxf(st->peak, a);
        if (a > trimLevel) {
            st->last = st->frames + (long)i;
            st->first = st->first < 0 ? st->last : st->first;
        }
        double x = (double)out[i] * 32768.0;
        st->offGrid = st->offGrid || x != floor(x) || x > 32767.0;
    }
    if (sink) {
        sink(out, n);
    }
    st->frames += (long)n;
    if (st->frames > maxFrames) {
        res->reason = printed("too long: more than %.0f frames (%.1f hours at 24000 Hz)", (double)maxFrames,
                              (double)maxFrames / (3600.0 * QUILLO_PACK_RATE));
        return false;
    }
    return true;
}

/* Mono from one block of interleaved frames: the mean of the channels, or
 * the one channel asked for. */
void mixDown(const float* in, long frames, int channels, int channel, float* out, Stats* st) {
    st->channelPeaks.resize((size_t)channels, 0.0f);
    for (long i = 0; i < frames; ++i) {
        const float* f = in + i * channels;
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) {
            sum += f[c];
            st->channelPeaks[(size_t)c] = fmaxf(st->channelPeaks[(size_t)c], fabsf(f[c]));
            st->channelPeak = fmaxf(st->channelPeak, fabsf(f[c]));
        }
        out[i] = channel >= 0 ? f[channel] : (float)(sum / channels);
    }
}

/* Everything the resampler gives for in (NULL: flush) goes to emit. */
bool resample(soxr_t rs, const float* in, size_t n, const std::function<bool(const float*, size_t)>& emit,
              std::string* why) {
    float buf[kBlockFrames];
    size_t used = 0;
    for (;;) {
        size_t idone = 0, odone = 0;
        soxr_error_t e = soxr_process(rs, in != NULL ? in + used : NULL, n - used, &idone, buf, kBlockFrames, &odone);
        if (e != NULL) {
            *why = std::string("resampler: ") + e;
            return false;
        }
        if (odone > 0 && !emit(buf, odone)) {
            return false;
        }
        used += idone;
        if (in != NULL && used >= n && odone < (size_t)kBlockFrames) {
            return true;
        }
        if (in == NULL && odone == 0) {
            return true;
        }
    }
}

/* One pass over the whole source from its first frame. */
bool streamSource(Source* s, const WavePackOptions& o, long maxFrames, Stats* st, const Sink& sink,
                  WavePackResult* res) {
    *st = Stats();
    if (!startDecoder(s)) {
        res->reason = std::string("cannot be read again: ") + sf_strerror(NULL);
        return false;
    }
    const SF_INFO& info = s->info;
    float trimLevel = o.trim ? (float)pow(10.0, o.trimDb / 20.0) : 0.0f;
    auto emit = [&](const float* out, size_t n) { return consume(out, n, trimLevel, maxFrames, st, sink, res); };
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
    std::vector<float> mono((size_t)kBlockFrames);
    bool ok = true;
    sf_count_t n;
    while (ok && (n = sf_readf_float(s->sf, block.data(), kBlockFrames)) > 0) {
        st->sourceFrames += (long)n;
        mixDown(block.data(), (long)n, info.channels, o.channel, mono.data(), st);
        ok = rs == NULL ? emit(mono.data(), (size_t)n) : resample(rs, mono.data(), (size_t)n, emit, &res->reason);
    }
    /* An MPEG stream's frame count is an estimate from its bit rate, so it
     * tells nothing about a cut. */
    bool exactLength = (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG;
    bool announced = exactLength && info.frames > 0 && info.frames != SF_COUNT_MAX;
    if (ok && sf_error(s->sf) != SF_ERR_NO_ERROR) {
        /* A decoder losing its way before the frames its header announces
         * has met the end of a cut file. */
        res->reason = announced && st->sourceFrames < (long)info.frames
                          ? printed("cut short: the stream breaks off after %.0f of the %.0f frames its header "
                                    "announces (",
                                    (double)st->sourceFrames, (double)info.frames) +
                                sf_strerror(s->sf) + ")"
                          : std::string("damaged after ") + std::to_string(st->sourceFrames) + " frames: " +
                                sf_strerror(s->sf);
        ok = false;
    }
    if (ok && rs != NULL) {
        ok = resample(rs, NULL, 0, emit, &res->reason);
    }
    soxr_delete(rs);
    if (ok && announced && st->sourceFrames < (long)info.frames) {
        res->reason = printed("cut short: %.0f of the %.0f frames its header announces", (double)st->sourceFrames,
                              (double)info.frames);
        ok = false;
    }
    /* An MP3 decodes to its frames' samples less the delay and padding
     * (at most about two frames); much less means the file was cut. */
    long spf = mpegFrameSamples(info.samplerate);
    long expected = (long)std::min<int64_t>(s->mpegFrames * spf, LONG_MAX / 2);
    if (ok && !exactLength && s->mpegFrames > 0 && st->sourceFrames < expected - 3 * spf - expected / 100) {
        res->reason = printed("cut short: %.0f of the some %.0f frames its first frame announces",
                              (double)st->sourceFrames, (double)(expected - kMpegDelay));
        ok = false;
    }
    return ok;
}

/* How the samples are written: which frames, with which gain, dithered or
 * copied. */
struct Plan {
    long from = 0;
    long to = LONG_MAX;
    bool scaled = false;
    double gain = 1.0;
    bool exact = false;
};

/* The plan for a sound whose every sample st has seen; false with
 * res->reason set when the sound is refused. */
bool planFrom(const Stats& st, const WavePackOptions& o, Plan* p, WavePackResult* res) {
    *p = Plan();
    if (st.frames == 0) {
        res->reason = "no samples could be read (empty, or cut short before the first)";
        return false;
    }
    if (o.trim) {
        if (st.first < 0) {
            res->reason = printed("nothing louder than %.1f dBFS to keep after trimming", o.trimDb);
            return false;
        }
        p->from = st.first > kTrimMarginFrames ? st.first - kTrimMarginFrames : 0;
        p->to = std::min(st.frames, st.last + 1 + kTrimMarginFrames);
    }
    if (st.peak == 0.0f && st.channelPeak == 0.0f) {
        res->reason = "silent: every sample is 0";
        return false;
    }
    /* Judged by level: dither and rounding leave a few LSB where the author
     * left silence, and the mannequin's speaker turns such a level into
     * nothing at all. */
    if (toDb(st.peak) < QUILLO_PACK_INAUDIBLE_DB) {
        res->reason = toDb(st.channelPeak) >= QUILLO_PACK_INAUDIBLE_DB
                          ? "silent after mixing: its channels cancel out (opposite phase)" +
                                (st.peak > 0.0f ? printed(", the mean peaks at %.1f dBFS", toDb(st.peak)) : "") +
                                "; --channel N takes one of them"
                          : printed("inaudible: its peak is at %.1f dBFS, below the %.0f dBFS anyone could hear "
                                    "from the mannequin",
                                    toDb(st.peak), QUILLO_PACK_INAUDIBLE_DB);
        return false;
    }
    if (o.normalize) {
        double target = std::min(pow(10.0, o.normalizeDb / 20.0), kPeakLimit);
        p->gain = target / st.peak;
        p->scaled = true;
        if (toDb(p->gain) > QUILLO_PACK_MAX_GAIN_DB) {
            res->reason = printed("its peak is at %.1f dBFS: --normalize would raise it by %.1f dB, more than the "
                                  "%.0f dB a recording can take; it holds noise or silence (leave out --normalize "
                                  "to keep it as it is)",
                                  toDb(st.peak), toDb(p->gain), QUILLO_PACK_MAX_GAIN_DB);
            return false;
        }
    } else if (st.peak > kPeakLimit) {
        p->gain = kPeakLimit / st.peak;
        p->scaled = true;
    }
    p->exact = !p->scaled && !st.offGrid;
    return true;
}

/* The samples of one pass on their way into the temporary file. */
struct Writer {
    int fd = -1;
    Plan plan;
    uint32_t rng = 0x9E3779B9u;
    long index = 0;
    long written = 0;
    float peak = 0.0f;
    bool needDither = false;
    bool needScale = false;
    int error = 0;
    std::vector<unsigned char> buf;

    bool abandoned() const { return needDither || needScale || error != 0; }
};

bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            if (w == 0) {
                errno = EIO;
            }
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

void flushWriter(Writer* w) {
    if (w->error == 0 && !w->buf.empty() && !writeAll(w->fd, w->buf.data(), w->buf.size())) {
        w->error = errno;
    }
    w->buf.clear();
}

/* Triangular dither of +-1 LSB from a fixed-seed generator, so the same
 * source gives the same file. */
double ditherStep(uint32_t* r) {
    *r ^= *r << 13;
    *r ^= *r >> 17;
    *r ^= *r << 5;
    return (double)*r / 4294967296.0;
}

/* 16-bit little-endian samples. A pass that finds it needs a gain or
 * dither the plan lacks stops writing (the pass goes on to learn the whole
 * sound). */
void writeSamples(Writer* w, const float* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        long at = w->index++;
        if (at < w->plan.from || at >= w->plan.to || w->abandoned()) {
            continue;
        }
        float v = w->plan.scaled ? (float)(s[i] * w->plan.gain) : s[i];
        if (!w->plan.scaled && fabsf(v) > kPeakLimit) {
            w->needScale = true;
            continue;
        }
        double x = (double)v * 32768.0;
        if (w->plan.exact && x != floor(x)) {
            w->needDither = true;
            continue;
        }
        if (!w->plan.exact) {
            x += ditherStep(&w->rng) - ditherStep(&w->rng);
        }
        long q = lround(x);
        q = q > 32767 ? 32767 : q < -32768 ? -32768 : q;
        uint16_t u = (uint16_t)(int16_t)q;
        w->buf.push_back((unsigned char)(u & 0xFF));
        w->buf.push_back((unsigned char)(u >> 8));
        w->peak = fmaxf(w->peak, fabsf(v));
        ++w->written;
        if (w->buf.size() >= kWriteBytes) {
            flushWriter(w);
        }
    }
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

/* One writing pass into fd, from its start. */
bool writePass(Source* s, const WavePackOptions& o, long maxFrames, int fd, const Plan& plan, Stats* st,
               Writer* w, WavePackResult* res) {
    *w = Writer();
    w->fd = fd;
    w->plan = plan;
    unsigned char h[44];
    header(h, 0);
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 || !writeAll(fd, h, sizeof h)) {
        w->error = errno;
        return true;
    }
    Sink sink = [w](const float* out, size_t n) { writeSamples(w, out, n); };
    if (!streamSource(s, o, maxFrames, st, sink, res)) {
        return false;
    }
    flushWriter(w);
    if (w->error == 0 && !w->abandoned()) {
        header(h, (uint32_t)(w->written * 2));
        if (pwrite(fd, h, sizeof h, 0) != (ssize_t)sizeof h) {
            w->error = errno != 0 ? errno : EIO;
        }
    }
    return true;
}

/* Whether the files at fd and path hold the same bytes. */
bool sameContent(int fd, const std::string& path) {
    int other = openQuilloRegularFile(path.c_str());
    if (other < 0) {
        return false;
    }
    struct stat a, b;
    bool same = fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_size == b.st_size;
    std::vector<unsigned char> x(kWriteBytes), y(kWriteBytes);
    for (off_t at = 0; same && at < a.st_size; at += (off_t)kWriteBytes) {
        ssize_t n = pread(fd, x.data(), kWriteBytes, at);
        same = n > 0 && pread(other, y.data(), kWriteBytes, at) == n && memcmp(x.data(), y.data(), (size_t)n) == 0;
    }
    close(other);
    return same;
}

/* What to do about an existing path: result false with res->reason set
 * when it must stay. */
bool mayReplace(int fd, const std::string& path, const WavePackOptions& o, WavePackResult* res) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return true;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        res->reason = path + " exists and is not a regular file; it was left as it is";
        return false;
    }
    if (sameContent(fd, path)) {
        res->unchanged = true;
        return true;
    }
    if (!o.force) {
        res->reason = path + " already holds another sound; --force replaces it (or rename the source)";
        return false;
    }
    return true;
}

/* Makes the rename itself durable; a failure here loses nothing already
 * written, so it is not reported. */
void syncDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

/* A silent channel among loud ones halves the level of the mean (or
 * worse): say which channel to take instead. */
void noteSilentChannels(const Stats& st, WavePackResult* res) {
    size_t loudest = 0;
    std::string silent;
    for (size_t c = 0; c < st.channelPeaks.size(); ++c) {
        loudest = st.channelPeaks[c] > st.channelPeaks[loudest] ? c : loudest;
        if (toDb(st.channelPeaks[c]) < QUILLO_PACK_INAUDIBLE_DB) {
            silent += (silent.empty() ? "" : ", ") + std::to_string(c + 1);
        }
    }
    if (silent.empty()) {
        return;
    }
    res->notes.push_back("WARNING: channel(s) " + silent + " silent: the mean of the channels is " +
                         printed("%.1f", toDb(st.channelPeak) - toDb(st.peak)) + " dB quieter than channel " +
                         std::to_string(loudest + 1) + " alone; --channel " + std::to_string(loudest + 1) +
                         " keeps its level");
}

/* Notes on how the written sound differs from the source. */
void describe(const Stats& st, const Plan& plan, const WavePackOptions& o, WavePackResult* res) {
    if (o.trim && (plan.from > 0 || plan.to < st.frames)) {
        res->notes.push_back(printed("trimmed %.3f s at the start, %.3f s at the end",
                                     (double)plan.from / QUILLO_PACK_RATE,
                                     (double)(st.frames - plan.to) / QUILLO_PACK_RATE));
    }
    if (o.normalize) {
        res->notes.push_back(printed("normalised: gain %+.2f dB", toDb(plan.gain)));
    } else if (plan.scaled) {
        res->notes.push_back(printed("peak at %+.2f dBFS after mixing and resampling: scaled down by %.2f dB so "
                                     "nothing clips",
                                     toDb(st.peak), -toDb(plan.gain)));
    }
    /* One loud channel among silent ones gives at least its share of the
     * mean; much less than that means the channels work against each other. */
    double share = st.channelPeak / (2.0 * std::max(res->sourceChannels, 1));
    bool cancelled = o.channel < 0 && res->sourceChannels > 1 && st.peak < share;
    if (cancelled) {
        res->notes.push_back(printed("WARNING: the mean of the channels peaks %.1f dB below the loudest channel: "
                                     "they cancel out (opposite phase?); --channel N takes one of them",
                                     toDb(st.channelPeak) - toDb(st.peak)));
    } else if (o.channel < 0 && res->sourceChannels > 1) {
        noteSilentChannels(st, res);
    }
    double written = toDb(st.peak * plan.gain);
    if (!o.normalize && !cancelled && written < QUILLO_PACK_QUIET_DB) {
        res->notes.push_back(printed("WARNING: very quiet: the result peaks at %.1f dBFS, which the mannequin "
                                     "barely voices; --normalize brings the peak to -1 dBFS",
                                     written));
    }
}

/* Converts the open source into the temporary file fd: a pass that writes,
 * preceded by one that only looks when the plan needs the whole sound, and
 * repeated once when the sound turns out to need what the plan lacked. */
bool convertInto(Source* s, const WavePackOptions& o, long maxFrames, int fd, WavePackResult* res) {
    Stats st;
    Plan plan;
    bool known = false;
    if (o.trim || o.normalize) {
        if (!streamSource(s, o, maxFrames, &st, Sink(), res)) {
            return false;
        }
        known = true;
    } else {
        int sub = s->info.format & SF_FORMAT_SUBMASK;
        bool integer = sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8;
        plan.exact = integer && s->info.samplerate == QUILLO_PACK_RATE;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (known && !planFrom(st, o, &plan, res)) {
            return false;
        }
        Writer w;
        if (!writePass(s, o, maxFrames, fd, plan, &st, &w, res)) {
            return false;
        }
        if (w.error != 0) {
            res->reason = std::string("cannot write: ") + strerror(w.error);
            return false;
        }
        if (w.abandoned()) {
            known = true;
            continue;
        }
        Plan checked;
        if (!planFrom(st, o, &checked, res)) {
            return false;
        }
        res->sourceFrames = st.sourceFrames;
        res->frames = w.written;
        res->peakDb = toDb(w.peak);
        describe(st, plan, o, res);
        return true;
    }
    res->reason = "no plan for writing it held";
    return false;
}

/* The temporary files this process is writing, for the signal handler:
 * at most one wave and one configuration at a time. A slot is filled and
 * emptied with the two signals blocked, so the handler sees whole names. */
const int kTemporarySlots = 4;
char temporaryNames[kTemporarySlots][PATH_MAX];
volatile sig_atomic_t temporaryUsed[kTemporarySlots];

void blockStops(bool block, sigset_t* saved) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_SETMASK, block ? &stops : saved, block ? saved : NULL);
}

void rememberTemporary(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        return; /* left to the next run's clean-up */
    }
    sigset_t saved;
    blockStops(true, &saved);
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (!temporaryUsed[i]) {
            memcpy(temporaryNames[i], path.c_str(), path.size() + 1);
            temporaryUsed[i] = 1;
            break;
        }
    }
    blockStops(false, &saved);
}

/* Removes what is being written, then dies of the signal as if there had
 * been no handler (the shell sees the usual status). Only async-signal-safe
 * calls. */
void removeTemporariesAndDie(int sig) {
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (temporaryUsed[i]) {
            unlink(temporaryNames[i]);
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void forgetQuilloPackTemporary(const std::string& path) {
    sigset_t saved;
    blockStops(true, &saved);
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (temporaryUsed[i] && path == temporaryNames[i]) {
            temporaryUsed[i] = 0;
        }
    }
    blockStops(false, &saved);
}

void removeQuilloPackTemporariesOnStop() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = removeTemporariesAndDie;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old;
        /* A signal ignored by whoever started us stays ignored. */
        if (sigaction(sig, NULL, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(sig, &sa, NULL);
        }
    }
}

/* Converts the source into an unnamed scratch file and compares it with
 * path: true (res->unchanged) when path already holds exactly that;
 * otherwise false, res->reason left as the caller set it unless the
 * conversion itself failed. */
bool convertAside(Source* s, const WavePackOptions& o, long maxFrames, const std::string& path,
                  WavePackResult* res) {
    FILE* aside = tmpfile();
    if (aside == NULL) {
        return false;
    }
    bool same = convertInto(s, o, maxFrames, fileno(aside), res) && sameContent(fileno(aside), path);
    fclose(aside);
    res->reason = same ? "" : res->reason;
    res->unchanged = same;
    return same;
}

int makeQuilloPackTemporary(const std::string& dir, const std::string& name, std::string* path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string tmp = dir + "/." + name + ".XXXXXX";
        std::vector<char> buf(tmp.begin(), tmp.end());
        buf.push_back('\0');
        int fd = mkostemp(buf.data(), O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        /* A cleaner that took the lock between the two calls has removed the
         * file: make another. */
        struct stat st;
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) {
            *path = buf.data();
            rememberTemporary(*path);
            return fd;
        }
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

WavePackResult packQuilloWave(const std::string& src, const std::string& dir, const std::string& name,
                              const WavePackOptions& options) {
    WavePackResult res;
    if (name.empty() || name.find('/') != std::string::npos) {
        res.reason = "no file name";
        return res;
    }
    long maxFrames = options.maxFrames > 0 ? std::min(options.maxFrames, kMaxFrames) : kMaxFrames;
    Source s;
    if (!openSource(src, options, maxFrames, &s, &res)) {
        closeSource(&s);
        return res;
    }
    std::string path = dir + "/" + name, tmp;
    int fd = makeQuilloPackTemporary(dir, name, &tmp);
    if (fd < 0) {
        /* A rerun that changes nothing needs no write: where the folder
         * cannot be written, the sound is made aside and compared. */
        res.reason = std::string("cannot write into ") + dir + ": " + strerror(errno);
        struct stat st;
        bool ok = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                  convertAside(&s, options, maxFrames, path, &res);
        closeSource(&s);
        res.ok = ok;
        return res;
    }
    bool ok = convertInto(&s, options, maxFrames, fd, &res);
    closeSource(&s);
    if (ok && (fchmod(fd, 0644) != 0 || fsync(fd) != 0)) {
        res.reason = std::string("cannot write ") + path + ": " + strerror(errno);
        ok = false;
    }
    ok = ok && mayReplace(fd, path, options, &res);
    if (ok && !res.unchanged && rename(tmp.c_str(), path.c_str()) != 0) {
        res.reason = std::string("cannot write ") + path + ": " + strerror(errno);
        ok = false;
    }
    if (!ok || res.unchanged) {
        unlink(tmp.c_str());
    }
    forgetQuilloPackTemporary(tmp);
    close(fd);
    if (ok && !res.unchanged) {
        syncDirectory(dir);
    }
    res.ok = ok;
    return res;
}

namespace {

/* Letters beyond ASCII that names keep: the Latin, Greek and Cyrillic
 * alphabets and the combining accents of names written decomposed. */
bool keptLetter(uint32_t c) {
    return (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x386 && c <= 0x3FF && c != 0x387 && c != 0x3F6) || (c >= 0x400 && c <= 0x481) ||
           (c >= 0x48A && c <= 0x52F) || (c >= 0x1E00 && c <= 0x1EFF);
}

/* The length of the UTF-8 sequence at s[at] and its code point; 0 when the
 * bytes there are not one (a name in another encoding). */
size_t utf8At(const std::string& s, size_t at, uint32_t* c) {
    unsigned char b = (unsigned char)s[at];
    size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || at + n > s.size()) {
        return 0;
    }
    uint32_t v = b & (0x3F >> (n - 1));
    for (size_t i = 1; i < n; ++i) {
        unsigned char x = (unsigned char)s[at + i];
        if ((x & 0xC0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (x & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    *c = v;
    return n;
}

}  // namespace

std::string quilloPackName(const std::string& src) {
    size_t slash = src.find_last_of('/');
    std::string base = slash == std::string::npos ? src : src.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        base.resize(dot);
    }
    std::string name;
    for (size_t at = 0; at < base.size();) {
        char c = base[at];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        if (plain || (unsigned char)c < 0x80) {
            name += plain ? c : '_';
            ++at;
            continue;
        }
        /* One '_' for each character that is not a letter, whatever its
         * length in bytes. */
        uint32_t code = 0;
        size_t n = utf8At(base, at, &code);
        name += n > 0 && keptLetter(code) ? base.substr(at, n) : "_";
        at += n > 0 ? n : 1;
    }
    if (name.empty()) {
        name = "sound";
    }
    if (name[0] == '.') {
        name[0] = '_';
    }
    return name + ".wav";
}
