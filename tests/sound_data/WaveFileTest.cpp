/*
 * The accepted WAV layout and the mono to stereo conversion.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "SoundTestFiles.h"
#include "tests/support/TestSupport.h"
#include "eyesound/sound/QuilloWaveFile.h"
#include "foundation/log/CSLog.h"

using namespace soundtest;
using namespace qtest;

namespace {

class WaveFileTest : public TempDirTest {
protected:
    void TearDown() override {
        // The filter is global to the process. Resetting it here covers tests that leave early
        // through a failed ASSERT.
        com_vyx::CSLog::setTraceFilter(0);
        TempDirTest::TearDown();
    }

    /* Writes a file with the given layout and sampleBytes of samples and runs both header steps.
     * Captures what they print. */
    void check(const WaveLayout& layout, size_t sampleBytes) {
        std::string path = dir_ + "h.wav";
        writeWave(path, layout, rampSamples(sampleBytes));
        FILE* f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        // Some tests call this twice, so the bytes of the earlier header are wiped first.
        memset(header_, 0, sizeof header_);
        capturePrinted(&printed_, [&] {
            readResult_ = _readSoundWaveHeader(f, header_);
            // The second step runs only on a header the reader accepted. A processResult_ of 0
            // after a refused read therefore means that the step did not run.
            processResult_ = readResult_ > 0 ? _processSoundWaveHeader(NULL, header_, readResult_) : 0;
            // Taken before the file is closed: it shows whether the stream is left at the first
            // sample, where a player would go on reading.
            position_ = ftell(f);
        });
        fclose(f);
    }

    unsigned char header_[QUILLO_WAVE_HEADER_SIZE];
    // The number of header bytes read, or -1 when the reader refuses the file.
    int readResult_ = 0;
    int processResult_ = 0;
    long position_ = 0;
    Printed printed_;
};

// 44 is 12 bytes of RIFF and WAVE, 24 of the fmt chunk and 8 of the data tag and size. The stream
// must stand right behind them, and a good file prints nothing.
TEST_F(WaveFileTest, CanonicalHeaderGivesItsDataSize) {
    check(WaveLayout(), 48000);
    EXPECT_EQ(readResult_, 44);
    EXPECT_EQ(processResult_, 48000);
    EXPECT_EQ(position_, 44);
    EXPECT_EQ(printed_.out, "");
    EXPECT_EQ(printed_.err, "");
}

TEST_F(WaveFileTest, EighteenByteFmtPrintsExtraSizeAndFindsDataTwoBytesLater) {
    WaveLayout layout;
    layout.fmtSize = 18;
    check(layout, 1000);
    EXPECT_EQ(readResult_, 46);
    EXPECT_EQ(processResult_, 1000);
    EXPECT_EQ(position_, 46);
    EXPECT_EQ(printed_.out, "Extra parameter size 0\n");

    // The field is written as FE FF and has to come out as a signed -2. The data size is still
    // found, so the extra size is printed but does not move the place where data is looked for.
    layout.extra = -2;
    check(layout, 10);
    EXPECT_EQ(processResult_, 10);
    EXPECT_EQ(printed_.out, "Extra parameter size -2\n");
}

// 44100 instead of 24000 still yields the data size; neither header step refuses a file for its
// rate.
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
    // The size has to match the highest index used below. An entry left unfilled would hold a
    // canonical layout, which is accepted and would fail the loop.
    std::vector<Case> cases(11);
    cases[0] = {"stereo", {}};
    cases[0].layout.channels = 2;
    cases[1] = {"8-bit", {}};
    cases[1].layout.bits = 8;
    // One byte per frame goes with 8-bit mono, so the header agrees with itself and is refused for
    // its sample format.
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
    // 20 still gets through the reader and is turned down in the second step, unlike the 40 of the
    // extensible test, which the reader itself refuses.
    cases[8].layout.fmtSize = 20;
    cases[9] = {"block align 4", {}};
    cases[9].layout.blockAlign = 4;
    cases[10] = {"data tag missing", {}};
    // Tags are compared with their case, so the capitals are enough to make the chunk unknown.
    cases[10].layout.data = "DATA";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.layout, 64);
        // A positive value shows that the reader took the header, so the -1 and the single record
        // both come from the processing step.
        EXPECT_GT(readResult_, 0);
        EXPECT_EQ(processResult_, -1);
        EXPECT_EQ(countLines(printed_.err, "ERROR"), 1) << printed_.err;
        EXPECT_NE(printed_.err.find("|Error\n"), std::string::npos) << printed_.err;
    }
}

TEST_F(WaveFileTest, ExtensibleFmtIsRefusedByTheReaderWithinItsBuffer) {
    WaveLayout layout;
    layout.fmtSize = 40;
    std::string path = dir_ + "ext.wav";
    writeWave(path, layout, rampSamples(100));
    // The second half is a guard area filled with 0xAA. With a 40 byte fmt chunk the header is 68
    // bytes long, and a reader that trusted that size could write past its half; the loop at the
    // end would find the first changed byte.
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
    // As a signed 32-bit number this is -16. waveHeader stops at 64 body bytes, so the file stays
    // small in spite of the claim.
    layout.fmtSize = 0xFFFFFFF0u;
    // Tracing is switched on so that the empty output also proves that no trace record was
    // written.
    com_vyx::CSLog::setTraceFilter(0x80);
    check(layout, 0);
    EXPECT_EQ(readResult_, -1);
    EXPECT_EQ(printed_.out, "");
    EXPECT_EQ(printed_.err, "");
}

TEST_F(WaveFileTest, FileShorterThanTwentyBytesGivesOnlyTheTraceRecord) {
    std::string path = dir_ + "tiny.wav";
    // The length is given because the literal holds zero bytes, at the first of which a plain
    // conversion would stop.
    ASSERT_TRUE(writeFile(path, std::string("RIFF\x10\0\0\0WAVE", 12)));
    com_vyx::CSLog::setTraceFilter(0x80);
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned char header[QUILLO_WAVE_HEADER_SIZE] = {0};
    Printed p;
    EXPECT_EQ(capturePrinted(&p, [&] { return _readSoundWaveHeader(f, header); }), -1);
    fclose(f);
    // The trace record goes to standard output, and standard error stays empty: a file this short
    // is not logged as an error.
    EXPECT_EQ(countLines(p.out, "TRACE:0x0000000000000080|Invalid or null argument/variable"), 1) << p.out;
    EXPECT_EQ(p.err, "");
}

TEST_F(WaveFileTest, HeaderCutInsideFmtChunkIsAReadError) {
    std::vector<unsigned char> h = waveHeader(WaveLayout(), 0);
    // 30 bytes hold the first 20, which the reader needs to learn the fmt size, and 10 of the 16
    // body bytes. So the failure comes in the later read and, unlike with the tiny file, gives an
    // error record.
    h.resize(30);
    std::string path = dir_ + "cut.wav";
    ASSERT_TRUE(writeFile(path, std::string(h.begin(), h.end())));
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned char header[QUILLO_WAVE_HEADER_SIZE] = {0};
    Printed p;
    EXPECT_EQ(capturePrinted(&p, [&] { return _readSoundWaveHeader(f, header); }), -1);
    fclose(f);
    EXPECT_NE(p.err.find("Error reading the wave header"), std::string::npos) << p.err;
}

TEST_F(WaveFileTest, NullArgumentsAreRefused) {
    unsigned char header[QUILLO_WAVE_HEADER_SIZE] = {0};
    EXPECT_EQ(_readSoundWaveHeader(NULL, header), -1);
    EXPECT_EQ(_processSoundWaveHeader(NULL, NULL, 44), -1);
    unsigned char out[8];
    // The sizes are valid, 2 mono bytes needing 4 of the 8, so the null pointer is the only ground
    // for refusal.
    EXPECT_EQ(_monoToStereo(NULL, 2, out, 8), -1);
    EXPECT_EQ(_monoToStereo(header, 2, NULL, 8), -1);
}

TEST(MonoToStereo, EachSampleBecomesALeftSampleWithSilentRight) {
    const unsigned char mono[4] = {0x01, 0x02, 0x03, 0x04};
    // Two bytes longer than the output size passed in; they must still be 0xEE afterwards.
    unsigned char stereo[10];
    memset(stereo, 0xEE, sizeof stereo);
    // The result counts samples, not bytes: 4 mono bytes are 2 samples and fill 8 stereo bytes.
    EXPECT_EQ(_monoToStereo(mono, 4, stereo, 8), 2);
    const unsigned char expected[10] = {0x01, 0x02, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(stereo, expected, sizeof expected), 0);
}

TEST(MonoToStereo, OddCountIsRefusedAndWritesNothing) {
    const unsigned char mono[3] = {1, 2, 3};
    unsigned char stereo[8];
    memset(stereo, 0xEE, sizeof stereo);
    Printed p;
    // The output has room enough, so only the odd count can be the reason.
    EXPECT_EQ(capturePrinted(&p, [&] { return _monoToStereo(mono, 3, stereo, 8); }), -1);
    EXPECT_NE(p.err.find("Error, sz % 2 != 0"), std::string::npos) << p.err;
    for (unsigned char b : stereo) {
        EXPECT_EQ(b, 0xEE);
    }
}

TEST(MonoToStereo, TooSmallOutputOrNegativeCountIsRefused) {
    const unsigned char mono[4] = {1, 2, 3, 4};
    unsigned char stereo[8];
    memset(stereo, 0xEE, sizeof stereo);
    com_vyx::CSLog::setTraceFilter(0x80);
    Printed p;
    // 4 mono bytes need 8 bytes of output, so 7 is the largest size that must be refused.
    EXPECT_EQ(capturePrinted(&p, [&] { return _monoToStereo(mono, 4, stereo, 7); }), -1);
    // The next capture reuses p, so the first text is saved to let both records be counted
    // together.
    std::string out = p.out;
    EXPECT_EQ(capturePrinted(&p, [&] { return _monoToStereo(mono, -2, stereo, 8); }), -1);
    out += p.out;
    // These tests have no fixture that would reset the filter, so it is done here, ahead of the
    // checks.
    com_vyx::CSLog::setTraceFilter(0);
    EXPECT_EQ(countLines(out, "Invalid or null argument/variable"), 2) << out;
    EXPECT_EQ(stereo[0], 0xEE);
    // Nothing to convert is not an error, even with no room for output: the result is 0 samples.
    EXPECT_EQ(_monoToStereo(mono, 0, stereo, 0), 0);
}

}  // namespace

namespace {

/* Sound files are opened only when regular, and the open never waits: a
 * FIFO without a writer would hang a plain open for ever. */
struct OpenCase {
    const char* name;
    const char* make;  /* shell command run in the folder */
    int expected;      /* 1: a descriptor; else the result */
};

// Links are judged by what they lead to: one to a regular file opens, one to a device or FIFO does
// not. The absent file's command does nothing, and its -1 must differ from QUILLO_NOT_REGULAR, so
// callers can tell missing from unsuitable.
const OpenCase kOpenCases[] = {
    {"plain.wav", "printf RIFF > plain.wav", 1},
    {"link.wav", "printf RIFF > target.wav && ln -s target.wav link.wav", 1},
    {"fifo.wav", "mkfifo fifo.wav", QUILLO_NOT_REGULAR},
    {"folder.wav", "mkdir folder.wav", QUILLO_NOT_REGULAR},
    {"device.wav", "ln -s /dev/null device.wav", QUILLO_NOT_REGULAR},
    {"fifolink.wav", "mkfifo f && ln -s f fifolink.wav", QUILLO_NOT_REGULAR},
    {"absent.wav", "true", -1},
};

class OpenRegularTest : public TempDirTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRegularTest, OnlyRegularFilesOpenAndNothingBlocks) {
    const OpenCase& c = GetParam();
    // The cd takes place in the child shell and leaves the test's own directory alone. A failing
    // command stops the test here, before a missing file could pass for a refused one.
    ASSERT_EQ(0, system(("cd '" + dir_ + "' && " + c.make).c_str()));
    std::string path = dir_ + c.name;
    alarm(20); /* a blocking open ends the test run here instead of hanging it */
    int fd = openQuilloRegularFile(path.c_str());
    // Both ways of opening get the same path, so the descriptor and the stream version are held to
    // the same rules.
    FILE* f = openQuilloWaveFile(path.c_str());
    alarm(0);
    if (c.expected == 1) {
        ASSERT_GE(fd, 0);
        ASSERT_NE(f, nullptr);
        char head[4];
        EXPECT_EQ(4u, fread(head, 1, 4, f)) << "the stream reads as a blocking one";
        EXPECT_EQ(0, memcmp(head, "RIFF", 4));
        // The flag that keeps the open from waiting must be gone from the descriptor handed out,
        // or later reads could behave differently from those of a plain open.
        EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
        close(fd);
        fclose(f);
        return;
    }
    EXPECT_EQ(c.expected, fd);
    // The stream version returns null for every kind of refusal; only the descriptor version tells
    // them apart.
    EXPECT_EQ(f, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenRegularTest, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& i) {
                             std::string n = i.param.name;
                             // The dot is not allowed in a test name, so "plain.wav" becomes
                             // plain. The part before the dot must therefore differ between rows.
                             return n.substr(0, n.find('.'));
                         });

}  // namespace
