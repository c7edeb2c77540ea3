/*
 * SoundTestFiles.h - WAV files and speech configurations made by the tests
 * themselves, in a private temporary directory.
 */
#ifndef TESTS_SOUND_DATA_SOUNDTESTFILES_H
#define TESTS_SOUND_DATA_SOUNDTESTFILES_H

#include <stdint.h>

#include <string>
#include <vector>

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

void writeText(const std::string& path, const std::string& text);

/* The six built-in sounds, each of sampleBytes, into dir (ending in '/'). */
void writeBuiltinSounds(const std::string& dir, size_t sampleBytes);

/* One SpeakingConditionState element. */
std::string conditionXml(const std::string& trauma, const std::string& consc, const std::string& resp,
                         const std::string& treat, const std::string& medic, const std::string& location);

/* One item listing file under the given condition elements. */
std::string itemXml(const std::string& file, const std::string& conditions);

std::string speechXml(const std::string& id, const std::string& script);

/* A configuration document around the given speech and item elements. */
std::string configXml(const std::string& speeches, const std::string& items);

/* A fresh directory under TMPDIR (or /tmp), path ending in '/'; removed
 * with everything in it by removeTree. */
std::string makeTempDir();
void removeTree(const std::string& dir);

/* Number of lines of text that contain needle. */
int countLines(const std::string& text, const std::string& needle);

}  // namespace soundtest

#endif
