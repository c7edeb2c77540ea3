// From a recording to a playing mannequin: a 48 kHz stereo FLAC tone is
// imported as speech for a scenario state, the built-in sounds are made with
// the same tool, and the real daemon, on the harness's virtual hardware and
// the virtual sound card, plays it at the right pitch when the control
// block asks for that state.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "WavePackTestUtil.h"
#include "tests/harness/QuilloRig.h"
#include "tools/vcard/VCardConf.h"

using namespace packtest;

namespace {

const int ACT_MS = 5000;
const char* kState =
    "trauma=Pneumothorax,consciousness=Dizzy,rate=Distress,treatment=InProcess,medic=true,location=LeftLeg";
// The ID the daemon gives kState. The check of the import report repeats it as a literal, so the
// three change together.
const char* kStateID = "0xA1211200";
const long kToneFrames = 24000;  // one second at the card's rate

// Polls every 10 ms and looks once more after the last sleep, so a condition met during that sleep
// still counts. Only the sleeps are added up: a slow done() stretches the real wait beyond ms.
bool waitFor(const std::function<bool()>& done, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

class WavePackE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (isolateQuilloShm() != 0) fprintf(stderr, "note: using the machine's /dev/shm\n");
    }
    void SetUp() override
    {
        if (!haveTool("sox")) GTEST_SKIP() << "sox makes the recording";
        removeQuilloBlock();
        dir_ = makeScratch("wavepack_e2e");
        ASSERT_FALSE(dir_.empty());
        waves_ = dir_ + "/waves";
        quillo_vcard_setup card;
        card.name = "qvc";
        card.pcm_file = dir_ + "/pcm.raw";
        card.mixer_log = dir_ + "/mixer.log";
        ASSERT_EQ(0, writeVCardConf(dir_ + "/card.conf", card));
    }
    // The processes are stopped before the block they share is unmapped and removed. This also
    // runs after a skip or an early failure, when block_ may still be null.
    void TearDown() override
    {
        stopQuilloRig(&rig_);
        stopQuilloCtlServe(&serve_);
        if (block_) unmapQuilloBlock(block_);
        removeQuilloBlock();
        removeScratch(dir_);
    }
    // Another process writes this field; volatile forces a fresh read on each poll. block_ must be
    // mapped first.
    float ready() { return ((volatile quillo_xctrl_block*)block_)->sound_ready; }
    // A frame is two 16-bit channels, 4 bytes, so one second is 96000 bytes.
    long frames() { return (long)readFile(dir_ + "/pcm.raw").size() / 4; }

    std::string dir_, waves_;
    quillo_rig rig_;
    quillo_ctl_serve serve_;
    quillo_xctrl_block* block_ = nullptr;
};

TEST_F(WavePackE2E, AnImportedFlacPlaysAsSpeechAtItsPitch)
{
    std::string flac = dir_ + "/whereDoesItHurt.flac";
    std::string breath = dir_ + "/breath.wav";
    ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -b 24 '" + flac + "' synth 1 sine 1000 vol 0.5"));
    ASSERT_TRUE(shell("sox -R -n -r 44100 -c 2 -b 16 '" + breath + "' synth 0.2 pinknoise vol 0.2"));
    for (const char* name : {"inhaling", "gurgling", "exhaling", "screamLow", "screamMed", "screamHigh"}) {
        // No configuration exists until the speech run below, so the check cannot pass yet; only a
        // refusal counts as a failure here.
        PackRun b = runPack({"builtin", name, breath, "--to", waves_});
        ASSERT_NE(QUILLO_PACK_REFUSED, b.status) << b.err;
    }
    PackRun r = runPack({"speech", "--state", kState, flac, "--to", waves_});
    ASSERT_EQ(QUILLO_PACK_OK, r.status) << r.out << r.err;
    ASSERT_NE(std::string::npos, r.out.find(std::string("0xA1211200  trauma Pneumothorax"))) << r.out;

    ASSERT_EQ(0, startQuilloCtlServe(&serve_));
    // sound_id=-1 asks for no sound, so the daemon starts idle and the later change of ID is what
    // starts the speech.
    ASSERT_EQ(0, runQuilloCtl({"set", "active=1", "sound_id=-1", "sound_on=1", "sound_volume=80"}));
    block_ = mapQuilloBlock();
    ASSERT_NE(nullptr, block_);
    quillo_rig_options o;
    o.args = {"-snd", "-sndDqvc", "-mixDHeadphone", "-wavP" + waves_};
    o.env = {"ALSA_CONFIG_PATH=" + makeVCardConfigPath({dir_ + "/card.conf"})};
    ASSERT_EQ(0, startQuilloRig(&rig_, o)) << rig_.error;
    ASSERT_TRUE(waitQuilloRigStdout(&rig_, "Attaching share memory structure", 0, ACT_MS)) << quilloRigStdout(&rig_);
    // The ID is set only once the daemon reports its sounds ready.
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS));

    ASSERT_EQ(0, runQuilloCtl({"set", std::string("sound_id=") + kStateID}));
    // The newline closes the match, so a longer file name cannot satisfy it.
    ASSERT_TRUE(waitQuilloRigStdout(&rig_, "Play Sound " + waves_ + "/whereDoesItHurt.wav\n", 0, ACT_MS))
        << quilloRigStdout(&rig_);
    ASSERT_TRUE(waitFor([&] { return frames() >= kToneFrames; }, ACT_MS)) << frames();

    // The card's left channel carries the sound (the right one is silent).
    std::string raw = readFile(dir_ + "/pcm.raw");
    std::vector<int16_t> left, right;
    // The daemon may still be writing, so an incomplete frame at the end is left out.
    for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
        int16_t l, r2;
        memcpy(&l, &raw[i], 2);
        memcpy(&r2, &raw[i + 2], 2);
        left.push_back(l);
        right.push_back(r2);
    }
    ASSERT_GE((long)left.size(), kToneFrames);
    EXPECT_EQ(0, peakOf(right));
    double hz = toneFrequency(left, 24000, 2400, (size_t)kToneFrames - 2400);
    // Samples played at 24000 Hz without conversion from 48000 would sound at 500 Hz.
    EXPECT_NEAR(1000.0, hz, 1.0) << "played at 24000 Hz, the tone must stay at 1 kHz";
    // Half of full scale is 16384, about -6 dBFS. Both source channels are equal, so mixing them
    // to mono keeps the level, and the volume of 80 is not expected to scale the samples.
    // Measuring starts 0.1 s in, past the onset.
    EXPECT_NEAR(dbfs(16384), dbfs(peakOf(left, 2400, (size_t)kToneFrames - 2400)), 0.5);
}

}  // namespace
