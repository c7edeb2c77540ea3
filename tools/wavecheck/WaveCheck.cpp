/*
 * WaveCheck.cpp - the report of quillo-wavecheck.
 */
#include "WaveCheck.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "eyesound/sound/QuilloSoundWords.h"
#include "eyesound/sound/QuilloWaveFile.h"
#include "eyesound/sound/QuilloWaveRepository.h"

namespace {

/* Frames per second of the output device. */
const double kDeviceRate = 24000.0;

/* Silences standard output and error while the daemon's header code runs on
 * a file the report already describes in its own words. */
class Quiet {
public:
    Quiet() {
        fflush(stdout);
        fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
            close(null);
        }
    }
    ~Quiet() {
        fflush(stdout);
        fflush(stderr);
        if (savedOut_ >= 0) {
            dup2(savedOut_, 1);
            close(savedOut_);
        }
        if (savedErr_ >= 0) {
            dup2(savedErr_, 2);
            close(savedErr_);
        }
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int savedOut_;
    int savedErr_;
};

uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

unsigned le16(const unsigned char* p) {
    return (unsigned)(p[0] | (p[1] << 8));
}

std::string tag(const unsigned char* p) {
    std::string t;
    for (int i = 0; i < 4; ++i) {
        t += (p[i] >= 32 && p[i] < 127) ? (char)p[i] : '?';
    }
    return "'" + t + "'";
}

std::string format(const char* fmt, long a, long b = 0) {
    char text[160];
    snprintf(text, sizeof text, fmt, a, b);
    return text;
}

/* The daemon's verdict: header read and accepted, data size positive. */
int headerVerdict(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == NULL) {
        return -1;
    }
    unsigned char header[QUILLO_WAVE_HEADER_SIZE];
    memset(header, 0, sizeof header);
    int n = -1;
    {
        Quiet quiet;
        int length = _readSoundWaveHeader(f, header);
        if (length > 0) {
            n = _processSoundWaveHeader(NULL, header, length);
        }
    }
    fclose(f);
    return n;
}

/* Why the header at h (len bytes of the file) is refused, in words; empty
 * when nothing is wrong with it. */
std::string headerFault(const unsigned char* h, size_t len) {
    if (len < 20) {
        return format("shorter than a WAV header (%ld bytes)", (long)len);
    }
    if (memcmp(h, "RIFF", 4) != 0) {
        return "not a RIFF file (starts with " + tag(h) + ")";
    }
    if (memcmp(h + 8, "WAVE", 4) != 0) {
        return "RIFF file of type " + tag(h + 8) + ", not 'WAVE'";
    }
    int32_t fmtSize = (int32_t)le32(h + 16);
    if (memcmp(h + 12, "fmt ", 4) != 0) {
        return "first chunk is " + tag(h + 12) + ", 'fmt ' must come first";
    }
    if (fmtSize != 16 && fmtSize != 18) {
        return format("fmt chunk of %ld bytes (only 16 or 18: plain PCM, not extensible)", (long)fmtSize);
    }
    size_t dataAt = fmtSize == 18 ? 38 : 36;
    if (len < dataAt + 8) {
        return "header cut short";
    }
    if (le16(h + 20) != 1) {
        return format("audio format %ld (only 1, integer PCM)", (long)le16(h + 20));
    }
    if (le16(h + 22) != 1) {
        return format("%ld channels (mono only)", (long)le16(h + 22));
    }
    if (le16(h + 34) != 16 || le16(h + 32) != 2) {
        return format("%ld bits per sample, block align %ld (16-bit samples, block align 2 only)", (long)le16(h + 34),
                      (long)le16(h + 32));
    }
    if (memcmp(h + dataAt, "data", 4) != 0) {
        return "chunk " + tag(h + dataAt) + " between 'fmt ' and 'data' ('data' must follow directly)";
    }
    return "";
}

/* Why a header without any other fault gives no samples. */
std::string dataSizeFault(const unsigned char* h, size_t len) {
    size_t dataAt = le32(h + 16) == 18 ? 38 : 36;
    if (len < dataAt + 8) {
        return "refused by the header check";
    }
    unsigned long size = le32(h + dataAt + 4);
    if (size == 0) {
        return "data size 0: no samples";
    }
    char text[96];
    snprintf(text, sizeof text, "data size %lu: 2 GiB or more", size);
    return text;
}

std::string seconds(long frames) {
    char text[64];
    snprintf(text, sizeof text, "%ld frames, %.3f s", frames, frames / kDeviceRate);
    return text;
}

/* The words of field that give value, "/" between them; a word that needs
 * a mark in the file name says so. */
std::string scenarioWords(const quillo_scenario_field& field, unsigned value) {
    std::string words;
    for (int i = 0; i < field.count; ++i) {
        const quillo_scenario_word& w = field.words[i];
        if (w.value != value) {
            continue;
        }
        words += words.empty() ? "" : "/";
        words += w.word;
        if (w.fileMark != NULL) {
            words += std::string(" (") + w.fileMark + " file)";
        }
    }
    return words.empty() ? format("unknown(%ld)", (long)value) : words;
}

struct Report {
    FILE* out;
    int problems = 0;
    std::set<std::string> reported;
};

/* One file line; counts a problem once per path. */
void reportFile(Report& r, const std::string& path, const WaveFileVerdict& v, const char* indent) {
    if (v.loads) {
        fprintf(r.out, "%s%s  ok, %s%s%s\n", indent, path.c_str(), seconds(v.dataSize / 2).c_str(),
                v.note.empty() ? "" : "; ", v.note.c_str());
        return;
    }
    fprintf(r.out, "%s%s  REFUSED: %s\n", indent, path.c_str(), v.reason.c_str());
    if (r.reported.insert(path).second) {
        ++r.problems;
    }
}

void reportBuiltins(Report& r, const std::string& prefix) {
    fprintf(r.out, "\nbuilt-in sounds (from \"%s\"):\n", prefix.c_str());
    for (const quillo_builtin_sound& b : quillo_hwsnd_builtin_sounds) {
        std::string path = prefix + b.name;
        int size = 0;
        bool loaded = getQuilloSoundWaveFromBuffer(&quillo_hwsnd_wavebuffer, b.sound_id, &size) != NULL;
        fprintf(r.out, "  0x%08X %-15s ", (unsigned)b.sound_id, b.name);
        if (loaded) {
            fprintf(r.out, "loaded, %s\n", seconds(size / 4).c_str());
            continue;
        }
        WaveFileVerdict v = checkWaveFile(path, true);
        if (v.loads) {
            /* The file is fine; something else ended the start-up. */
            fprintf(r.out, "NOT LOADED: the start-up released it (%s)\n", path.c_str());
            continue;
        }
        fprintf(r.out, "NOT LOADED: %s: %s\n", path.c_str(), v.reason.c_str());
        if (r.reported.insert(path).second) {
            ++r.problems;
        }
    }
}

void reportSoundIndex(Report& r) {
    vsarray* index = &quillo_hwsnd_waveindex_array;
    int n = index->getSize(index);
    fprintf(r.out, "\nsound index: %d sound ID(s), %d file(s)\n", n,
            quillo_hwsnd_waveindex.getInuseSize(&quillo_hwsnd_waveindex));
    for (int i = 0; i < n; ++i) {
        const sound_index_entry* e = (const sound_index_entry*)index->getAtIndex(index, i);
        vsarray* waves = (vsarray*)&e->waves;
        fprintf(r.out, "  0x%08X  %s  (%d file(s))\n", (unsigned)e->sound_id, describeSoundID(e->sound_id).c_str(),
                e->count);
        const int32_t* ids = (const int32_t*)waves->getAll(waves);
        int count = waves->getSize(waves);
        for (int k = 0; k < count; ++k) {
            const wave_index_info* w = (const wave_index_info*)quillo_hwsnd_waveindex.get(&quillo_hwsnd_waveindex, ids[k]);
            std::string path = w != NULL ? w->path : "";
            fprintf(r.out, "    wave %d: ", ids[k]);
            reportFile(r, path, checkWaveFile(path, false), "");
        }
    }
}

/* Why the speech configuration gave nothing, when the repository failed
 * after the built-in sounds. */
void reportConfiguration(Report& r) {
    const char* cfg = quillo_hwsnd_wavecfg_filename;
    if (cfg[0] == '\0') {
        fprintf(r.out, "\nconfiguration: not read (the start-up ended before it, see above)\n");
        return;
    }
    if (access(cfg, R_OK) != 0) {
        fprintf(r.out, "\nconfiguration %s: cannot be read: %s\n", cfg, strerror(errno));
    } else {
        fprintf(r.out, "\nconfiguration %s: not well-formed XML (the parser's messages are above)\n", cfg);
    }
    fprintf(r.out, "  without it the daemon keeps no sound at all, built-in ones included\n");
    ++r.problems;
}

/* -wavP's rule: the path as given, then one '/'. */
bool setWaveDirectory(const char* dir, FILE* out) {
    size_t n = strlen(dir);
    if (n + 1 >= QUILLO_WAVE_PATH_SIZE) {
        fprintf(out, "wave directory too long (%zu characters, at most %d)\n", n, QUILLO_WAVE_PATH_SIZE - 2);
        return false;
    }
    memset(quillo_hwsnd_wavefile_path, 0, sizeof quillo_hwsnd_wavefile_path);
    memcpy(quillo_hwsnd_wavefile_path, dir, n);
    quillo_hwsnd_wavefile_path[n] = '/';
    return true;
}

}  // namespace

WaveFileVerdict checkWaveFile(const std::string& path, bool buffered) {
    WaveFileVerdict v;
    FILE* f = fopen(path.c_str(), "r");
    if (f == NULL) {
        v.reason = std::string("missing: ") + strerror(errno);
        return v;
    }
    unsigned char h[QUILLO_WAVE_HEADER_SIZE];
    memset(h, 0, sizeof h);
    size_t len = fread(h, 1, sizeof h, f);
    struct stat st;
    long fileSize = fstat(fileno(f), &st) == 0 ? (long)st.st_size : 0;
    fclose(f);

    int n = headerVerdict(path);
    std::string fault = headerFault(h, len);
    if (n <= 0) {
        v.reason = fault.empty() ? dataSizeFault(h, len) : fault;
        return v;
    }
    if (buffered && n > INT_MAX / 2) {
        v.reason = format("data size %ld too large to hold in memory", (long)n);
        return v;
    }
    v.loads = true;
    v.dataSize = n;
    long headerLength = le32(h + 16) == 18 ? 46 : 44;
    v.fileSampleBytes = fileSize > headerLength ? fileSize - headerLength : 0;
    std::vector<std::string> notes;
    if (v.fileSampleBytes < n) {
        notes.push_back(format("file ends %ld bytes before its data size: silence there", n - v.fileSampleBytes));
    }
    if (n % 2 != 0) {
        notes.push_back("odd data size: the last run is dropped");
    }
    uint32_t rate = le32(h + 24);
    if (rate != (uint32_t)kDeviceRate) {
        notes.push_back(format("recorded at %ld Hz, played at 24000 Hz", (long)rate));
    }
    for (size_t i = 0; i < notes.size(); ++i) {
        v.note += (i ? "; " : "") + notes[i];
    }
    return v;
}

std::string describeSoundID(int32_t id) {
    uint32_t u = (uint32_t)id;
    unsigned cls = u >> 28;
    if (id == -1) {
        return "no sound";
    }
    if (cls == 0) {
        return "respiratory sound (built in)";
    }
    if (cls == 1) {
        return "scream (built in)";
    }
    if (cls >= 2 && cls <= 7) {
        return format("speech %ld", (long)(u & ~QUILLO_SOUND_SPEECH_NUMBER));
    }
    if (cls > 10 || (u & 0xFF) != 0) {
        return "not a sound ID this system composes";
    }
    std::string text;
    for (const quillo_scenario_field& f : quillo_scenario_fields) {
        text += text.empty() ? "" : ", ";
        text += std::string(f.label) + " " + scenarioWords(f, (u >> f.shift) & 0xF);
    }
    return text;
}

int runQuilloWaveCheck(const char* waveDir, FILE* out) {
    if (waveDir != NULL && !setWaveDirectory(waveDir, out)) {
        return 2;
    }
    /* The built-in sounds are opened before the default directory is
     * filled in, so they come from the directory as it is now. */
    std::string builtinPrefix = quillo_hwsnd_wavefile_path;
    fprintf(out, "== building the wave repository as the daemon does ==\n");
    fflush(out);
    int built = processQuilloSoundWaveRepository();
    fflush(stdout);

    Report r;
    r.out = out;
    fprintf(out, "\n== report ==\nrepository: %s\nwave directory: \"%s\"\nconfiguration: \"%s\"\n",
            built == 0 ? "built" : "FAILED", quillo_hwsnd_wavefile_path, quillo_hwsnd_wavecfg_filename);
    reportBuiltins(r, builtinPrefix);
    if (quillo_hwsnd_waveindex_array.getSize != NULL && built == 0) {
        reportSoundIndex(r);
    } else {
        reportConfiguration(r);
    }
    if (r.problems == 0 && built == 0) {
        fprintf(out, "\nresult: everything listed loads\n");
        return 0;
    }
    fprintf(out, "\nresult: %d file(s) or setting(s) to fix\n", r.problems);
    return 1;
}

int runQuilloWaveCheckQuietly(const char* waveDir, FILE* out) {
    Quiet quiet;
    return runQuilloWaveCheck(waveDir, out);
}
