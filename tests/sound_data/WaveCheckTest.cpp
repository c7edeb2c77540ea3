/*
 * The report of quillo-wavecheck.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include "SoundTestFiles.h"
#include "tests/support/TestSupport.h"
#include "WaveCheck.h"
#include "eyesound/sound/QuilloWaveRepository.h"

using namespace soundtest;
using namespace qtest;

namespace {

class WaveCheckTest : public RepositoryTest {
protected:
    WaveCheckTest() : RepositoryTest(400) {}

    /* Runs the check on dir_ (given without its '/', as to -wavP) and
     * returns the report. */
    int run() {
        FILE* out = tmpfile();
        EXPECT_NE(out, nullptr);
        std::string dir = dir_.substr(0, dir_.size() - 1);
        Printed printed;
        int r = capturePrinted(&printed, [&] { return runQuilloWaveCheck(dir.c_str(), out); });
        daemonOut_ = printed.out;
        report_.clear();
        rewind(out);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) {
            report_.append(chunk, n);
        }
        fclose(out);
        return r;
    }

    bool reports(const std::string& text) const { return report_.find(text) != std::string::npos; }

    std::string report_;
    std::string daemonOut_;
};

TEST_F(WaveCheckTest, EverythingLoads) {
    writeSimpleWave(dir_ + "hello.wav", 48000);
    writeSimpleWave(dir_ + "armBleeding2.wav", 2400);
    std::string state = conditionXml("Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh");
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(speechXml("12", "hello.wav"), itemXml("armBleeding2.wav", state))));
    EXPECT_EQ(run(), 0) << report_;
    EXPECT_TRUE(reports("0x10000003 screamHigh.wav  loaded, 200 frames, 0.008 s")) << report_;
    EXPECT_TRUE(reports("0x2000000C  speech 12  (1 file(s))")) << report_;
    EXPECT_TRUE(reports(dir_ + "hello.wav  ok, 24000 frames, 1.000 s\n")) << report_;
    EXPECT_TRUE(reports("0x91111300  trauma Amputation (Bleeding file), consciousness Dizzy, respiratory rate "
                        "Elevated, treatment InProcess, medic near true, location RightLeg/RightThigh"))
        << report_;
    EXPECT_TRUE(reports("result: everything listed loads")) << report_;
    /* The daemon's own start-up lines came out as they do in the daemon. */
    EXPECT_NE(daemonOut_.find("Repository 1"), std::string::npos);
}

TEST_F(WaveCheckTest, MissingAndRefusedSpeechFilesAreListedWithReasons) {
    WaveLayout stereo;
    stereo.channels = 2;
    writeWave(dir_ + "stereo.wav", stereo, rampSamples(100));
    WaveLayout extensible;
    extensible.fmtSize = 40;
    writeWave(dir_ + "ext.wav", extensible, rampSamples(100));
    WaveLayout listed;
    listed.foreign = "LIST";
    writeWave(dir_ + "list.wav", listed, rampSamples(100));
    WaveLayout shortFile;
    shortFile.dataSize = 1000;
    shortFile.rate = 44100;
    writeWave(dir_ + "short.wav", shortFile, rampSamples(200));
    std::string speeches = speechXml("1", "gone.wav") + speechXml("2", "stereo.wav") + speechXml("3", "ext.wav") +
                           speechXml("4", "list.wav") + speechXml("5", "short.wav") + speechXml("6", "gone.wav");
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(speeches, "")));
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(reports("gone.wav  REFUSED: missing: No such file or directory")) << report_;
    EXPECT_TRUE(reports("stereo.wav  REFUSED: 2 channels (mono only)")) << report_;
    EXPECT_TRUE(reports("ext.wav  REFUSED: fmt chunk of 40 bytes")) << report_;
    EXPECT_TRUE(reports("list.wav  REFUSED: chunk 'LIST' between 'fmt ' and 'data'")) << report_;
    /* A file that ends before its data does is an interrupted copy: the
     * daemon would play part of it and stop. */
    EXPECT_TRUE(reports("short.wav  REFUSED: cut short: the file ends 800 bytes before the end its header gives"))
        << report_;
    /* gone.wav is listed twice but counts once. */
    EXPECT_TRUE(reports("result: 5 file(s) or setting(s) to fix")) << report_;
}

TEST_F(WaveCheckTest, MissingScreamEndsTheStartUp) {
    ASSERT_EQ(unlink((dir_ + "screamLow.wav").c_str()), 0);
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(speechXml("1", "one.wav"), "")));
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(reports("repository: FAILED")) << report_;
    EXPECT_TRUE(reports("screamLow.wav   NOT LOADED: " + dir_ + "screamLow.wav: missing: No such file or directory"))
        << report_;
    EXPECT_TRUE(reports("screamMed.wav   NOT LOADED: the start-up released it")) << report_;
    EXPECT_TRUE(reports("configuration: not read")) << report_;
    EXPECT_TRUE(reports("result: 1 file(s) or setting(s) to fix")) << report_;
}

TEST_F(WaveCheckTest, MissingConfigurationIsReported) {
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(reports("configuration " + dir_ + "quillowavecfg.xml: cannot be read: No such file or directory"))
        << report_;
    EXPECT_TRUE(reports("inhaling.wav    NOT LOADED: the start-up released it")) << report_;
    EXPECT_TRUE(reports("result: 1 file(s) or setting(s) to fix")) << report_;
}

TEST(WaveCheckWords, SoundIDsAreDecoded) {
    EXPECT_EQ(describeSoundID(3), "respiratory sound (built in)");
    EXPECT_EQ(describeSoundID(0x10000002), "scream (built in)");
    EXPECT_EQ(describeSoundID(0x2000000C), "speech 12");
    EXPECT_EQ(describeSoundID((int)0x81111300u),
              "trauma Amputation, consciousness Dizzy, respiratory rate Elevated, treatment InProcess, medic near "
              "true, location RightLeg/RightThigh");
    EXPECT_EQ(describeSoundID((int)0xA2021000u),
              "trauma Pneumothorax, consciousness Sleepy, respiratory rate Normal, treatment Done, medic near true, "
              "location LeftArm/LeftForeArm/LeftAxillary");
    EXPECT_EQ(describeSoundID((int)0xB0000000u), "not a sound ID this system composes");
    EXPECT_EQ(describeSoundID((int)0x8F000000u).find("consciousness unknown(15)") != std::string::npos, true);
}

}  // namespace
