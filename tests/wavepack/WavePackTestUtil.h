// Helpers of the quillo-wavepack tests: a scratch folder, sources made with
// sox, the tool run in-process, and the measures taken on what it wrote
// (read back with the daemon's own header code).
#ifndef TESTS_WAVEPACK_WAVEPACKTESTUTIL_H
#define TESTS_WAVEPACK_WAVEPACKTESTUTIL_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "WavePackCommand.h"
#include "eyesound/sound/QuilloWaveFile.h"

namespace packtest {

inline std::string makeScratch(const char* tag)
{
    std::string t = std::string("/tmp/quillo_") + tag + "_XXXXXX";
    std::vector<char> name(t.begin(), t.end());
    name.push_back('\0');
    return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

inline void removeScratch(const std::string& dir)
{
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Runs a shell command quietly; true when it exits 0.
inline bool shell(const std::string& cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool haveTool(const char* name)
{
    return shell(std::string("command -v ") + name);
}

inline std::string readFile(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The tool's command line run in this process: exit status, output, errors.
struct PackRun {
    int status = -1;
    std::string out, err;
};

inline std::string drain(FILE* f)
{
    std::string text;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

inline PackRun runPack(std::vector<std::string> args)
{
    args.insert(args.begin(), "quillo-wavepack");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    PackRun r;
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    if (!out || !err) return r;
    r.status = runQuilloWavePack((int)args.size(), argv.data(), out, err);
    r.out = drain(out);
    r.err = drain(err);
    return r;
}

// A file as the daemon reads it: header code, then the samples.
struct DaemonWave {
    int headerLength = -1;
    int dataSize = -1;
    long fileSize = 0;
    std::vector<int16_t> samples;
};

inline DaemonWave readAsDaemon(const std::string& path)
{
    DaemonWave w;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return w;
    unsigned char header[QUILLO_WAVE_HEADER_SIZE];
    memset(header, 0, sizeof header);
    w.headerLength = _readSoundWaveHeader(f, header);
    if (w.headerLength > 0) w.dataSize = _processSoundWaveHeader(nullptr, header, w.headerLength);
    if (w.dataSize > 0) {
        w.samples.resize((size_t)w.dataSize / 2);
        w.samples.resize(fread(w.samples.data(), 2, w.samples.size(), f));
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0) w.fileSize = (long)st.st_size;
    fclose(f);
    return w;
}

inline int peakOf(const std::vector<int16_t>& s, size_t from = 0, size_t to = SIZE_MAX)
{
    int peak = 0;
    for (size_t i = from; i < s.size() && i < to; ++i) peak = std::max(peak, abs((int)s[i]));
    return peak;
}

inline double dbfs(int peak)
{
    return 20.0 * log10(peak / 32768.0);
}

// Frequency of a steady tone from its rising zero crossings (linearly
// interpolated) over the middle of x: samples at the given rate.
inline double toneFrequency(const std::vector<int16_t>& x, int rate, size_t from, size_t to)
{
    double first = -1, last = -1;
    long crossings = 0;
    for (size_t i = from + 1; i < to && i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            double t = (double)(i - 1) + (double)-x[i - 1] / ((double)x[i] - x[i - 1]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return (crossings - 1) * (double)rate / (last - first);
}

}  // namespace packtest

#endif
