// Small helpers shared by the sound output tests: synthetic WAV files, file
// reading, waiting on a condition.
#ifndef TESTS_SOUND_OUTPUT_SOUNDTESTUTIL_H
#define TESTS_SOUND_OUTPUT_SOUNDTESTUTIL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace sndtest {

// A recognisable mono signal: no zero sample, different for each seed.
inline std::vector<int16_t> makeSamples(size_t count, int seed)
{
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i) s[i] = (int16_t)(((long)i * 13 + seed * 997) % 20000 - 10007);
    return s;
}

inline void put32(std::string& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back((char)((v >> (8 * i)) & 0xFF));
}
inline void put16(std::string& b, uint16_t v)
{
    b.push_back((char)(v & 0xFF));
    b.push_back((char)(v >> 8));
}

// A canonical 44-byte-header mono 16-bit PCM file.
inline bool writeWav(const std::string& path, const std::vector<int16_t>& samples)
{
    std::string b = "RIFF";
    uint32_t data = (uint32_t)(samples.size() * 2);
    put32(b, 36 + data);
    b += "WAVEfmt ";
    put32(b, 16);
    put16(b, 1);
    put16(b, 1);
    put32(b, 24000);
    put32(b, 48000);
    put16(b, 2);
    put16(b, 16);
    b += "data";
    put32(b, data);
    b.append((const char*)samples.data(), data);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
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

inline long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : 0;
}

inline long long nowUs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

// Polls pred every 2 ms until it holds or ms have passed.
inline bool waitFor(const std::function<bool()>& pred, int ms)
{
    long long end = nowUs() + (long long)ms * 1000;
    while (!pred()) {
        if (nowUs() > end) return false;
        usleep(2000);
    }
    return true;
}

// The frames a mono signal becomes on the card: left = sample, right = 0.
inline std::vector<int16_t> stereoOf(const std::vector<int16_t>& mono)
{
    std::vector<int16_t> st(mono.size() * 2, 0);
    for (size_t i = 0; i < mono.size(); ++i) st[2 * i] = mono[i];
    return st;
}

}  // namespace sndtest

#endif
