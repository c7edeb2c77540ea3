// Files, text and time for the test programs: synthetic sounds, whole-file
// reads and writes, counting in captured output, waiting on a condition,
// and the speech configuration's XML. The inline part needs nothing linked
// (benchmarks use it as it is); the rest is in quillo_test_support.
#ifndef TESTS_SUPPORT_TESTFILES_H
#define TESTS_SUPPORT_TESTFILES_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace qtest {

// A recognisable mono signal: no zero sample, different for each seed.
inline std::vector<int16_t> makeSamples(size_t count, int seed)
{
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i) s[i] = (int16_t)(((long)i * 13 + seed * 997) % 20000 - 10007);
    return s;
}

// The frames a mono signal becomes on the card: left = sample, right = 0.
inline std::vector<int16_t> stereoOf(const std::vector<int16_t>& mono)
{
    std::vector<int16_t> st(mono.size() * 2, 0);
    for (size_t i = 0; i < mono.size(); ++i) st[2 * i] = mono[i];
    return st;
}

// Replaces the file's content; false when it could not be written whole.
inline bool writeFile(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A canonical 44-byte-header mono 16-bit PCM file at 24000 Hz.
inline bool writeWav(const std::string& path, const std::vector<int16_t>& samples)
{
    auto put = [](std::string& b, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back((char)((v >> (8 * i)) & 0xFF));
    };
    uint32_t data = (uint32_t)(samples.size() * 2);
    std::string b = "RIFF";
    put(b, 36 + data, 4);
    b += "WAVEfmt ";
    put(b, 16, 4);
    put(b, 1, 2);  // PCM
    put(b, 1, 2);  // mono
    put(b, 24000, 4);
    put(b, 48000, 4);
    put(b, 2, 2);
    put(b, 16, 2);
    b += "data";
    put(b, data, 4);
    b.append((const char*)samples.data(), data);
    return writeFile(path, b);
}

// The whole file, or "" when it cannot be read.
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

// Size in bytes, 0 for a missing file.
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

// Occurrences of needle in text that do not overlap.
size_t countOf(const std::string& text, const std::string& needle);
// Lines of text that contain needle.
int countLines(const std::string& text, const std::string& needle);

// "0x10000002": a sound ID as quilloctl takes it.
std::string hexId(int32_t id);

// An environment variable as a number, or `fallback` when unset or not one.
long envNumber(const char* name, long fallback);

// The speech configuration: one <speech> entry (a file under a sound
// number), one SpeakingConditionState element (empty fields left out), one
// <item> naming a file under conditions (wrapped in <value> or bare, both
// read), a <config> document of <speeches> and <states>, and a flat
// <speechconfig> document of entries.
std::string speechXml(const std::string& id, const std::string& script);
std::string conditionXml(const std::string& trauma, const std::string& consc, const std::string& resp,
                         const std::string& treat, const std::string& medic, const std::string& location);
std::string itemXml(const std::string& file, const std::string& conditions, bool inValue = true);
std::string configXml(const std::string& speeches, const std::string& items);
std::string speechConfigXml(const std::string& entries);

}  // namespace qtest

#endif
