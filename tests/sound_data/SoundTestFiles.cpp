/*
 * Builds WAV files byte by byte from a WaveLayout and sets up the folder the repository tests run
 * in. The put helpers append little-endian fields and tags, waveHeader strings them into a header,
 * and the write functions add ramp samples and store the result. RepositoryTest fills its folder
 * with the built-in sounds through the same path, then clears the path globals, which all tests of
 * the process share. A static object also registers a global environment that keeps log records
 * free of colours during the run.
 */
#include "SoundTestFiles.h"

#include <string.h>

#include "eyesound/sound/QuilloWaveRepository.h"
#include "foundation/log/CSLog.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace soundtest {

namespace {

/* The records these tests read are compared as text: plain, whether or
 * not the run's own standard error is a terminal. */
class PlainRecords : public ::testing::Environment {
public:
    void SetUp() override { com_vyx::CSLog::useColours(false); }
    void TearDown() override { com_vyx::CSLog::useColoursOnTerminal(); }
};

// Runs during static initialisation, so the environment is registered before main starts the
// tests. GoogleTest owns the object and deletes it; deleting it here would free it twice.
[[maybe_unused]] ::testing::Environment* const plainRecords =
    ::testing::AddGlobalTestEnvironment(new PlainRecords);

}  // namespace

namespace {

void put16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back((unsigned char)(v & 0xff));
    out.push_back((unsigned char)(v >> 8));
}

void put32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back((unsigned char)((v >> (8 * i)) & 0xff));
    }
}

// A tag fills exactly four bytes: a shorter one is padded with blanks, a longer one is cut.
void putTag(std::vector<unsigned char>& out, const std::string& tag) {
    for (size_t i = 0; i < 4; ++i) {
        out.push_back(i < tag.size() ? (unsigned char)tag[i] : ' ');
    }
}

}  // namespace

std::vector<unsigned char> waveHeader(const WaveLayout& s, size_t sampleBytes) {
    std::vector<unsigned char> h;
    uint32_t dataSize = s.dataSize < 0 ? (uint32_t)sampleBytes : (uint32_t)s.dataSize;
    putTag(h, s.riff);
    // 36 is the canonical 44 byte header less the 8 bytes of the RIFF tag and this size field.
    put32(h, 36 + dataSize);
    putTag(h, s.wave);
    putTag(h, s.fmt);
    put32(h, s.fmtSize);
    put16(h, s.format);
    put16(h, s.channels);
    put32(h, s.rate);
    put32(h, s.rate * s.blockAlign);
    put16(h, s.blockAlign);
    put16(h, s.bits);
    /* Body bytes beyond the canonical 16, as the fmt size says. */
    for (uint32_t i = 16; i < s.fmtSize && i < 64; ++i) {
        // The extra size takes two bytes, so i is stepped once more: a fmtSize of 18 adds just
        // these two, 40 adds them and 22 zeros. The bound of 64 keeps a huge claimed size from
        // filling memory.
        if (i == 16) {
            put16(h, (uint16_t)s.extra);
            ++i;
        } else {
            h.push_back(0);
        }
    }
    if (!s.foreign.empty()) {
        putTag(h, s.foreign);
        put32(h, s.foreignSize);
        h.insert(h.end(), s.foreignSize, 0);
    }
    putTag(h, s.data);
    put32(h, dataSize);
    return h;
}

std::vector<unsigned char> rampSamples(size_t bytes) {
    std::vector<unsigned char> out(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        // Both bytes of a pair compute the same sample, low byte first: sample 37 is 260, stored
        // as 04 01.
        uint16_t sample = (uint16_t)((i / 2) * 7 + 1);
        out[i] = (i % 2 == 0) ? (unsigned char)(sample & 0xff) : (unsigned char)(sample >> 8);
    }
    return out;
}

void writeWave(const std::string& path, const WaveLayout& layout, const std::vector<unsigned char>& samples) {
    std::vector<unsigned char> bytes = waveHeader(layout, samples.size());
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    if (!qtest::writeFile(path, std::string(bytes.begin(), bytes.end()))) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeSimpleWave(const std::string& path, size_t sampleBytes) {
    writeWave(path, WaveLayout(), rampSamples(sampleBytes));
}

void writeBuiltinSounds(const std::string& dir, size_t sampleBytes) {
    for (const char* name :
         {"inhaling.wav", "gurgling.wav", "exhaling.wav", "screamLow.wav", "screamMed.wav", "screamHigh.wav"}) {
        writeSimpleWave(dir + name, sampleBytes);
    }
}

void RepositoryTest::SetUp() {
    TempDirTest::SetUp();
    // A fatal failure in the base only returns from the base, so it has to be looked up here
    // before dir_ is used.
    if (HasFatalFailure()) {
        return;
    }
    writeBuiltinSounds(dir_, builtinBytes_);
    clearGlobals();
}

void RepositoryTest::TearDown() {
    com_vyx::CSLog::setTraceFilter(0);
    // The repository is released while its path globals still hold their values; they are cleared
    // after it.
    releaseQuilloSoundWaveRepository();
    clearGlobals();
    TempDirTest::TearDown();
}

void RepositoryTest::clearGlobals() {
    memset(quillo_hwsnd_wavefile_path, 0, sizeof quillo_hwsnd_wavefile_path);
    memset(quillo_hwsnd_wavecfg_filename, 0, sizeof quillo_hwsnd_wavecfg_filename);
}

}  // namespace soundtest
