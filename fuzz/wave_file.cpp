/*
 * wave_file.cpp - fuzz target: the bytes are a WAV file.
 *
 * They go through the header reader and checker on their own, through the
 * mono-to-stereo conversion, and through the loader into a wave buffer that
 * already holds one sound (as every load after the first one at start-up
 * does). Each step is compared with what the accepted layout says it must
 * give: the header length and the file position, the data size or a
 * refusal, the stored frames byte for byte (left = file sample, right and
 * unread or unconverted runs silent), and the earlier sound untouched.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "FuzzWaves.h"
#include "eyesound/sound/QuilloSoundBuffer.h"
#include "eyesound/sound/QuilloWaveFile.h"
#include "foundation/log/CSLog.h"

namespace {

using quillofuzz::makeTempDir;
using quillofuzz::makeWave;
using quillofuzz::writeFile;

/* The buffer is the wave buffer's sorted vector with a smaller data area,
 * so that loads also grow it. */
const int kBufferDataCapacity = 256 * 1024;
const int kRunBytes = 1024;
const int kEarlierId = 1;
const int kFuzzedId = 3;

uint32_t le32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

int32_t asSigned(uint32_t v)
{
    int32_t s;
    memcpy(&s, &v, sizeof s);
    return s;
}

/* The header length the reader must give for a file of these bytes. */
int expectedHeaderLength(const uint8_t* data, size_t size)
{
    if (size < 20)
        return -1;
    int32_t fmt = asSigned(le32(data + 16));
    if (fmt < 0 || fmt > QUILLO_WAVE_MAX_FMT_SIZE)
        return -1;
    if (size < (size_t)(28 + fmt))
        return -1;
    return 28 + fmt;
}

/* The data size the checker must give for a 64-byte header buffer. */
int expectedDataSize(const unsigned char* h)
{
    if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0 || memcmp(h + 12, "fmt ", 4) != 0)
        return -1;
    uint32_t fmt = le32(h + 16);
    if (fmt != 16 && fmt != 18)
        return -1;
    if (le16(h + 20) != 1 || le16(h + 22) != 1 || le16(h + 34) != 16 || le16(h + 32) != 2)
        return -1;
    int at = fmt == 18 ? 38 : 36;
    if (memcmp(h + at, "data", 4) != 0)
        return -1;
    return asSigned(le32(h + at + 4));
}

void checkHeader(const std::string& path, const uint8_t* data, size_t size, int* length, int* dataSize)
{
    FILE* f = fopen(path.c_str(), "r");
    FUZZ_CHECK(f != NULL);
    /* Exactly the documented 64 bytes, so any write past them is caught. */
    unsigned char* header = (unsigned char*)calloc(QUILLO_WAVE_HEADER_SIZE, 1);
    FUZZ_CHECK(header != NULL);
    *length = _readSoundWaveHeader(f, header);
    FUZZ_CHECK(*length == expectedHeaderLength(data, size));
    *dataSize = -1;
    if (*length > 0) {
        FUZZ_CHECK(ftell(f) == *length);
        FUZZ_CHECK(memcmp(header, data, (size_t)*length) == 0);
        for (int i = *length; i < QUILLO_WAVE_HEADER_SIZE; ++i)
            FUZZ_CHECK(header[i] == 0);
        *dataSize = _processSoundWaveHeader(NULL, header, *length);
        FUZZ_CHECK(*dataSize == expectedDataSize(header));
    }
    free(header);
    fclose(f);
}

/* Runs of the loader's sizes through the conversion on their own. */
void checkConversion(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> out;
    for (size_t at = 0; at < size; at += kRunBytes) {
        int n = (int)(size - at < (size_t)kRunBytes ? size - at : (size_t)kRunBytes);
        out.assign(2 * (size_t)n + 1, 0xA5);
        FUZZ_CHECK(_monoToStereo(data + at, n, out.data(), 2 * n - 1) == -1);
        int r = _monoToStereo(data + at, n, out.data(), 2 * n);
        if (n % 2 != 0) {
            FUZZ_CHECK(r == -1);
            for (unsigned char c : out)
                FUZZ_CHECK(c == 0xA5);
            continue;
        }
        FUZZ_CHECK(r == n / 2);
        for (int i = 0; i < n / 2; ++i) {
            FUZZ_CHECK(out[4 * i] == data[at + 2 * i] && out[4 * i + 1] == data[at + 2 * i + 1]);
            FUZZ_CHECK(out[4 * i + 2] == 0 && out[4 * i + 3] == 0);
        }
        FUZZ_CHECK(out[2 * (size_t)n] == 0xA5);
    }
}

/* The frames the loader must store for n claimed data bytes. */
std::vector<unsigned char> expectedFrames(const uint8_t* samples, size_t available, int n)
{
    std::vector<unsigned char> frames(2 * (size_t)n, 0);
    int done = 0;
    int want = kRunBytes;
    size_t pos = 0;
    for (;;) {
        if (n - done < want) {
            if (n - done <= 0)
                break;
            want = n - done;
        }
        size_t got = available - pos < (size_t)want ? available - pos : (size_t)want;
        if (got == 0)
            break;
        if (got % 2 == 0) {
            for (size_t i = 0; i < got / 2; ++i) {
                frames[2 * (size_t)done + 4 * i] = samples[pos + 2 * i];
                frames[2 * (size_t)done + 4 * i + 1] = samples[pos + 2 * i + 1];
            }
        }
        done += (int)got;
        pos += got;
        if (got < (size_t)want)
            break;
    }
    return frames;
}

void checkLoad(const std::string& dir, const std::string& path, const uint8_t* data, size_t size, int length,
               int dataSize)
{
    vsortedvector buffer;
    memset(&buffer, 0, sizeof buffer);
    FUZZ_CHECK(initTAVOSortedVector(&buffer, kBufferDataCapacity, QUILLO_WAVEBUFFER_ELEMENT_CAPACITY,
                                    QUILLO_WAVEBUFFER_HEADER_SIZE, sortQuilloSoundBufferIDInfo) == 0);
    std::string earlierPath = dir + "/earlier.wav";
    FUZZ_CHECK(addQuilloSoundWaveToBuffer(&buffer, kEarlierId, earlierPath.c_str()) == 0);
    int earlierSize = 0;
    void* earlier = getQuilloSoundWaveFromBuffer(&buffer, kEarlierId, &earlierSize);
    FUZZ_CHECK(earlier != NULL);
    std::vector<unsigned char> earlierFrames((unsigned char*)earlier, (unsigned char*)earlier + earlierSize);

    /* A claim beyond the end of the file loads the whole samples the file
     * holds. */
    size_t available = length > 0 && (size_t)length <= size ? size - (size_t)length : 0;
    int loaded = dataSize > 0 && (size_t)dataSize > available ? (int)(available & ~(size_t)1) : dataSize;
    int expected = length > 0 && loaded > 0 && loaded <= INT_MAX / 2 ? 0 : -1;
    int r = addQuilloSoundWaveToBuffer(&buffer, kFuzzedId, path.c_str());
    FUZZ_CHECK(r == expected);
    int storedSize = -7;
    unsigned char* stored = (unsigned char*)getQuilloSoundWaveFromBuffer(&buffer, kFuzzedId, &storedSize);
    if (r == 0) {
        FUZZ_CHECK(stored != NULL && storedSize == 2 * loaded);
        std::vector<unsigned char> frames = expectedFrames(data + length, available, loaded);
        FUZZ_CHECK(memcmp(stored, frames.data(), frames.size()) == 0);
    } else {
        FUZZ_CHECK(stored == NULL && storedSize == -7);
    }
    /* A second load under the same ID is refused and keeps the first. */
    FUZZ_CHECK(addQuilloSoundWaveToBuffer(&buffer, kEarlierId, path.c_str()) == -1);
    earlier = getQuilloSoundWaveFromBuffer(&buffer, kEarlierId, &earlierSize);
    FUZZ_CHECK(earlier != NULL && (size_t)earlierSize == earlierFrames.size());
    FUZZ_CHECK(memcmp(earlier, earlierFrames.data(), earlierFrames.size()) == 0);
    FUZZ_CHECK(removeQuilloSoundWaveFromBuffer(&buffer, kEarlierId) == 0);
    FUZZ_CHECK(destroyQuilloSoundWaveBuffer(&buffer) == 0);
    FUZZ_CHECK(getQuilloSoundWaveFromBuffer(&buffer, kEarlierId, &earlierSize) == NULL);
}

const std::string& scratchDir()
{
    static std::string dir = [] {
        std::string d = makeTempDir("quillo-fuzz-wave");
        std::string earlier = makeWave(100);
        if (!writeFile(d + "/earlier.wav", earlier.data(), earlier.size()))
            quillofuzz::fail(__FILE__, __LINE__, "cannot write earlier.wav");
        return d;
    }();
    return dir;
}

}  // namespace

/* The buffer as the repository creates it, checked once. */
static void checkWaveBufferCreation()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    vsortedvector buffer;
    memset(&buffer, 0, sizeof buffer);
    FUZZ_CHECK(initQuilloSoundWaveBuffer(&buffer) == 0);
    FUZZ_CHECK(buffer.getCapacity(&buffer) == QUILLO_WAVEBUFFER_DATA_CAPACITY);
    FUZZ_CHECK(destroyQuilloSoundWaveBuffer(&buffer) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkWaveBufferCreation();
    com_vyx::CSLog::setTraceFilter(TAVO_TRACE_GENERAL);
    const std::string& dir = scratchDir();
    std::string path = dir + "/input.wav";
    FUZZ_CHECK(writeFile(path, data, size));

    int length = -1;
    int dataSize = -1;
    checkHeader(path, data, size, &length, &dataSize);
    checkConversion(data, size);
    checkLoad(dir, path, data, size, length, dataSize);
    return 0;
}
