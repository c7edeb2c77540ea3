/*
 * Loading WAV files into the wave buffer.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "SoundTestFiles.h"
#include "tests/support/TestSupport.h"
#include "eyesound/sound/QuilloSoundBuffer.h"
#include "foundation/log/CSLog.h"

using namespace soundtest;
using namespace qtest;

namespace {

// Gives each test a temporary directory and a freshly initialised wave buffer. Tests write WAV
// files into dir_, load them through load(), which keeps the printed output, and compare what
// frames() reads back with what expand() predicts.
class SoundBufferTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        memset(&buffer_, 0, sizeof buffer_);
        ASSERT_EQ(initQuilloSoundWaveBuffer(&buffer_), 0);
    }
    void TearDown() override {
        // The filter is set through a static call and would otherwise carry over into the tests
        // that follow.
        com_vyx::CSLog::setTraceFilter(0);
        if (buffer_.destroy != NULL) {
            destroyQuilloSoundWaveBuffer(&buffer_);
        }
        TempDirTest::TearDown();
    }

    // printed_ holds the output of the latest load only, so check it before loading again.
    int load(int id, const std::string& path) {
        return capturePrinted(&printed_, [&] { return addQuilloSoundWaveToBuffer(&buffer_, id, path.c_str()); });
    }

    /* The stored frames of id as bytes; empty when not found. */
    std::vector<unsigned char> frames(int id) {
        // No stored sound can have this size, so a lookup that returns a pointer without setting
        // the size does not go unnoticed.
        int size = -7;
        unsigned char* p = (unsigned char*)getQuilloSoundWaveFromBuffer(&buffer_, id, &size);
        if (p == NULL) {
            return {};
        }
        // A copy, so the result stays valid whatever happens to the buffer afterwards.
        return std::vector<unsigned char>(p, p + size);
    }

    /* The frames a run of mono samples turns into. */
    static std::vector<unsigned char> expand(const std::vector<unsigned char>& mono) {
        // Each 2-byte sample fills the first half of a 4-byte frame and the other channel stays
        // zero: 01 02 03 04 becomes 01 02 00 00 03 04 00 00. An odd last byte is not copied, but
        // still adds two zero bytes to the length.
        std::vector<unsigned char> out(2 * mono.size(), 0);
        for (size_t i = 0; i + 1 < mono.size(); i += 2) {
            out[2 * i] = mono[i];
            out[2 * i + 1] = mono[i + 1];
        }
        return out;
    }

    vsortedvector buffer_;
    Printed printed_;
};

TEST_F(SoundBufferTest, OneSecondFileIsStoredAsStereoFrames) {
    std::string path = dir_ + "one.wav";
    writeSimpleWave(path, 48000);
    EXPECT_EQ(load(1, path), 0);
    // sz counts stored frame bytes, not file bytes: 48000 bytes are 24000 samples, at 4 bytes a
    // frame 96000.
    EXPECT_EQ(printed_.out, "Add Sound ID 1 Name " + path + " sz 96000 ret 0\n");
    EXPECT_EQ(printed_.err, "");
    std::vector<unsigned char> got = frames(1);
    ASSERT_EQ(got.size(), 96000u);
    EXPECT_TRUE(got == expand(rampSamples(48000)));
}

TEST_F(SoundBufferTest, SecondLoadUnderTheSameIDKeepsTheFirstSound) {
    std::string first = dir_ + "first.wav";
    std::string second = dir_ + "second.wav";
    writeSimpleWave(first, 400);
    // Constant bytes instead of the ramp, so an overwritten first sound would show.
    writeWave(second, WaveLayout(), std::vector<unsigned char>(800, 0x55));
    ASSERT_EQ(load(0x10000001, first), 0);
    EXPECT_EQ(load(0x10000001, second), -1);
    // The duplicate is refused only after conversion: its 800 bytes are reported as 1600, with ret
    // -1. The ID is printed in hex without a prefix.
    EXPECT_EQ(printed_.out, "Add Sound ID 10000001 Name " + second + " sz 1600 ret -1\n");
    EXPECT_TRUE(frames(0x10000001) == expand(rampSamples(400)));
}

TEST_F(SoundBufferTest, OddRunsStaySilent) {
    /* 1001 bytes: the only run is odd, the whole sound is silence. */
    std::string odd = dir_ + "odd.wav";
    // An odd run is reported but does not fail the load; it leaves zeros at twice its length, here
    // 2002 bytes.
    writeSimpleWave(odd, 1001);
    EXPECT_EQ(load(2, odd), 0);
    EXPECT_NE(printed_.err.find("Error, sz % 2 != 0"), std::string::npos);
    EXPECT_TRUE(frames(2) == std::vector<unsigned char>(2002, 0));

    /* 2049 bytes: two full runs, then a last run of one byte. */
    std::string longer = dir_ + "longer.wav";
    writeSimpleWave(longer, 2049);
    EXPECT_EQ(load(3, longer), 0);
    EXPECT_EQ(countLines(printed_.err, "Error, sz % 2 != 0"), 1);
    // A full run is 1024 bytes, so 2048 bytes convert normally. The single byte left over adds two
    // zeros, 4098 in all, and one error line.
    std::vector<unsigned char> expected = expand(rampSamples(2048));
    expected.resize(4098, 0);
    EXPECT_TRUE(frames(3) == expected);
}

TEST_F(SoundBufferTest, RefusedFilesLeaveTheBufferUnchanged) {
    std::string missing = dir_ + "missing.wav";
    com_vyx::CSLog::setTraceFilter(0x80);
    EXPECT_EQ(load(1, missing), -1);
    EXPECT_EQ(countLines(printed_.out, "Invalid or null argument/variable"), 1) << printed_.out;
    EXPECT_EQ(printed_.out.find("Add Sound ID"), std::string::npos);

    std::string stereo = dir_ + "stereo.wav";
    WaveLayout layout;
    // Only mono can be expanded into frames, so two channels are refused, with one message from
    // the processing step and one naming the file.
    layout.channels = 2;
    writeWave(stereo, layout, rampSamples(100));
    EXPECT_EQ(load(1, stereo), -1);
    EXPECT_NE(printed_.err.find("|Error\n"), std::string::npos) << printed_.err;
    EXPECT_NE(printed_.err.find("Error processing the sound wave buffer for " + stereo), std::string::npos) << printed_.err;

    std::string cut = dir_ + "cut.wav";
    // Four bytes are too few for a header, so this fails at an earlier step and with a different
    // message than the stereo file.
    ASSERT_TRUE(writeFile(cut, "RIFF"));
    EXPECT_EQ(load(1, cut), -1);
    EXPECT_NE(printed_.err.find("Error reading the wave header for " + cut), std::string::npos) << printed_.err;

    std::string empty = dir_ + "empty.wav";
    // The header is complete here; it is the lack of samples that gets the file refused.
    writeSimpleWave(empty, 0);
    EXPECT_EQ(load(1, empty), -1);
    EXPECT_NE(printed_.err.find("Error processing the sound wave buffer for " + empty), std::string::npos) << printed_.err;

    // All four refusals used ID 1, so an entry left by any of them would show up here.
    EXPECT_EQ(buffer_.getSize(&buffer_), 0);
    EXPECT_TRUE(frames(1).empty());
}

/* A header may claim more data than its file holds (a file cut short, or a
 * header written wrong): the loader takes the whole samples that are there
 * and reserves nothing for the rest, whatever the claim. Claims of 2 GB and
 * more read as negative sizes and are refused. */
TEST_F(SoundBufferTest, DataSizeBeyondTheFileLoadsWhatTheFileHolds) {
    // The stored size follows the bytes read, not the claim: 0x40000000 claimed with 128 present
    // stores 256 frame bytes. With 1001 present the lone last byte is dropped and 1000 are loaded.
    // One byte holds no whole sample, so that file is refused. 0xFFFFFFFE reads as -2.
    struct Case {
        uint32_t claimed;
        size_t present; /* sample bytes in the file */
        int result;
        size_t loaded; /* sample bytes stored as frames */
    } cases[] = {
        {4000, 2000, 0, 2000},       {2000, 1001, 0, 1000},        {128u << 20, 128, 0, 128},
        {0x40000000u, 128, 0, 128},  {0x7FFFFFFFu, 128, 0, 128},   {100, 1, -1, 0},
        {100, 0, -1, 0},             {0x80000000u, 128, -1, 0},    {0xFFFFFFFEu, 128, -1, 0},
    };
    // A fresh ID for each case: a reused one would be refused as a duplicate and hide the result
    // under test.
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.claimed) + " claimed, " + std::to_string(c.present) + " present");
        std::string path = dir_ + "claim" + std::to_string(id) + ".wav";
        WaveLayout layout;
        layout.dataSize = c.claimed;
        std::vector<unsigned char> samples = rampSamples(c.present);
        writeWave(path, layout, samples);
        ASSERT_EQ(load(id, path), c.result);
        if (c.result == 0) {
            // Cut to the part that should have been loaded, so the comparison covers both content
            // and length.
            samples.resize(c.loaded);
            EXPECT_TRUE(frames(id) == expand(samples)) << frames(id).size() << " frame bytes stored";
            // A claim larger than the file is accepted silently, without an error line.
            EXPECT_EQ(printed_.err, "");
        } else {
            EXPECT_TRUE(frames(id).empty());
            EXPECT_NE(printed_.err.find("Error processing the sound wave buffer for " + path), std::string::npos)
                << printed_.err;
            EXPECT_EQ(printed_.out.find("Add Sound ID"), std::string::npos);
        }
        ++id;
    }
}

TEST_F(SoundBufferTest, SoundsAreFoundByIDWhateverTheLoadOrder) {
    const int ids[] = {0x10000003, 1, 3, 0x10000001, 2};
    for (size_t i = 0; i < 5; ++i) {
        std::string path = dir_ + "s" + std::to_string(i) + ".wav";
        // Lengths differ by 20 bytes from file to file, so the size alone tells which sound a
        // lookup found: i = 3 writes 160 bytes and must give 320.
        writeSimpleWave(path, 100 + 20 * i);
        ASSERT_EQ(load(ids[i], path), 0);
    }
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames(ids[i]).size(), 2 * (100 + 20 * i));
    }
    int size = 123;
    EXPECT_EQ(getQuilloSoundWaveFromBuffer(&buffer_, 0x10000002, &size), nullptr);
    // A miss leaves the caller's size untouched, so callers must test the pointer and not the
    // size.
    EXPECT_EQ(size, 123);
    /* Extreme keys must compare without overflow. */
    EXPECT_EQ(getQuilloSoundWaveFromBuffer(&buffer_, INT32_MIN, &size), nullptr);
    // Larger than the highest stored ID, 0x10000003, so this key sorts after all of them.
    EXPECT_EQ(getQuilloSoundWaveFromBuffer(&buffer_, INT32_MAX, &size), nullptr);
}

TEST_F(SoundBufferTest, LookupsThatFindNothing) {
    std::string path = dir_ + "a.wav";
    writeSimpleWave(path, 100);
    ASSERT_EQ(load(1, path), 0);
    int size = 0;
    EXPECT_EQ(getQuilloSoundWaveFromBuffer(&buffer_, -1, &size), nullptr);
    // ID 1 is stored, so the missing size pointer alone makes this lookup return null.
    EXPECT_EQ(getQuilloSoundWaveFromBuffer(&buffer_, 1, NULL), nullptr);
    EXPECT_EQ(getQuilloSoundWaveFromBuffer(NULL, 1, &size), nullptr);

    EXPECT_EQ(removeQuilloSoundWaveFromBuffer(&buffer_, 1), 0);
    // Remove answers 0, yet the sound can still be found: 100 sample bytes, 200 frame bytes.
    EXPECT_EQ(frames(1).size(), 200u);

    EXPECT_EQ(destroyQuilloSoundWaveBuffer(&buffer_), 0);
    // A destroyed buffer answers lookups with null and refuses new sounds until it is initialised
    // again.
    EXPECT_EQ(getQuilloSoundWaveFromBuffer(&buffer_, 1, &size), nullptr);
    EXPECT_EQ(addQuilloSoundWaveToBuffer(&buffer_, 1, path.c_str()), -1);

    vsortedvector never;
    // An all-zero buffer that was never initialised must behave like an empty one in a lookup.
    memset(&never, 0, sizeof never);
    EXPECT_EQ(getQuilloSoundWaveFromBuffer(&never, 1, &size), nullptr);
}

TEST_F(SoundBufferTest, NullArgumentsAreRefused) {
    EXPECT_EQ(initQuilloSoundWaveBuffer(NULL), -1);
    EXPECT_EQ(destroyQuilloSoundWaveBuffer(NULL), -1);
    EXPECT_EQ(addQuilloSoundWaveToBuffer(NULL, 1, "x.wav"), -1);
    // The buffer is valid here, so the null path is the only reason for the refusal.
    EXPECT_EQ(addQuilloSoundWaveToBuffer(&buffer_, 1, NULL), -1);
}

}  // namespace
