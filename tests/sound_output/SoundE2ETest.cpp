// The real daemon on virtual hardware: the harness's namespace, the
// quilloctl peer, and the virtual sound card, with a wave directory of
// synthetic sounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestRig.h"

namespace {

using namespace qtest;

const int ACT_MS = 5000;

// The long speech file: ten periods of the 2048 frames asked for (the card
// grants them) and a partial one.
const size_t kLongSamples = 2048 * 10 + 700;

// Speech: IDs 1 and 2 by number list three short files each, ID 3 one
// long file, and one scenario state one file.
class SoundE2E : public RigTest {
protected:
    void SetUp() override
    {
        RigTest::SetUp();
        if (HasFatalFailure()) return;
        writeSpeechFolder(kLongSamples, true);
        ASSERT_EQ(0, writeCard("qvc")) << why;
    }
    // The peer serving a running block with sound on, the daemon attached.
    void startRunning(const char* volume = "sound_volume=50")
    {
        RigTest::startRunning({"active=1", "sound_id=-1", "sound_on=1", volume}, soundArgs(), ACT_MS);
    }
    long frames() { return cardFrames(); }
    std::vector<int16_t> received() { return cardSamples(); }
    long mixer() { return lastMixerValue(); }
    // Frames stay at the same count over ms.
    bool heldFor(int ms)
    {
        long before = frames();
        usleep((useconds_t)ms * 1000);
        return frames() == before;
    }
};

TEST_F(SoundE2E, StartUpUnmutesConfiguresAndLoads)
{
    startRunning();
    // The audio switch page, seen through the daemon's own /dev.
    std::string mem = "/proc/" + std::to_string(rig.pid) + "/root/dev/mem";
    int fd = open(mem.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << mem;
    unsigned char reg[4] = {0, 0, 0, 0};
    ASSERT_EQ(4, pread(fd, reg, 4, (off_t)0xCFCFF000 + 0x890));
    close(fd);
    EXPECT_EQ(0xFF, reg[0]);
    EXPECT_EQ(0x00, reg[1]);
    EXPECT_EQ(0x00, reg[2]);
    EXPECT_EQ(0x24, reg[3]);

    std::string o = out();
    EXPECT_NE(std::string::npos, o.find("XR Device Opened: ")) << o;
    EXPECT_NE(std::string::npos, o.find(" 893 890 \n")) << o;
    EXPECT_NE(std::string::npos, o.find("XR Device Memory Adjusted: ")) << o;
    size_t r1 = o.find("Repository 1\n"), r2 = o.find("Repository 2\n");
    EXPECT_LT(r1, r2) << o;
    EXPECT_NE(std::string::npos, o.find("Add Sound ID 1 Name " + dir + "/inhaling.wav sz 144000 ret 0\n")) << o;
    EXPECT_NE(std::string::npos, o.find("Add Sound ID 10000003 Name " + dir + "/screamHigh.wav sz 28800 ret 0\n")) << o;
    std::string events = readFile(dir + "/events.log");
    EXPECT_NE(std::string::npos, events.find(" hw_params 0 24000 2048 ")) << events;
    EXPECT_EQ(0, frames());
}

TEST_F(SoundE2E, RespiratorySoundAtSixtyPercentWithVolumeChangesAtOnce)
{
    startRunning("sound_volume=50");
    ASSERT_EQ(0, set({"sound_id=1"}));
    ASSERT_TRUE(waitFor([&] { return mixer() == 76; }, ACT_MS)) << mixer();
    // sound_ready reads 0 on the pass that hands the request over only;
    // breathing then leaves it at 1.
    ASSERT_TRUE(waitReadyFromNow(1.0f, ACT_MS));
    float lowest = 1.0f;
    ASSERT_TRUE(waitFor([&] {
        lowest = std::min(lowest, ready());
        return frames() >= 4096;
    }, ACT_MS));
    live()->sound_volume = 100.0f;  // at once, while inhaling plays: 60 % of it
    ASSERT_TRUE(waitFor([&] { return mixer() == 153; }, 1000)) << mixer();
    EXPECT_LT(frames(), 36000) << "the change reached the mixer while inhaling played";
    ASSERT_TRUE(waitFor([&] {
        lowest = std::min(lowest, ready());
        return frames() >= 36000;
    }, ACT_MS));
    EXPECT_EQ(1.0f, lowest);
    // Written again, the same ID plays nothing.
    EXPECT_TRUE(heldFor(400)) << frames();
    ASSERT_EQ(0, set({"sound_id=1"}));
    EXPECT_TRUE(heldFor(400)) << frames() << "\n" << out() << readFile(dir + "/events.log");
    EXPECT_EQ(stereoOf(builtInSamples(1)), received());
    EXPECT_EQ(1u, countOf(out(), "Play Sound Buffered Sound 1\n")) << out();
}

TEST_F(SoundE2E, GurglingFollowsSoundOnAndActive)
{
    startRunning();
    ASSERT_EQ(0, set({"sound_id=2"}));
    ASSERT_TRUE(waitFor([&] { return frames() >= 2 * 6000 + 500; }, ACT_MS));
    const std::vector<int16_t> first = stereoOf(builtInSamples(2));

    struct Toggle {
        std::vector<std::string> off, on;
    };
    const Toggle toggles[] = {{{"sound_on=0.5"}, {"sound_on=1"}}, {{"active=0"}, {"active=1"}}};
    for (const Toggle& t : toggles) {
        ASSERT_EQ(0, set(t.off));
        // Held from the next pass on; a busy machine may run it late.
        usleep(500000);
        EXPECT_TRUE(waitFor([&] { return heldFor(500); }, ACT_MS)) << t.off[0];
        long held = frames();
        ASSERT_EQ(0, set(t.on));
        ASSERT_TRUE(waitFor([&] { return frames() >= held + 1000; }, ACT_MS)) << t.on[0];
        std::vector<int16_t> got = received();
        EXPECT_TRUE(std::equal(first.begin(), first.begin() + 2000, got.begin() + held * 2))
            << t.on[0] << ": restarts from its first frame";
    }
    EXPECT_EQ(1.0f, ready());
}

// With sound_id -1 nothing may play, however the block comes to say it:
// gurgling plays, the control process stops, and a new one (or the same)
// writes -1 with the restart, before it, or in the same breath. The resume
// of the restart must not bring the gurgling back.
TEST_F(SoundE2E, NoSoundWrittenAroundARestartPlaysNothing)
{
    startRunning();
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> writes;  // one quilloctl set each
        bool direct;  // -1 and active 1 stored straight into the block together
    };
    const Case cases[] = {
        {"-1 before active 1 and sound_on 1", {{"active=0"}, {"sound_id=-1"}, {"active=1", "sound_on=1"}}, false},
        {"-1 with active 0, active 1 later", {{"sound_id=-1", "active=0"}, {"active=1"}}, false},
        {"-1 and active 1 in one pass", {{"active=0"}}, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, set({"sound_id=2", "active=1", "sound_on=1"})) << c.what;
        long from = frames();
        ASSERT_TRUE(waitFor([&] { return frames() >= from + 8000; }, ACT_MS)) << c.what;
        for (const auto& w : c.writes) {
            ASSERT_EQ(0, set(w)) << c.what;
            usleep(150000);
        }
        if (c.direct) {
            live()->sound_id = -1;
            live()->active = 1;
        }
        // Silent once the daemon has acted (a busy machine may take a
        // while), and it stays silent: gurgling that comes back plays its
        // loop without a gap this long.
        EXPECT_TRUE(waitFor([&] { return heldFor(300); }, ACT_MS) && heldFor(1200)) << c.what << ": gurgling came back";
        EXPECT_EQ(1.0f, ready()) << c.what;
    }
}

// While active is 0 nothing may play: inhaling plays, gurgling is asked
// for, and the scenario is stopped the moment sound_ready shows the
// request (0). Gurgling must not start during the stop, and once the
// scenario runs again it does (the block still asks for it).
TEST_F(SoundE2E, StopAtABreathingHandOverHoldsTheNewSound)
{
    startRunning();
    const int kTrials = 8;
    int heard = 0;
    for (int i = 0; i < kTrials; ++i) {
        // Each write is waited for until the daemon has acted on it: the
        // gurgling of the trial before is cut, the inhale is playing.
        ASSERT_EQ(0, set({"sound_id=-1", "active=1"})) << i;
        ASSERT_TRUE(waitFor([&] { return heldFor(300); }, ACT_MS)) << i;
        ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << i;
        size_t inhales = countOf(out(), "Play Sound Buffered Sound 1\n");
        long from = frames();
        live()->sound_id = 1;
        ASSERT_TRUE(waitFor([&] {
            return countOf(out(), "Play Sound Buffered Sound 1\n") > inhales && frames() >= from + 3000;
        }, ACT_MS)) << i;
        ASSERT_TRUE(waitReadyFromNow(1.0f, ACT_MS)) << i;
        size_t asked = out().size();
        live()->sound_id = 2;
        // The pass that hands gurgling over prints it, then reports 0 for
        // that one pass.
        ASSERT_TRUE(waitFor([&] {
            return ready() == 0.0f || out().find("Prepare to play 2 ", asked) != std::string::npos;
        }, ACT_MS)) << i;
        live()->active = 0;
        ASSERT_TRUE(waitFor([&] { return heldFor(300); }, ACT_MS)) << i << ": sound goes on after the stop";
        long stopped = frames();
        EXPECT_TRUE(heldFor(1000)) << i << ": sound while the scenario is stopped";
        std::vector<int16_t> got = received();
        const std::vector<int16_t> gurgle = stereoOf(builtInSamples(2));
        EXPECT_FALSE(got.size() >= (size_t)stopped * 2 + 400 &&
                     std::equal(gurgle.begin(), gurgle.begin() + 400, got.begin() + stopped * 2))
            << i;
        live()->active = 1;
        if (waitFor([&] { return frames() >= stopped + 1000; }, ACT_MS)) {
            got = received();
            heard += std::equal(gurgle.begin(), gurgle.begin() + 400, got.begin() + stopped * 2) ? 1 : 0;
        }
    }
    EXPECT_EQ(kTrials, heard) << "gurgling, still asked for, plays once the scenario runs again";
}

TEST_F(SoundE2E, ScreamPlaysOutWhileNewIdsAreDropped)
{
    startRunning();
    ASSERT_EQ(0, set({"sound_id=0x10000002"}));
    ASSERT_TRUE(waitFor([&] { return ready() == 0.0f; }, ACT_MS));
    // Written straight into the block: a quilloctl started on a loaded
    // machine may come after the scream has ended.
    live()->sound_id = 3;  // dropped, never played later
    // Busy until the whole scream is in the card, however late this test
    // looks.
    long atReady = -1;
    ASSERT_TRUE(waitFor([&] {
        if (ready() != 1.0f) return false;
        atReady = frames();
        return true;
    }, ACT_MS));
    const std::vector<int16_t> scream = stereoOf(builtInSamples(0x10000002));
    EXPECT_EQ((long)scream.size() / 2, atReady) << "sound_ready 1 before the scream had played out";
    EXPECT_TRUE(heldFor(600));
    EXPECT_EQ(scream, received());
    std::string o = out();
    EXPECT_NE(std::string::npos, o.find("HEY! Done Play  0 Sound 10000002 ready 0\n")) << o;
    EXPECT_EQ(std::string::npos, o.find("Play Sound Buffered Sound 3\n")) << o;
    std::string events = readFile(dir + "/events.log");
    EXPECT_NE(std::string::npos, events.find(" xrun ")) << events;
}

/* Under a service manager standard output is a socket or a pipe, which
 * stdio buffers in blocks unless told otherwise: a sound's console lines
 * would reach the journal minutes after it played. */
TEST_F(SoundE2E, ConsoleLinesLeaveAtOnceWhenStandardOutputIsAPipe)
{
    stdout_pipe = true;
    startRunning();
    size_t asked = out().size();
    ASSERT_EQ(0, set({"sound_id=0x10000002"}));
    ASSERT_TRUE(waitTakenThenReady(asked, ACT_MS));
    EXPECT_TRUE(waitFor([&] { return out().find("HEY! Done Play  0 Sound 10000002 ready 0\n") != std::string::npos; },
                        ACT_MS))
        << out();
}

TEST_F(SoundE2E, SpeechStreamsFrameForFrameAtTheRequestedVolume)
{
    startRunning();
    size_t asked = out().size();
    ASSERT_EQ(0, set({"sound_id=0x20000003"}));
    ASSERT_TRUE(waitTakenThenReady(asked, ACT_MS));
    EXPECT_EQ(stereoOf(makeSamples(kLongSamples, 50)), received());
    EXPECT_EQ(127, mixer());
    std::string o = out();
    EXPECT_EQ(std::string::npos, o.find("short write")) << o;
    EXPECT_NE(std::string::npos, o.find("Pick Sound: sndid 20000003 count 1 picked 0 waveid 6\n")) << o;
    EXPECT_NE(std::string::npos, o.find("Play Sound " + dir + "/long.wav\n")) << o;
}

TEST_F(SoundE2E, SpeechFilesArePickedAtRandom)
{
    startRunning();
    // Sixty requests alternating two IDs, each written once the sound
    // before has ended (its end line names its ID) and sound_ready is 1
    // again; each is seen (and a file picked) on the pass after it is
    // written.
    std::map<std::string, std::set<std::string>> picked;
    for (int i = 0; i < 60; ++i) {
        const char* id = i % 2 ? "0x20000002" : "0x20000001";
        size_t from = out().size();
        ASSERT_EQ(0, set({std::string("sound_id=") + id}));
        size_t at = 0;
        ASSERT_TRUE(waitQuilloRigStdout(&rig, "Pick Sound: sndid ", from, ACT_MS, &at)) << i << "\n" << out().substr(from);
        ASSERT_TRUE(waitQuilloRigStdout(&rig, "\n", at, ACT_MS));
        const std::string done = std::string("Play  0 Sound ") + (id + 2) + " ready";
        ASSERT_TRUE(waitQuilloRigStdout(&rig, done, at, ACT_MS)) << i << "\n" << out().substr(from);
        ASSERT_TRUE(waitReadyFromNow(1.0f, ACT_MS)) << i;
        std::string o = out();
        std::string line = o.substr(at, o.find('\n', at) - at);
        unsigned sndid = 0;
        int count = 0, index = -1, wave = -1;
        ASSERT_EQ(4, sscanf(line.c_str(), "Pick Sound: sndid %X count %d picked %d waveid %d", &sndid, &count, &index,
                            &wave))
            << line;
        EXPECT_EQ(strtoul(id, nullptr, 16), sndid);
        EXPECT_EQ(3, count);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 3);
        picked[id].insert(std::to_string(index) + ":" + std::to_string(wave));
    }
    EXPECT_EQ(3u, picked["0x20000001"].size());
    EXPECT_EQ(3u, picked["0x20000002"].size());

    // By scenario state; an unknown speech ID plays nothing.
    size_t asked = out().size();
    ASSERT_EQ(0, set({"sound_id=0xA2021000"}));
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Pick Sound: sndid A2021000 count 1 picked 0 waveid ", asked, ACT_MS));
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Play Sound " + dir + "/state.wav\n", asked, ACT_MS));
    ASSERT_TRUE(waitTakenThenReady(asked, ACT_MS));
    long before = frames();
    ASSERT_EQ(0, set({"sound_id=0x20000009"}));
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Sound Input different ID Enabled ID 20000009\n", 0, ACT_MS));
    EXPECT_TRUE(heldFor(500));
    EXPECT_EQ(before, frames());
    EXPECT_EQ(std::string::npos, out().find("Pick Sound: sndid 20000009"));
}

TEST_F(SoundE2E, SoundDeviceFailureLeavesTheEyesRunning)
{
    const std::vector<std::string> faults[] = {{"-sndDno_such_pcm"}, {"-sndDqvc", "-mixDNoSuchElement"}};
    for (const auto& fault : faults) {
        quillo_rig daemon;
        quillo_ctl_serve peer;
        ASSERT_EQ(0, startQuilloCtlServe(&peer));
        ASSERT_EQ(0, set({"active=1", "sound_on=1", "sound_volume=50", "eye0.param_b=2", "eye0.param_c=1",
                          "eye0.param_d=1", "eye0.param_r=8", "eye1.param_b=2", "eye1.param_c=1",
                          "eye1.param_d=1", "eye1.param_r=8"}));
        quillo_rig_options o;
        o.args = {"-eye", "-snd", "-wavP" + dir};
        o.args.insert(o.args.end(), fault.begin(), fault.end());
        o.env = {cardEnv()};
        ASSERT_EQ(0, startQuilloRig(&daemon, o)) << daemon.error;
        ASSERT_TRUE(waitQuilloRigStdout(&daemon, "Attaching share memory structure", 0, ACT_MS)) << fault[0];
        size_t from = quilloRigEyeSize(&daemon, 0);
        ASSERT_EQ(0, set({"eye0.lid=1", "sound_id=1"}));
        EXPECT_TRUE(waitQuilloRigEye(&daemon, 0, "A1R08B2C1D1E0;", from, ACT_MS)) << fault[0];
        usleep(400000);
        EXPECT_EQ(std::string::npos, quilloRigStdout(&daemon).find("Play Sound")) << fault[0];
        EXPECT_EQ(0, frames()) << fault[0];
        stopQuilloRig(&daemon);
        stopQuilloCtlServe(&peer);
        removeQuilloBlock();
    }
}

// A mixer element with a playback switch that is off (a board whose mixer
// state was not restored, or restored after the daemon started) would make
// every sound silent: the daemon switches it on with the volume, and says
// once that it found it off.
TEST_F(SoundE2E, SwitchedOffMixerElementIsSwitchedOnWithTheVolume)
{
    quillo_vcard_setup card;
    card.switch_file = dir + "/switch";
    ASSERT_TRUE(writeFile(card.switch_file, "0 0\n"));
    ASSERT_EQ(0, writeCard("qvc", card)) << why;
    startRunning();
    const char* warning = "Mixer element Headphone on qvc was switched off: switched on";
    EXPECT_TRUE(waitFor([&] { return readFile(card.switch_file) == "1 1\n"; }, ACT_MS)) << readFile(card.switch_file);
    EXPECT_TRUE(waitQuilloRigStderr(&rig, warning, 0, ACT_MS)) << err();

    // Turned off again behind the daemon's back: the next sound's volume
    // switches it on before the sound plays.
    ASSERT_TRUE(writeFile(card.switch_file, "0 0\n"));
    size_t outFrom = out().size();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_MED)}));
    ASSERT_TRUE(waitFor([&] { return frames() > 0; }, ACT_MS)) << out();
    EXPECT_EQ("1 1\n", readFile(card.switch_file));
    EXPECT_TRUE(waitTakenThenReady(outFrom, ACT_MS));
    EXPECT_EQ(1u, countOf(err(), warning)) << err();
}

}  // namespace
