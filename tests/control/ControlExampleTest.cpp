// The example control process and `quilloctl request` against the real
// daemon on the harness: eye frames on the pty units, sounds on the
// virtual card, each request taken once and played once, in order.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/TestRig.h"

namespace {

using namespace qtest;

const int ACT_MS = 5000;

class ControlExample : public RigTest {
protected:
    void SetUp() override
    {
        RigTest::SetUp();
        if (HasFatalFailure()) return;
        writeSpeechFolder(2048, false);
        ASSERT_EQ(0, writeCard("qvc")) << why;
    }
    // Every sample of the rig's state.wav, as the card receives it.
    static std::vector<int16_t> stateOnCard()
    {
        std::vector<WaveSpec> w = speechWaves({"a1", "a2", "a3", "state"}, 480, 40);
        return stereoOf(makeSamples(w[3].samples, w[3].seed));
    }
};

// Runs a program of the build (through its emulator) to its end; its exit
// status (-1 when it did not exit) and what it printed.
int runProgram(const std::string& name, const std::vector<std::string>& args, std::string* text)
{
    std::string cmd;
    for (const std::string& e : quilloRigEmulator()) cmd += e + " ";
    cmd += quilloRigBinDir() + "/" + name;
    for (const std::string& a : args) cmd += " " + a;
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ControlExample, OpensTheEyesScreamsAndSpeaksByState)
{
    std::vector<std::string> args = {"-eye"};
    for (const std::string& a : soundArgs()) args.push_back(a);
    ASSERT_EQ(0, startDaemon(args)) << why;
    // The daemon searches for the block; the example creates it.
    std::string text;
    EXPECT_EQ(0, runProgram("quillo-control-example", {}, &text)) << text << out();
    EXPECT_NE(std::string::npos, text.find("scream 0x10000002: taken\n")) << text;
    EXPECT_NE(std::string::npos, text.find("speech 0xA2021000: taken\n")) << text;
    EXPECT_NE(std::string::npos, text.find("sound_ready 1\n")) << text;
    for (int unit = 0; unit < 2; ++unit)
        EXPECT_TRUE(waitQuilloRigEye(&rig, unit, "A1R08B2C1D1E0;", 0, ACT_MS)) << unit << ": " << quilloRigEye(&rig, unit);

    // The scream, then the speech, each once and whole.
    std::vector<int16_t> want = stereoOf(builtInSamples(0x10000002));
    std::vector<int16_t> speech = stateOnCard();
    want.insert(want.end(), speech.begin(), speech.end());
    EXPECT_EQ(want, cardSamples()) << out();
    EXPECT_EQ(1u, countOf(out(), "Play Sound Buffered Sound 10000002\n")) << out();
    EXPECT_EQ(1u, countOf(out(), "Play Sound " + dir + "/state.wav\n")) << out();
}

TEST_F(ControlExample, QuilloctlRequestsByTheHandshake)
{
    startEyesAndSound(ACT_MS);
    if (HasFatalFailure()) return;
    // Two back to back, the second the same state twice: each one is taken
    // and played, the repeat through -1.
    const char* const ids[] = {"0x10000002", "0xA2021000", "0xA2021000"};
    for (const char* id : ids) {
        std::string text;
        EXPECT_EQ(0, runProgram("quilloctl", {"request", id}, &text)) << id << ": " << text << out();
        EXPECT_EQ("taken\n", text) << id;
    }
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS));
    std::vector<int16_t> want = stereoOf(builtInSamples(0x10000002));
    std::vector<int16_t> speech = stateOnCard();
    want.insert(want.end(), speech.begin(), speech.end());
    want.insert(want.end(), speech.begin(), speech.end());
    EXPECT_EQ(want, cardSamples()) << out();
    EXPECT_EQ(2u, countOf(out(), "Play Sound " + dir + "/state.wav\n")) << out();
}

}  // namespace
