// The example control process and `quilloctl request` against the real
// daemon on the harness: eye frames on the pty units, sounds on the
// virtual card, each request taken once and played once, in order.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include <quillo/xcontrol.h>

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

TEST_F(ControlExample, BackToBackRequestsByTheLibraryAreEachPlayedOnceInOrder)
{
    startEyesAndSound(ACT_MS);
    if (HasFatalFailure()) return;
    quillo_xctrl ctl;
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, 0));
    // Screams and the state's speech, a repeat of the same ID among them.
    const int32_t ids[] = {QUILLO_XCTRL_SCREAM_LOW, (int32_t)0xA2021000, QUILLO_XCTRL_SCREAM_MED,
                           (int32_t)0xA2021000, (int32_t)0xA2021000, QUILLO_XCTRL_SCREAM_HIGH,
                           QUILLO_XCTRL_SCREAM_HIGH, (int32_t)0xA2021000, QUILLO_XCTRL_SCREAM_LOW,
                           QUILLO_XCTRL_SCREAM_MED};
    std::vector<int16_t> want;
    std::vector<double> takeMs;
    int taken = 0;
    for (int32_t id : ids) {
        // Idle first, so the time measured is the daemon's from the write.
        ASSERT_EQ(1.0f, quillo_xctrl_wait_idle(&ctl, ACT_MS)) << hexId(id);
        long long t0 = nowUs();
        quillo_xctrl_result r = quillo_xctrl_request(&ctl, id, ACT_MS);
        double ms = (double)(nowUs() - t0) / 1000.0;
        EXPECT_EQ(QUILLO_XCTRL_TAKEN, r) << hexId(id) << ": " << quillo_xctrl_result_text(r);
        taken += r == QUILLO_XCTRL_TAKEN;
        takeMs.push_back(ms);
        std::vector<int16_t> one = id == (int32_t)0xA2021000 ? stateOnCard() : stereoOf(builtInSamples(id));
        want.insert(want.end(), one.begin(), one.end());
    }
    ASSERT_EQ(1.0f, quillo_xctrl_wait_idle(&ctl, ACT_MS));
    quillo_xctrl_close(&ctl);
    EXPECT_EQ(want, cardSamples()) << "every request heard once, in order\n" << out();
    std::sort(takeMs.begin(), takeMs.end());
    printf("[figure] %d of %zu requests taken; request to sound_ready 0: min %.0f ms, median %.0f ms, max %.0f ms "
           "(a repeat of the current ID includes its 250 ms of -1)\n",
           taken, takeMs.size(), takeMs.front(), takeMs[takeMs.size() / 2], takeMs.back());
}

// No card when the request is made, and the card back soon after: the
// library answers DROPPED at once and writes nothing, so the card's return
// plays nothing late; the next request plays.
TEST_F(ControlExample, ARequestWithoutACardIsDroppedAtOnceAndNotPlayedLate)
{
    quillo_vcard_setup setup;
    setup.unplug_file = dir + "/unplugged";
    ASSERT_TRUE(writeFile(setup.unplug_file, ""));
    ASSERT_EQ(0, writeCard("qvc", setup)) << why;
    std::vector<std::string> args = {"-eye"};
    for (const std::string& a : soundArgs()) args.push_back(a);
    ASSERT_EQ(0, startServe({"active=1", "sound_id=-1", "sound_on=1", "sound_volume=50"})) << why;
    ASSERT_EQ(0, startAttached(args, 8000)) << why;
    ASSERT_TRUE(waitFor([&] { return ready() == -1.0f; }, ACT_MS)) << "sound_ready " << ready();

    quillo_xctrl ctl;
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, 0));
    long long t0 = nowUs();
    quillo_xctrl_result r = quillo_xctrl_request(&ctl, QUILLO_XCTRL_SCREAM_MED, 10000);
    double ms = (double)(nowUs() - t0) / 1000.0;
    EXPECT_EQ(QUILLO_XCTRL_DROPPED, r) << quillo_xctrl_result_text(r);
    EXPECT_LT(ms, 3000.0) << "a wait for the card (up to 10 s) instead of an answer";
    EXPECT_EQ(-1, ctl.block->sound_id) << "nothing written";

    ASSERT_EQ(0, unlink(setup.unplug_file.c_str()));
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << out() << err();
    usleep(1500 * 1000);  // passes with the card back
    EXPECT_EQ(0, cardFrames()) << "the dropped request played late\n" << out();

    EXPECT_EQ(QUILLO_XCTRL_TAKEN, quillo_xctrl_request(&ctl, QUILLO_XCTRL_SCREAM_MED, ACT_MS));
    EXPECT_EQ(1.0f, quillo_xctrl_wait_idle(&ctl, ACT_MS));
    EXPECT_EQ(stereoOf(builtInSamples(QUILLO_XCTRL_SCREAM_MED)), cardSamples()) << out();
    quillo_xctrl_close(&ctl);
    printf("[figure] without a card the request was answered (dropped) after %.0f ms\n", ms);
}

// A request written while the scenario is stopped is pending: the daemon
// takes it when the scenario runs again, unless it was withdrawn with -1.
TEST_F(ControlExample, APendingRequestPlaysWhenTheScenarioRunsUnlessWithdrawn)
{
    startEyesAndSound(ACT_MS);
    if (HasFatalFailure()) return;
    quillo_xctrl ctl;
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, 0));
    ASSERT_EQ(1.0f, quillo_xctrl_wait_idle(&ctl, ACT_MS));
    struct Case {
        int32_t id;
        bool withdraw;
    };
    const Case cases[] = {{QUILLO_XCTRL_SCREAM_LOW, true}, {QUILLO_XCTRL_SCREAM_MED, false}};
    for (const Case& c : cases) {
        // The daemon has seen the stop once both units have their close
        // frame: it sends them in the pass that acts on it.
        const size_t from[2] = {quilloRigEyeSize(&rig, 0), quilloRigEyeSize(&rig, 1)};
        ASSERT_EQ(0, set({"active=0"}));
        for (int unit = 0; unit < 2; ++unit)
            ASSERT_TRUE(waitQuilloRigEye(&rig, unit, "A0;", from[unit], ACT_MS)) << unit;
        EXPECT_EQ(QUILLO_XCTRL_PENDING, quillo_xctrl_request(&ctl, c.id, ACT_MS)) << hexId(c.id);
        EXPECT_EQ(c.id, ctl.block->sound_id);
        if (c.withdraw) *(volatile int32_t*)&ctl.block->sound_id = QUILLO_XCTRL_NO_SOUND;
        size_t asked = out().size();
        ASSERT_EQ(0, set({"active=1"}));
        if (c.withdraw) {
            usleep(1500 * 1000);  // passes of the running scenario
            EXPECT_EQ(0, cardFrames()) << "a withdrawn request played\n" << out();
            continue;
        }
        EXPECT_TRUE(waitTakenThenReady(asked, ACT_MS)) << "the pending request was not taken\n" << out();
    }
    EXPECT_EQ(stereoOf(builtInSamples(QUILLO_XCTRL_SCREAM_MED)), cardSamples()) << out();
    quillo_xctrl_close(&ctl);
}

}  // namespace
