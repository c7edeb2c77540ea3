// A sound card that fails: writes that fail with EIO after some frames, and
// a card that disappears in the middle of a sound (every later call fails
// with ENODEV). The playback thread reports each failed write and goes on;
// the main thread's pass never waits for it; the eyes go on.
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

struct VanishCase {
    const char* name;
    int32_t id;
    float ready_after;  // what the control process sees once the card is gone
};

class CardVanish : public CardFault, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(CardVanish, CardGoneMidSoundLeavesTheProcessServing)
{
    const VanishCase& c = GetParam();
    quillo_vcard_setup card;
    card.vanish_after = kAccepted;
    startWithCard(card);

    ASSERT_EQ(0, set({"sound_id=" + hexId(c.id)}));
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "No such device", 0, ACT_MS)) << out();
    EXPECT_TRUE(readFile(dir + "/events.log").find(" vanish ") != std::string::npos);
    expectTickHolds(1, c.name);
    EXPECT_EQ(kAccepted, cardFrames());
    // A card that never comes back is never found prepared again.
    EXPECT_TRUE(readyStays(c.ready_after, 1500)) << "sound_ready " << ready();
    printf("[vanish] %s: sound_ready %.1f after the card left\n", c.name, (double)ready());

    // The eyes go on being driven.
    size_t from = quilloRigEyeSize(&rig, 0);
    ASSERT_EQ(0, set({"eye0.lid=4"}));
    EXPECT_TRUE(waitQuilloRigEye(&rig, 0, "A4R", from, ACT_MS));
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

const VanishCase kVanishCases[] = {
    {"scream", SCREAM_MED, 0.0f},
    {"speech", SPEECH_LONG, 0.0f},
    {"gurgling", GURGLING, 1.0f},
};

INSTANTIATE_TEST_SUITE_P(Sounds, CardVanish, ::testing::ValuesIn(kVanishCases),
                         [](const ::testing::TestParamInfo<VanishCase>& p) { return std::string(p.param.name); });

}  // namespace
