/*
 * The accepted WAV layout and the mono to stereo conversion.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "SoundTestFiles.h"
#include "eyesound/sound/QuilloWaveFile.h"
#include "foundation/log/CSLog.h"

using namespace soundtest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class WaveFileTest : public testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir(); }
    void TearDown() override {
        com_vyx::CSLog::setTraceFilter(0);
        removeTree(dir_);
    }

    /* Writes a file with the given layout and sampleBytes of samples and runs both header steps.
     * Captures what they print. */
    void check(const WaveLayout& layout, size_t sampleBytes) {
        std::string path = dir_ + "h.wav";
        writeWave(path, layout, rampSamples(sampleBytes));
        FILE* f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        memset(header_, 0, sizeof header_);
        CaptureStdout();
        CaptureStderr();
        readResult_ = _readSoundWaveHeader(f, header_);
        processResult_ = readResult_ > 0 ? _processSoundWaveHeader(NULL, header_, readResult_) : 0;
        position_ = ftell(f);
        out_ = GetCapturedStdout();
        err_ = GetCapturedStderr();
        fclose(f);
    }

    std::string dir_;
    unsigned char header_[QUILLO_WAVE_HEADER_SIZE];
    int readResult_ = 0;
    int processResult_ = 0;
    long position_ = 0;
    std::string out_;
    std::string err_;
};

TEST_F(WaveFileTest, CanonicalHeaderGivesItsDataSize) {
    check(WaveLayout(), 48000);
    EXPECT_EQ(readResult_, 44);
    EXPECT_EQ(processResult_, 48000);
    EXPECT_EQ(position_, 44);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "");
}

TEST_F(WaveFileTest, EighteenByteFmtPrintsExtraSizeAndFindsDataTwoBytesLater) {
    WaveLayout layout;
    layout.fmtSize = 18;
    check(layout, 1000);
    EXPECT_EQ(readResult_, 46);
    EXPECT_EQ(processResult_, 1000);
    EXPECT_EQ(position_, 46);
    EXPECT_EQ(out_, "Extra parameter size 0\n");

    layout.extra = -2;
    check(layout, 10);
    EXPECT_EQ(processResult_, 10);
    EXPECT_EQ(out_, "Extra parameter size -2\n");
}

TEST_F(WaveFileTest, SampleRateIsNotChecked) {
    WaveLayout layout;
    layout.rate = 44100;
    check(layout, 200);
    EXPECT_EQ(processResult_, 200);
}

TEST_F(WaveFileTest, RefusedLayoutsGiveOneErrorRecord) {
    struct Case {
        const char* what;
        WaveLayout layout;
    };
    std::vector<Case> cases(11);
    cases[0] = {"stereo", {}};
    cases[0].layout.channels = 2;
    cases[1] = {"8-bit", {}};
    cases[1].layout.bits = 8;
    cases[1].layout.blockAlign = 1;
    cases[2] = {"float", {}};
    cases[2].layout.format = 3;
    cases[3] = {"LIST chunk before data", {}};
    cases[3].layout.foreign = "LIST";
    cases[4] = {"fact chunk before data", {}};
    cases[4].layout.foreign = "fact";
    cases[5] = {"not RIFF", {}};
    cases[5].layout.riff = "RIFX";
    cases[6] = {"not WAVE", {}};
    cases[6].layout.wave = "AVI ";
    cases[7] = {"no fmt chunk first", {}};
    cases[7].layout.fmt = "junk";
    cases[8] = {"fmt chunk of 20", {}};
    cases[8].layout.fmtSize = 20;
    cases[9] = {"block align 4", {}};
    cases[9].layout.blockAlign = 4;
    cases[10] = {"data tag missing", {}};
    cases[10].layout.data = "DATA";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.layout, 64);
        EXPECT_GT(readResult_, 0);
        EXPECT_EQ(processResult_, -1);
        EXPECT_EQ(countLines(err_, "ERROR"), 1) << err_;
        EXPECT_NE(err_.find("|Error\033[01;37m\n"), std::string::npos) << err_;
    }
}

TEST_F(WaveFileTest, ExtensibleFmtIsRefusedByTheReaderWithinItsBuffer) {
    WaveLayout layout;
    layout.fmtSize = 40;
    std::string path = dir_ + "ext.wav";
    writeWave(path, layout, rampSamples(100));
    unsigned char buffer[2 * QUILLO_WAVE_HEADER_SIZE];
    memset(buffer, 0xAA, sizeof buffer);
    memset(buffer, 0, QUILLO_WAVE_HEADER_SIZE);
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(_readSoundWaveHeader(f, buffer), -1);
    fclose(f);
    for (size_t i = QUILLO_WAVE_HEADER_SIZE; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], 0xAA) << i;
    }
}

TEST_F(WaveFileTest, NegativeFmtSizeIsRefusedWithoutRecord) {
    WaveLayout layout;
    layout.fmtSize = 0xFFFFFFF0u;
    com_vyx::CSLog::setTraceFilter(0x80);
    check(layout, 0);
    EXPECT_EQ(readResult_, -1);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "");
}

TEST_F(WaveFileTest, FileShorterThanTwentyBytesGivesOnlyTheTraceRecord) {
    std::string path = dir_ + "tiny.wav";
    writeText(path, std::string("RIFF\x10\0\0\0WAVE", 12));
    com_vyx::CSLog::setTraceFilter(0x80);
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned char header[QUILLO_WAVE_HEADER_SIZE] = {0};
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(_readSoundWaveHeader(f, header), -1);
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    fclose(f);
    EXPECT_EQ(countLines(out, "TRACE:0x0000000000000080|Invalid or null argument/variable"), 1) << out;
    EXPECT_EQ(err, "");
}

TEST_F(WaveFileTest, HeaderCutInsideFmtChunkIsAReadError) {
    std::vector<unsigned char> h = waveHeader(WaveLayout(), 0);
    h.resize(30);
    std::string path = dir_ + "cut.wav";
    writeText(path, std::string(h.begin(), h.end()));
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned char header[QUILLO_WAVE_HEADER_SIZE] = {0};
    CaptureStderr();
    EXPECT_EQ(_readSoundWaveHeader(f, header), -1);
    std::string err = GetCapturedStderr();
    fclose(f);
    EXPECT_NE(err.find("Error reading the wave header"), std::string::npos) << err;
}

TEST_F(WaveFileTest, NullArgumentsAreRefused) {
    unsigned char header[QUILLO_WAVE_HEADER_SIZE] = {0};
    EXPECT_EQ(_readSoundWaveHeader(NULL, header), -1);
    EXPECT_EQ(_processSoundWaveHeader(NULL, NULL, 44), -1);
    unsigned char out[8];
    EXPECT_EQ(_monoToStereo(NULL, 2, out, 8), -1);
    EXPECT_EQ(_monoToStereo(header, 2, NULL, 8), -1);
}

TEST(MonoToStereo, EachSampleBecomesALeftSampleWithSilentRight) {
    const unsigned char mono[4] = {0x01, 0x02, 0x03, 0x04};
    unsigned char stereo[10];
    memset(stereo, 0xEE, sizeof stereo);
    EXPECT_EQ(_monoToStereo(mono, 4, stereo, 8), 2);
    const unsigned char expected[10] = {0x01, 0x02, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(stereo, expected, sizeof expected), 0);
}

TEST(MonoToStereo, OddCountIsRefusedAndWritesNothing) {
    const unsigned char mono[3] = {1, 2, 3};
    unsigned char stereo[8];
    memset(stereo, 0xEE, sizeof stereo);
    CaptureStderr();
    EXPECT_EQ(_monoToStereo(mono, 3, stereo, 8), -1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Error, sz % 2 != 0"), std::string::npos) << err;
    for (unsigned char b : stereo) {
        EXPECT_EQ(b, 0xEE);
    }
}

TEST(MonoToStereo, TooSmallOutputOrNegativeCountIsRefused) {
    const unsigned char mono[4] = {1, 2, 3, 4};
    unsigned char stereo[8];
    memset(stereo, 0xEE, sizeof stereo);
    com_vyx::CSLog::setTraceFilter(0x80);
    CaptureStdout();
    EXPECT_EQ(_monoToStereo(mono, 4, stereo, 7), -1);
    EXPECT_EQ(_monoToStereo(mono, -2, stereo, 8), -1);
    std::string out = GetCapturedStdout();
    com_vyx::CSLog::setTraceFilter(0);
    EXPECT_EQ(countLines(out, "Invalid or null argument/variable"), 2) << out;
    EXPECT_EQ(stereo[0], 0xEE);
    EXPECT_EQ(_monoToStereo(mono, 0, stereo, 0), 0);
}

}  // namespace
