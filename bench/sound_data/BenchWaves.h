/*
 * BenchWaves.h - what the sound-data benchmarks share: the canonical WAV
 * files they build their inputs from, and the memory figures they read
 * from /proc.
 */
#ifndef BENCH_SOUND_DATA_BENCHWAVES_H
#define BENCH_SOUND_DATA_BENCHWAVES_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

namespace benchwaves {

const int kRate = 24000;

/* A field of this process's /proc status in kB ("VmRSS", "VmHWM"), or -1. */
inline long statusKiB(const char* field)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (f == NULL)
        return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, field, n) == 0 && line[n] == ':')
            value = atol(line + n + 1);
    }
    fclose(f);
    return value;
}

inline void put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += (char)((v >> (8 * i)) & 0xff);
}

inline void put16(std::string& s, uint16_t v)
{
    s += (char)(v & 0xff);
    s += (char)(v >> 8);
}

/* A canonical mono 16-bit file holding sampleBytes of a square tone of the
 * given half-period (in samples), whose header claims `claimed` bytes of
 * data (pass sampleBytes for an honest header). */
inline void writeWave(const std::string& path, int sampleBytes, int halfPeriod, uint32_t claimed)
{
    std::string w = "RIFF";
    put32(w, 36 + sampleBytes);
    w += "WAVEfmt ";
    put32(w, 16);
    put16(w, 1);
    put16(w, 1);
    put32(w, kRate);
    put32(w, 2 * kRate);
    put16(w, 2);
    put16(w, 16);
    w += "data";
    put32(w, claimed);
    for (int i = 0; i < sampleBytes / 2; ++i)
        put16(w, (uint16_t)(int16_t)(((i / halfPeriod) % 2 == 0) ? 8000 : -8000));
    std::ofstream(path, std::ios::binary) << w;
}

} // namespace benchwaves

#endif
