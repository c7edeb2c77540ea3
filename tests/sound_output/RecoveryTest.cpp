// The playback thread when the card misbehaves, against virtual cards of its
// own: a request handed over just as a repeating sound is replayed, a
// stream suspended in the middle of a sound, a card unplugged and plugged in
// again (during each kind of sound and while idle), and a card that is not
// there yet at start-up.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "SoundTestUtil.h"
#include "eyesound/sound/QuilloPlayback.h"
#include "eyesound/sound/QuilloSoundBuffer.h"
#include "eyesound/sound/QuilloSoundDevice.h"
#include "eyesound/sound/QuilloWaveRepository.h"
#include "tools/vcard/VCardConf.h"

namespace {

const int32_t kGurgle = 2;
const int32_t kExhale = 3;
const int32_t kScream = 0x10000002;
const int32_t kSpeech = 0x20000001;
const long kSuspendAfter = 3000;

std::string gDir;

struct Card {
    std::string name, pcm, mixer, events, unplug;
};
Card gPlug;     // unplugged while gPlug.unplug exists
Card gSuspend;  // suspended after kSuspendAfter frames, once per open
Card gWedged;   // after kSuspendAfter frames writes and prepares fail, per open

Card makeCard(const char* name, long suspendAfter, std::vector<std::string>* confs, long wedgeAfter = -1)
{
    Card c;
    c.name = name;
    c.pcm = gDir + "/" + name + ".raw";
    c.mixer = gDir + "/" + name + ".mixer";
    c.events = gDir + "/" + name + ".events";
    c.unplug = gDir + "/" + name + ".unplugged";
    quillo_vcard_setup setup;
    setup.name = name;
    setup.pcm_file = c.pcm;
    setup.mixer_log = c.mixer;
    setup.event_log = c.events;
    setup.unplug_file = c.unplug;
    setup.suspend_after = suspendAfter;
    setup.prepare_fails_after = wedgeAfter;
    std::string conf = gDir + "/" + name + ".conf";
    EXPECT_EQ(0, writeVCardConf(conf, setup));
    confs->push_back(conf);
    return c;
}

class RecoveryEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quillo_recovery_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        gDir = tmpl;
        std::vector<std::string> confs;
        gPlug = makeCard("qrc", -1, &confs);
        gSuspend = makeCard("qrs", kSuspendAfter, &confs);
        gWedged = makeCard("qrw", -1, &confs, kSuspendAfter);
        setenv("ALSA_CONFIG_PATH", makeVCardConfigPath(confs).c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + gDir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
};
::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new RecoveryEnv);

std::vector<int16_t> soundOf(int32_t id)
{
    switch (id) {
    case kGurgle: return sndtest::makeSamples(5000, 2);
    case kExhale: return sndtest::makeSamples(3000, 3);
    default: return sndtest::makeSamples(24000, 4);  // 1 s
    }
}

void touch(const std::string& path)
{
    std::ofstream(path).put('\n');
}

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The last value the card's mixer was set to.
long lastMixerValue(const Card& card)
{
    std::string t = sndtest::readFile(card.mixer);
    size_t end = t.find_last_not_of('\n');
    if (end == std::string::npos) return -1;
    size_t st = t.find_last_of('\n', end);
    return atol(t.c_str() + (st == std::string::npos ? 0 : st + 1));
}

class Recovery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, initQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer));
        for (int32_t id : {kGurgle, kExhale, kScream}) {
            std::string path = gDir + "/buffered" + std::to_string(id) + ".wav";
            ASSERT_TRUE(sndtest::writeWav(path, soundOf(id)));
            testing::internal::CaptureStdout();
            int rc = addQuilloSoundWaveToBuffer(&quillo_hwsnd_wavebuffer, id, path.c_str());
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(0, rc);
        }
        ASSERT_TRUE(sndtest::writeWav(speechPath(), soundOf(kSpeech)));
    }
    static void TearDownTestSuite() { destroyQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer); }
    static std::string speechPath() { return gDir + "/speech.wav"; }

    // Opens `card` as start-up does and starts the thread on it.
    void start(const Card& card)
    {
        card_ = &card;
        unlink(card.unplug.c_str());
        snprintf(quillo_hwsnd_default_devname, 256, "%s", card.name.c_str());
        snprintf(quillo_hwsnd_default_mixername, 256, "%s", card.name.c_str());
        snprintf(quillo_hwsnd_default_mixer_elementname, 256, "Headphone");
        memset(&s_, 0, sizeof s_);
        ASSERT_EQ(0, openSoundDevice(&s_));
        ASSERT_EQ(0, setSoundDeviceParameters(&s_, nullptr));
        s_.mono_buffer = (unsigned char*)calloc(s_.period_frames, 2);
        s_.stereo_buffer = (unsigned char*)calloc(s_.period_frames, 4);
        s_.ready = 1;
        s_.device_state = QUILLO_SND_DEVICE_UP;
        from_ = sndtest::fileSize(card.pcm);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_EQ(0, pthread_create(&thread_, nullptr, playMonoSoundWave, &s_));
        running_ = true;
    }
    void TearDown() override
    {
        stopThread();
        quillo_hwsnd_probe = nullptr;
        if (card_) unlink(card_->unplug.c_str());
        closeSoundDevice(&s_);
        free(s_.mono_buffer);
        free(s_.stereo_buffer);
        s_.mono_buffer = nullptr;
        s_.stereo_buffer = nullptr;
    }
    // Ends the thread; everything printed since start, stdout then stderr.
    std::string stopThread()
    {
        if (!running_) return out_;
        quitSoundPlayback(&s_);
        pthread_join(thread_, nullptr);
        running_ = false;
        out_ = testing::internal::GetCapturedStdout();
        out_ += testing::internal::GetCapturedStderr();
        return out_;
    }
    long frames() { return (sndtest::fileSize(card_->pcm) - from_) / 4; }
    void request(int32_t id, const char* name, float volume)
    {
        wantSoundVolume(&s_, volume);
        ASSERT_EQ(0, prepareSoundWave(&s_, id, name));
    }
    void requestById(int32_t id, float volume)
    {
        std::string name = id == kSpeech ? speechPath() : "Buffered Sound " + std::to_string(id);
        request(id, name.c_str(), volume);
    }
    bool readyWithin(int ms)
    {
        return sndtest::waitFor([&] { return loadSndReady(&s_) == 1; }, ms);
    }
    bool deviceStateWithin(int32_t state, int ms)
    {
        return sndtest::waitFor([&] { return loadSndDeviceState(&s_) == state; }, ms);
    }

    quillo_hwsnd_state s_;
    const Card* card_ = nullptr;
    pthread_t thread_;
    bool running_ = false;
    long from_ = 0;
    std::string out_;
};

// ---- a request handed over as a repeating sound is replayed ---------------

std::atomic<quillo_hwsnd_state*> gHeld{nullptr};
std::atomic<int> gRepeats{0};
void handOverScreamAtTheRepeat(quillo_hwsnd_state* s, int point)
{
    if (point != QUILLO_PROBE_REPEAT || ++gRepeats != 1) return;
    // Legal here: ready is 1 while gurgling repeats.
    prepareSoundWave(s, kScream, "Buffered Sound 10000002");
    gHeld = s;
}

TEST_F(Recovery, RequestArrivingAtTheRepeatIsTakenAsItself)
{
    start(gPlug);
    gRepeats = 0;
    gHeld = nullptr;
    quillo_hwsnd_probe = handOverScreamAtTheRepeat;
    request(kGurgle, "Buffered Sound 2", 50.0f);
    ASSERT_TRUE(sndtest::waitFor([&] { return gHeld != nullptr; }, 3000));
    // Taken as a scream: busy once, then ready again, and not played again.
    ASSERT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 0; }, 2000));
    ASSERT_TRUE(readyWithin(4000)) << "ready held at 0";
    long after = frames();
    sndtest::waitFor([] { return false; }, 600);
    EXPECT_EQ(after, frames()) << "something repeats after the scream";
    std::string out = stopThread();
    EXPECT_EQ(1u, countOf(out, "Play Sound Buffered Sound 10000002\n")) << out;
    EXPECT_EQ(1u, countOf(out, "HEY! Done Play  0 Sound 10000002 ready 0\n")) << out;
    EXPECT_EQ(127, lastMixerValue(gPlug));  // the scream's own volume, not 60 % of it
    // The gurgle replayed whole before the scream: two gurgles, then it.
    std::vector<int16_t> got;
    std::string raw = sndtest::readFile(gPlug.pcm).substr((size_t)from_);
    got.resize(raw.size() / 2);
    memcpy(got.data(), raw.data(), got.size() * 2);
    std::vector<int16_t> scream = sndtest::stereoOf(soundOf(kScream));
    ASSERT_GE(got.size(), scream.size());
    EXPECT_TRUE(std::equal(scream.begin(), scream.end(), got.end() - (long)scream.size()));
}

// ---- a stream suspended in the middle of a sound -------------------------

TEST_F(Recovery, SuspendedStreamIsPreparedAndReadyComesBack)
{
    for (int32_t id : {kScream, kSpeech}) {
        start(gSuspend);
        requestById(id, 100.0f);
        ASSERT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 0; }, 2000));
        EXPECT_TRUE(readyWithin(5000)) << std::hex << id << ": ready held at 0";
        // The card is usable again: the next sound reaches it whole.
        long before = frames();
        requestById(kScream, 100.0f);
        ASSERT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 0; }, 2000));
        EXPECT_TRUE(readyWithin(5000));
        EXPECT_EQ((long)soundOf(kScream).size(), frames() - before) << std::hex << id;
        std::string out = stopThread();
        EXPECT_NE(std::string::npos, sndtest::readFile(gSuspend.events).find(" suspend ")) << std::hex << id;
        EXPECT_NE(std::string::npos, out.find("Streams pipe error")) << out;
        EXPECT_EQ(std::string::npos, out.find(" lost ")) << out;
        EXPECT_EQ(QUILLO_SND_DEVICE_UP, loadSndDeviceState(&s_));
        TearDown();
    }
}

// ---- a card that can no longer be prepared --------------------------------

TEST_F(Recovery, CardThatRefusesPrepareIsReopened)
{
    start(gWedged);
    requestById(kScream, 50.0f);
    ASSERT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 0; }, 2000));
    // Run dry, then refused three times in a row: closed and waited for.
    EXPECT_TRUE(readyWithin(4000)) << "ready held at 0";
    EXPECT_TRUE(deviceStateWithin(QUILLO_SND_DEVICE_WAITING, 2000));
    // A fresh open of this card works again until its frames are used up.
    EXPECT_TRUE(deviceStateWithin(QUILLO_SND_DEVICE_UP, 3000));
    std::string out = stopThread();
    EXPECT_EQ(1u, countOf(out, "Sound device qrw lost (Input/output error)")) << out;
    EXPECT_EQ(1u, countOf(out, "Sound device qrw is back")) << out;
    EXPECT_LE(3u, countOf(sndtest::readFile(gWedged.events), " prepare\n")) << sndtest::readFile(gWedged.events);
}

// ---- a card unplugged and plugged in again --------------------------------

struct UnplugCase {
    const char* name;
    int32_t id;  // -1: idle
};

class CardAwayAndBack : public Recovery, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(CardAwayAndBack, RequestsAnsweredWhileAwaySoundBackAfter)
{
    const UnplugCase& c = GetParam();
    start(gPlug);
    if (c.id != -1) {
        requestById(c.id, 50.0f);
        ASSERT_TRUE(sndtest::waitFor([&] { return frames() > 1000; }, 3000));
    }
    touch(gPlug.unplug);
    long long away = sndtest::nowUs();
    ASSERT_TRUE(deviceStateWithin(QUILLO_SND_DEVICE_WAITING, 2000)) << c.name;
    // Nothing waits for ever: ready is back as after any sound.
    EXPECT_TRUE(readyWithin(2000)) << c.name << ": ready held at 0";
    if (c.id != kGurgle) {
        // A request while the card is away: taken, nothing played, ready back.
        long before = frames();
        requestById(kScream, 50.0f);
        ASSERT_TRUE(sndtest::waitFor([&] { return isSoundRequestPending(&s_) == 0; }, 2000));
        EXPECT_TRUE(readyWithin(2000));
        EXPECT_EQ(before, frames());
    }
    // Several retries fall in the time away.
    sndtest::waitFor([] { return false; }, 2500);
    EXPECT_EQ(QUILLO_SND_DEVICE_WAITING, loadSndDeviceState(&s_));
    wantSoundVolume(&s_, 40.0f);  // the control process changed it meanwhile
    publishSoundWish(&s_);

    long atReturn = frames();
    unlink(gPlug.unplug.c_str());
    long long back = sndtest::nowUs();
    ASSERT_TRUE(deviceStateWithin(QUILLO_SND_DEVICE_UP, 3000)) << c.name;
    long long up = sndtest::nowUs();
    long long playing = 0;
    if (c.id == kGurgle) {
        // The repeating sound starts again by itself, at 60 % of 40.
        ASSERT_TRUE(sndtest::waitFor([&] { return frames() > atReturn; }, 2000));
        playing = sndtest::nowUs();
        EXPECT_TRUE(sndtest::waitFor([&] { return lastMixerValue(gPlug) == 61; }, 2000));
    } else {
        EXPECT_EQ(102, lastMixerValue(gPlug));  // 40 % re-applied at once
        requestById(kScream, 40.0f);
        ASSERT_TRUE(sndtest::waitFor([&] { return frames() > atReturn; }, 2000));
        playing = sndtest::nowUs();
        ASSERT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 0; }, 1000));
        EXPECT_TRUE(readyWithin(4000));
        EXPECT_EQ((long)soundOf(kScream).size(), frames() - atReturn);
    }
    std::string out = stopThread();
    printf("[recovery] %s: away %.2f s; device back %.0f ms and sound again %.0f ms after the card returned\n",
           c.name, (back - away) / 1e6, (up - back) / 1e3, (playing - back) / 1e3);
    EXPECT_EQ(1u, countOf(out, "Sound device qrc lost (")) << out;
    EXPECT_EQ(1u, countOf(out, "Sound device qrc is back")) << out;
    // No line per failed attempt.
    EXPECT_EQ(std::string::npos, out.find("ALSA lib")) << out;
    EXPECT_EQ(std::string::npos, out.find("Error initializing")) << out;
}

const UnplugCase kUnplugCases[] = {
    {"scream", kScream},
    {"speech", kSpeech},
    {"gurgling", kGurgle},
    {"idle", -1},
};
INSTANTIATE_TEST_SUITE_P(Sounds, CardAwayAndBack, ::testing::ValuesIn(kUnplugCases),
                         [](const ::testing::TestParamInfo<UnplugCase>& p) { return std::string(p.param.name); });

// ---- start-up before the card is there ------------------------------------

class LateCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&s_, 0, sizeof s_);
        savedXr_ = quillo_hwsnd_xr_devpath;
        quillo_hwsnd_xr_devpath = "/nonexistent/quillo-xr";  // nothing to unmute here
        snprintf(quillo_hwsnd_default_devname, 256, "%s", gPlug.name.c_str());
        snprintf(quillo_hwsnd_default_mixername, 256, "%s", gPlug.name.c_str());
        snprintf(quillo_hwsnd_default_mixer_elementname, 256, "Headphone");
        from_ = sndtest::fileSize(gPlug.pcm);
    }
    void TearDown() override
    {
        if (started_) {
            quitSoundPlayback(&s_);
            pthread_join((pthread_t)s_.play_thread, nullptr);
        }
        unlink(gPlug.unplug.c_str());
        closeSoundDevice(&s_);
        free(s_.mono_buffer);
        free(s_.stereo_buffer);
        // Start-up found no wave folder here; what its repository step
        // left is released (a failed built-in load keeps both indexes).
        releaseQuilloSoundWaveRepository();
        quillo_hwsnd_xr_devpath = savedXr_;
        snprintf(quillo_hwsnd_default_mixer_elementname, 256, "Headphone");
    }
    // Start-up as the driver runs it; what it printed, stdout then stderr.
    std::string startUp(int* rc)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        *rc = startQuilloSoundOutput(&s_);
        started_ = true;
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
    quillo_hwsnd_state s_;
    const char* savedXr_ = nullptr;
    bool started_ = false;
    long from_ = 0;
};

TEST_F(LateCard, SoundComesUpWhenTheCardArrives)
{
    touch(gPlug.unplug);
    int rc = 0;
    std::string out = startUp(&rc);
    EXPECT_EQ(0, rc) << "sound switched off for the run\n" << out;
    EXPECT_EQ(QUILLO_SND_DEVICE_WAITING, loadSndDeviceState(&s_));
    EXPECT_EQ(1, loadSndReady(&s_));
    EXPECT_EQ(1u, countOf(out, "is not ready: no sound until it is, trying every second")) << out;
    EXPECT_EQ(nullptr, s_.pcm);

    // Requests are answered meanwhile.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    wantSoundVolume(&s_, 100.0f);
    ASSERT_EQ(0, prepareSoundWave(&s_, kSpeech, "/nonexistent.wav"));
    EXPECT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 0; }, 2000));
    EXPECT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 1; }, 2000));
    sndtest::waitFor([] { return false; }, 2000);  // retries, none of them logged

    unlink(gPlug.unplug.c_str());
    long long back = sndtest::nowUs();
    EXPECT_TRUE(sndtest::waitFor([&] { return loadSndDeviceState(&s_) == QUILLO_SND_DEVICE_UP; }, 3000));
    long long up = sndtest::nowUs();
    // As start-up would have: buffers from the granted period, volume set.
    EXPECT_GT(s_.period_frames, 0u);
    EXPECT_NE(nullptr, s_.mono_buffer);
    EXPECT_EQ(255, lastMixerValue(gPlug));
    std::vector<int16_t> speech = sndtest::makeSamples(s_.period_frames * 3 + 100, 11);
    std::string path = gDir + "/late.wav";
    ASSERT_TRUE(sndtest::writeWav(path, speech));
    ASSERT_EQ(0, prepareSoundWave(&s_, kSpeech, path.c_str()));
    EXPECT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 0; }, 2000));
    EXPECT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 1; }, 5000));
    long long played = sndtest::nowUs();
    std::string later = testing::internal::GetCapturedStdout();
    later += testing::internal::GetCapturedStderr();
    EXPECT_EQ((long)speech.size(), (sndtest::fileSize(gPlug.pcm) - from_) / 4);
    EXPECT_EQ(1u, countOf(later, "Sound device qrc is up (mixer qrc")) << later;
    EXPECT_EQ(std::string::npos, later.find("Error")) << later;
    EXPECT_EQ(std::string::npos, later.find("ALSA lib")) << later;
    printf("[recovery] late card: up %.0f ms, speech played %.0f ms after the card arrived\n", (up - back) / 1e3,
           (played - back) / 1e3);
}

TEST_F(LateCard, MissingMixerElementIsNamedOnce)
{
    snprintf(quillo_hwsnd_default_mixer_elementname, 256, "Master");
    int rc = 0;
    std::string out = startUp(&rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1u, countOf(out, "Error initializing (2) preparing the sound mixer")) << out;
    EXPECT_EQ(1u, countOf(out, "Mixer elements on qrc: Headphone")) << out;
    EXPECT_EQ(QUILLO_SND_DEVICE_WAITING, loadSndDeviceState(&s_));
    // Retried every second, quietly, and never up with the wrong element.
    size_t opens = countOf(sndtest::readFile(gPlug.events), " open ");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sndtest::waitFor([] { return false; }, 2500);
    std::string later = testing::internal::GetCapturedStdout();
    later += testing::internal::GetCapturedStderr();
    EXPECT_EQ("", later);
    EXPECT_EQ(QUILLO_SND_DEVICE_WAITING, loadSndDeviceState(&s_));
    EXPECT_LE(opens + 2, countOf(sndtest::readFile(gPlug.events), " open ")) << "no retries seen";
}

}  // namespace
