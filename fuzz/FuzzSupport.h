/*
 * FuzzSupport.h - what every fuzz target shares: a reader that turns the
 * fuzzer's bytes into numbers and choices (running dry gives zeros, so every
 * input is a complete program), and the check that stops a run when an
 * operation disagrees with its model.
 */
#ifndef FUZZ_FUZZSUPPORT_H
#define FUZZ_FUZZSUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace quillofuzz {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mLeft(size) {}

    bool empty() const { return mLeft == 0; }
    size_t left() const { return mLeft; }

    uint8_t u8()
    {
        if (mLeft == 0)
            return 0;
        --mLeft;
        return *mData++;
    }

    uint16_t u16()
    {
        uint16_t lo = u8();
        uint16_t hi = u8();
        return (uint16_t)(lo | (hi << 8));
    }

    uint32_t u32()
    {
        uint32_t lo = u16();
        uint32_t hi = u16();
        return lo | (hi << 16);
    }

    int32_t i32()
    {
        uint32_t v = u32();
        int32_t s;
        memcpy(&s, &v, sizeof s);
        return s;
    }

    float f32()
    {
        uint32_t v = u32();
        float f;
        memcpy(&f, &v, sizeof f);
        return f;
    }

    bool flag() { return (u8() & 1) != 0; }

    /* A value from lo to hi inclusive (hi - lo below 65536). */
    int range(int lo, int hi)
    {
        unsigned span = (unsigned)(hi - lo) + 1;
        unsigned v = span <= 256 ? u8() : u16();
        return lo + (int)(v % span);
    }

    /* Up to want bytes of the input itself; fewer when it runs dry. */
    std::string bytes(size_t want)
    {
        size_t n = want < mLeft ? want : mLeft;
        std::string out((const char*)mData, n);
        mData += n;
        mLeft -= n;
        return out;
    }

private:
    const uint8_t* mData;
    size_t mLeft;
};

/* Reports a disagreement on the standard error the process started with
 * (the fuzzer may have closed the current one) and aborts, which the fuzzer
 * and the corpus replay both count as a failure. */
[[noreturn]] void fail(const char* file, int line, const char* what);

/* Temporary directory removed with its files when the process ends. */
std::string makeTempDir(const char* stem);

/* Writes bytes to path; false when it could not. */
bool writeFile(const std::string& path, const void* data, size_t size);

}  // namespace quillofuzz

#define FUZZ_CHECK(cond)                                          \
    do {                                                          \
        if (!(cond))                                              \
            quillofuzz::fail(__FILE__, __LINE__, #cond);          \
    } while (0)

#endif
