/*
 * SoundTestFiles.h - WAV files of any layout made by the tests themselves;
 * folders, configurations and captured output come from tests/support.
 */
#ifndef TESTS_SOUND_DATA_SOUNDTESTFILES_H
#define TESTS_SOUND_DATA_SOUNDTESTFILES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace soundtest {

/* Every field of a canonical header, so a test can spoil exactly one. */
struct WaveLayout {
    std::string riff = "RIFF";
    std::string wave = "WAVE";
    std::string fmt = "fmt ";
    uint32_t fmtSize = 16;
    uint16_t format = 1;
    uint16_t channels = 1;
    uint32_t rate = 24000;
    uint16_t blockAlign = 2;
    uint16_t bits = 16;
    int16_t extra = 0;          /* written when fmtSize is 18 */
    std::string foreign;        /* a chunk ID put between fmt and data */
    uint32_t foreignSize = 4;
    std::string data = "data";
    int64_t dataSize = -1;      /* claimed size; -1: the real sample bytes */
};

/* Header bytes of the given layout, without samples. */
std::vector<unsigned char> waveHeader(const WaveLayout& layout, size_t sampleBytes);

/* Sample bytes of a recognisable ramp: sample i is i * 7 + 1. */
std::vector<unsigned char> rampSamples(size_t bytes);

/* Writes header and samples; a claimed data size above the real one makes
 * a short file. */
void writeWave(const std::string& path, const WaveLayout& layout, const std::vector<unsigned char>& samples);

/* A canonical 16-bit mono file of n sample bytes. */
void writeSimpleWave(const std::string& path, size_t sampleBytes);

/* The six built-in sounds, each of sampleBytes, into dir (ending in '/'). */
void writeBuiltinSounds(const std::string& dir, size_t sampleBytes);

/* A test of the wave repository: a folder holding the six built-in sounds
 * of builtinBytes each, the repository's path globals cleared before and
 * after, the repository released and tracing off after. */
class RepositoryTest : public qtest::TempDirTest {
protected:
    explicit RepositoryTest(size_t builtinBytes) : TempDirTest("sound"), builtinBytes_(builtinBytes) {}
    void SetUp() override;
    void TearDown() override;
    static void clearGlobals();

private:
    size_t builtinBytes_;
};

}  // namespace soundtest

#endif
