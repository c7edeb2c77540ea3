/*
 * QuilloWaveFile.cpp - WAV header reading and checking, mono to stereo.
 */
#include "eyesound/sound/QuilloWaveFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/CSLog.h"

namespace {

/* Offsets of the canonical header; the data chunk moves by two bytes when
 * the fmt chunk carries the extra parameter size. */
const int kFmtSizeOffset = 16;
const int kFmtBodyOffset = 20;
const int kAudioFormatOffset = 20;
const int kChannelsOffset = 22;
const int kBlockAlignOffset = 32;
const int kBitsOffset = 34;
// With a 16-byte fmt body this is already where the data chunk starts (20 + 16 = 36); with 18
// bytes the extra size field sits here and data starts at 38.
const int kExtraSizeOffset = 36;
const int kChunkHeaderSize = 8;

/* The file is little-endian whatever the host is. */
uint32_t readLE32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t readLE16(const unsigned char* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

/* Reinterprets the 32 bits as two's complement without relying on an
 * implementation-defined conversion. */
int32_t toSigned32(uint32_t v) {
    int32_t s;
    memcpy(&s, &v, sizeof s);
    return s;
}

int16_t toSigned16(uint16_t v) {
    int16_t s;
    memcpy(&s, &v, sizeof s);
    return s;
}

int refuse() {
    LOG_ERROR << "Error";
    return -1;
}

}  // namespace

int openQuilloRegularFile(const char* path) {
    if (path == NULL) {
        TAVO_TRACE_INVALID_ARG();
        errno = EINVAL;
        return -1;
    }
    /* O_NONBLOCK makes the open of a FIFO without a writer return at once;
     * it is cleared again once the file is known to be regular. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    // The check runs on the open descriptor, not the path, so it judges the very file that will be
    // read even if the name is replaced meanwhile. A failing fstat gives the same result as a
    // wrong file type.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return QUILLO_NOT_REGULAR;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        // close may overwrite errno, and the caller needs the reason fcntl failed.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

FILE* openQuilloWaveFile(const char* path) {
    int fd = openQuilloRegularFile(path);
    if (fd < 0) {
        return NULL;
    }
    FILE* f = fdopen(fd, "r");
    // A failed fdopen leaves the descriptor open and still owned here; after success the stream
    // owns it and fclose closes it.
    if (f == NULL) {
        close(fd);
    }
    return f;
}

int _readSoundWaveHeader(FILE* file, void* header) {
    unsigned char* h = (unsigned char*)header;
    if (file == NULL || h == NULL || fread(h, 1, kFmtBodyOffset, file) != (size_t)kFmtBodyOffset) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int32_t fmtSize = toSigned32(readLE32(h + kFmtSizeOffset));
    // The upper limit keeps the second read inside the header buffer: 20 + 36 + 8 = 64 bytes. Size
    // fields of 0x80000000 and above turn negative and are refused too.
    if (fmtSize < 0 || fmtSize > QUILLO_WAVE_MAX_FMT_SIZE) {
        return -1;
    }
    // The fmt body plus the id and size of the next chunk: a size of 16 reads 24 more bytes,
    // leaving the file at byte 44.
    size_t rest = (size_t)fmtSize + kChunkHeaderSize;
    if (fread(h + kFmtBodyOffset, 1, rest, file) != rest) {
        LOG_ERROR << "Error reading the wave header";
        return -1;
    }
    return kFmtBodyOffset + fmtSize + kChunkHeaderSize;
}

int _processSoundWaveHeader(quillo_hwsnd_state* /*state*/, const void* header, int /*length*/) {
    const unsigned char* h = (const unsigned char*)header;
    if (h == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0 || memcmp(h + 12, "fmt ", 4) != 0) {
        return refuse();
    }
    uint32_t fmtSize = readLE32(h + kFmtSizeOffset);
    if (fmtSize != 18 && fmtSize != 16) {
        return refuse();
    }
    if (readLE16(h + kAudioFormatOffset) != 1 || readLE16(h + kChannelsOffset) != 1) {
        return refuse();
    }
    if (readLE16(h + kBitsOffset) != 16 || readLE16(h + kBlockAlignOffset) != 2) {
        return refuse();
    }
    // The data id is expected right behind the fmt body, so a file with another chunk in between
    // is refused.
    int dataOffset = kExtraSizeOffset;
    if (fmtSize == 18) {
        printf("Extra parameter size %d\n", (int)toSigned16(readLE16(h + kExtraSizeOffset)));
        dataOffset += 2;
    }
    if (memcmp(h + dataOffset, "data", 4) != 0) {
        return refuse();
    }
    return toSigned32(readLE32(h + dataOffset + 4));
}

int _monoToStereo(const void* mono, int n, void* stereo, int size) {
    // The product is taken in 64 bits because 2 * n would overflow an int from n = 0x40000000 on.
    if (mono == NULL || stereo == NULL || n < 0 || (int64_t)size < 2 * (int64_t)n) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (n % 2 != 0) {
        LOG_ERROR << "Error, sz % 2 != 0";
        return -1;
    }
    const unsigned char* in = (const unsigned char*)mono;
    unsigned char* out = (unsigned char*)stereo;
    // Zeroing first is what silences the right channel, as the loop writes only the left. It also
    // means the two buffers must not overlap.
    memset(out, 0, 2 * (size_t)n);
    // For n = 4, input bytes 0-1 go to output 0-1 and bytes 2-3 to output 4-5; output 2-3 and 6-7
    // stay zero, and the result is 2 frames.
    for (int i = 0; i < n / 2; ++i) {
        out[4 * i] = in[2 * i];
        out[4 * i + 1] = in[2 * i + 1];
    }
    return n / 2;
}
