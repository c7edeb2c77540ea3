// A sound card that fails: writes that fail with EIO after some frames, a
// card that disappears in the middle of a sound or while idle (every later
// call fails with ENODEV) and comes back or not, and a card that is late at
// start-up. The playback thread reports each failed write and goes on, a
// lost card is looked for again about once a second; the main thread's
// pass never waits for it; the eyes go on.
#include <alsa/asoundlib.h>

#include "tests/faults/FaultFixture.h"

namespace {

using namespace faults;


const int ACT_MS = 6000;
const long kAccepted = 3000;  // frames the card takes before it fails

// The card option itself, in this process: the frames before the card
// leaves are kept, then it reports DISCONNECTED and refuses every call.
TEST(VCardVanish, AcceptsItsFramesThenRefusesEveryCallWithEnodev)
{
    std::string dir = makeTempDir("vanish");
    ASSERT_FALSE(dir.empty());
    quillo_vcard_setup card;
    card.name = "qfv";
    card.pcm_file = dir + "/pcm.raw";
    card.event_log = dir + "/events.log";
    card.vanish_after = kAccepted;
    ASSERT_EQ(0, writeVCardConf(dir + "/card.conf", card));
    setenv("ALSA_CONFIG_PATH", makeVCardConfigPath({dir + "/card.conf"}).c_str(), 1);

    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(0, snd_pcm_open(&pcm, "qfv", SND_PCM_STREAM_PLAYBACK, 0));
    ASSERT_EQ(0, snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 24000, 0, 200000));
    std::vector<int16_t> frames(2048 * 2, 7);
    EXPECT_EQ(2048, snd_pcm_writei(pcm, frames.data(), 2048));
    EXPECT_EQ(kAccepted - 2048, snd_pcm_writei(pcm, frames.data(), 2048));
    EXPECT_EQ(-ENODEV, snd_pcm_writei(pcm, frames.data(), 2048));
    EXPECT_EQ(SND_PCM_STATE_DISCONNECTED, snd_pcm_state(pcm));
    EXPECT_EQ(-ENODEV, snd_pcm_prepare(pcm));
    EXPECT_GT(0, snd_pcm_pause(pcm, 1));
    EXPECT_EQ(SND_PCM_STATE_DISCONNECTED, snd_pcm_state(pcm));
    snd_pcm_close(pcm);
    snd_config_update_free_global();
    // The daemons of the later tests get their own card through the rig.
    unsetenv("ALSA_CONFIG_PATH");

    EXPECT_EQ(kAccepted * 4, fileSize(dir + "/pcm.raw"));
    EXPECT_NE(std::string::npos, readFile(dir + "/events.log").find(" vanish ")) << readFile(dir + "/events.log");
    EXPECT_TRUE(removeTree(dir));
}

class CardFault : public FaultTest {
protected:
    void startWithCard(quillo_vcard_setup card)
    {
        writeWaveDir();
        writeCard(card);
        startEyesAndSound();
    }
    bool readyStays(float value, int ms)
    {
        return !waitFor([&] { return ready() != value; }, ms);
    }
};

TEST_F(CardFault, FailingWritesAreReportedAndSoundComesBack)
{
    quillo_vcard_setup card;
    card.fail_after = kAccepted;
    startWithCard(card);

    // A scream runs into the failure: the accepted part, then errors.
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_MED)}));
    ASSERT_TRUE(waitTakenThenReady(ACT_MS)) << "ready did not come back\n" << out();
    EXPECT_NE(std::string::npos, out().find("error from writei: Input/output error\n")) << out();
    EXPECT_EQ(kAccepted, cardFrames());

    // A speech file the same way, through the streaming path.
    ASSERT_EQ(0, set({"sound_id=" + hexId(SPEECH_LONG)}));
    ASSERT_TRUE(waitTakenThenReady(ACT_MS)) << "ready did not come back\n" << out();
    EXPECT_NE(std::string::npos, out().find("error from write: Input/output error\n")) << out();

    // Gurgling repeats, failing on every round; the pass is not held up.
    size_t before = countOf(out(), "error from writei: Input/output error");
    ASSERT_EQ(0, set({"sound_id=2"}));
    expectTickHolds(1, "card failing every write of a repeating sound");
    EXPECT_GT(countOf(out(), "error from writei: Input/output error"), before + 3);
    ASSERT_EQ(0, set({"sound_id=-1"}));
    EXPECT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS));
    EXPECT_EQ(kAccepted, cardFrames());
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

// A card that goes away while the daemon runs and comes back later, as a
// USB card unplugged and plugged in again: the card's unplug file. While it
// is away the daemon answers requests without sound (sound_ready comes
// back), logs the loss once, keeps driving the eyes, and finds the card
// again by itself once it is back.
struct AwayCase {
    const char* name;
    int32_t id;  // what plays when the card goes; -1: idle
};

class CardAway : public CardFault, public ::testing::WithParamInterface<AwayCase> {
protected:
    std::string unplugFile() const { return dir + "/unplugged"; }
    void unplug() { ASSERT_TRUE(writeFile(unplugFile(), "")); }
    void plugIn() { ASSERT_EQ(0, unlink(unplugFile().c_str())); }
    // The eyes are driven whatever the card does.
    void expectEyesDriven(const char* lid)
    {
        size_t from = quilloRigEyeSize(&rig, 0);
        ASSERT_EQ(0, set({std::string("eye0.lid=") + lid}));
        EXPECT_TRUE(waitQuilloRigEye(&rig, 0, std::string("A") + lid + "R", from, ACT_MS));
    }
    // A scream asked for while the card is away: taken, nothing played,
    // sound_ready back.
    void expectAnsweredWithoutSound(int32_t id)
    {
        long frames = cardFrames();
        ASSERT_EQ(0, set({"sound_id=" + hexId(id)}));
        EXPECT_TRUE(waitTakenThenReady(ACT_MS)) << "sound_ready held at 0\n" << out();
        EXPECT_EQ(frames, cardFrames());
    }
};

TEST_P(CardAway, AwayAndBackWhileTheProcessServes)
{
    const AwayCase& c = GetParam();
    quillo_vcard_setup card;
    card.unplug_file = unplugFile();
    startWithCard(card);

    if (c.id != -1) {
        ASSERT_EQ(0, set({"sound_id=" + hexId(c.id)}));
        ASSERT_TRUE(waitFor([&] { return cardFrames() > 500; }, ACT_MS)) << out();
    }
    unplug();
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Sound device qfc lost (", 0, ACT_MS)) << err();
    EXPECT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << "sound_ready held at " << ready();
    expectTickHolds(1, c.name);
    if (c.id != GURGLING) expectAnsweredWithoutSound(c.id == SCREAM_HIGH ? SCREAM_MED : SCREAM_HIGH);
    expectEyesDriven("4");
    // Retried every second in the time away, without a line per attempt.
    usleep(2500 * 1000);
    EXPECT_EQ(1u, countOf(err(), "Sound device qfc lost (")) << err();
    EXPECT_EQ(0u, countOf(err(), "ALSA lib")) << err();
    EXPECT_EQ(0u, countOf(out() + err(), "Error initializing")) << out() << err();

    long frames = cardFrames();
    plugIn();
    int64_t back = nowUs();
    size_t at = 0;
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Sound device qfc is back", 0, ACT_MS, &at)) << out();
    int64_t reopened = nowUs();
    if (c.id != GURGLING) {
        ASSERT_EQ(0, set({"sound_id=" + hexId(SPEECH_LONG)}));
    }
    // The repeating sound starts again by itself; otherwise the sound asked
    // for once the card is back plays.
    ASSERT_TRUE(waitFor([&] { return cardFrames() > frames; }, ACT_MS)) << out();
    int64_t playing = nowUs();
    printf("[card away] %s: device back %.0f ms, sound playing %.0f ms after the card returned\n", c.name,
           (reopened - back) / 1e3, (playing - back) / 1e3);
    if (c.id != GURGLING) {
        EXPECT_TRUE(waitTakenThenReady(ACT_MS));
        EXPECT_EQ((long)kLongSpeechSamples, cardFrames() - frames);
    }
    EXPECT_EQ(1u, countOf(out(), "Sound device qfc is back")) << out();
    expectEyesDriven("5");
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

const AwayCase kAwayCases[] = {
    {"scream", SCREAM_HIGH},
    {"speech", SPEECH_LONG},
    {"gurgling", GURGLING},
    {"idle", -1},
};

INSTANTIATE_TEST_SUITE_P(Sounds, CardAway, ::testing::ValuesIn(kAwayCases),
                         [](const ::testing::TestParamInfo<AwayCase>& p) { return std::string(p.param.name); });

// A card that vanishes after its frames and stays away (the unplug file is
// made then): the process serves on without sound, sound_ready included.
TEST_F(CardFault, CardGoneForGoodLeavesTheProcessServing)
{
    quillo_vcard_setup card;
    card.vanish_after = kAccepted;
    card.unplug_file = dir + "/unplugged";
    startWithCard(card);
    for (int32_t id : {SCREAM_MED, SPEECH_LONG}) {
        ASSERT_EQ(0, set({"sound_id=" + hexId(id)}));
        EXPECT_TRUE(waitTakenThenReady(ACT_MS)) << hexId(id) << ": sound_ready held at 0\n" << out();
    }
    EXPECT_NE(std::string::npos, out().find("No such device")) << out();
    EXPECT_EQ(kAccepted, cardFrames());
    EXPECT_EQ(1u, countOf(err(), "Sound device qfc lost (")) << err();
    expectTickHolds(1, "card gone for good");
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

// A card that appears only after the daemon has started (a driver that
// probes late): the eyes are driven meanwhile, requests are answered, and
// sound comes up by itself.
TEST_F(CardFault, LateCardAtStartUpBringsSoundUp)
{
    quillo_vcard_setup card;
    card.unplug_file = dir + "/unplugged";
    ASSERT_TRUE(writeFile(card.unplug_file, ""));
    startWithCard(card);
    EXPECT_TRUE(waitQuilloRigStderr(&rig, "is not ready: no sound until it is", 0, ACT_MS)) << err();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_MED)}));
    EXPECT_TRUE(waitTakenThenReady(ACT_MS)) << "sound_ready held at 0\n" << out();
    size_t from = quilloRigEyeSize(&rig, 0);
    ASSERT_EQ(0, set({"eye0.lid=6"}));
    EXPECT_TRUE(waitQuilloRigEye(&rig, 0, "A6R", from, ACT_MS));
    usleep(2000 * 1000);
    EXPECT_EQ(0, cardFrames());

    ASSERT_EQ(0, unlink(card.unplug_file.c_str()));
    int64_t arrived = nowUs();
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Sound device qfc is up", 0, ACT_MS)) << out() << err();
    int64_t up = nowUs();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SPEECH_LONG)}));
    ASSERT_TRUE(waitFor([&] { return cardFrames() > 0; }, ACT_MS)) << out();
    int64_t playing = nowUs();
    EXPECT_TRUE(waitTakenThenReady(ACT_MS));
    EXPECT_EQ((long)kLongSpeechSamples, cardFrames());
    printf("[late card] device up %.0f ms, sound playing %.0f ms after the card arrived\n", (up - arrived) / 1e3,
           (playing - arrived) / 1e3);
    // One record for the wait and one for sound up; the first attempt's
    // own errors once, none per retry.
    EXPECT_EQ(1u, countOf(err(), "is not ready: no sound until it is")) << err();
    EXPECT_EQ(1u, countOf(out(), "Sound device qfc is up")) << out();
    EXPECT_EQ(1u, countOf(err(), "Error initializing (1) preparing the sound mixer")) << err();
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

}  // namespace
