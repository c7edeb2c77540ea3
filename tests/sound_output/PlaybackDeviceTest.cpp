// The playback thread against the virtual card: what the card received,
// when ready changes, how pause, resume and stop act.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "SoundTestUtil.h"
#include "VCardEnv.h"
#include "eyesound/sound/QuilloPlayback.h"
#include "eyesound/sound/QuilloSoundBuffer.h"
#include "eyesound/sound/QuilloSoundDevice.h"

namespace {

using sndtest::VCardEnv;

const int32_t kInhale = 1;
const int32_t kGurgle = 2;
const int32_t kExhale = 3;
const int32_t kScream = 0x10000002;

std::vector<int16_t> soundOf(int32_t id)
{
    switch (id) {
    case kInhale: return sndtest::makeSamples(24000, 1);  // 1 s
    case kGurgle: return sndtest::makeSamples(5000, 2);
    case kExhale: return sndtest::makeSamples(3000, 3);
    default: return sndtest::makeSamples(6000, 4);
    }
}

class Playback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, initQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer));
        for (int32_t id : {kInhale, kGurgle, kExhale, kScream}) {
            std::string path = VCardEnv::sDir + "/buffered" + std::to_string(id) + ".wav";
            ASSERT_TRUE(sndtest::writeWav(path, soundOf(id)));
            testing::internal::CaptureStdout();
            int rc = addQuilloSoundWaveToBuffer(&quillo_hwsnd_wavebuffer, id, path.c_str());
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(0, rc);
        }
    }
    static void TearDownTestSuite() { destroyQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer); }

    void SetUp() override
    {
        snprintf(quillo_hwsnd_default_devname, 256, "qvc");
        snprintf(quillo_hwsnd_default_mixername, 256, "qvc");
        snprintf(quillo_hwsnd_default_mixer_elementname, 256, "Headphone");
        memset(&s_, 0, sizeof s_);
        ASSERT_EQ(0, openSoundDevice(&s_));
        ASSERT_EQ(0, setSoundDeviceParameters(&s_, nullptr));
        s_.mono_buffer = (unsigned char*)calloc(s_.period_frames, 2);
        s_.stereo_buffer = (unsigned char*)calloc(s_.period_frames, 4);
        s_.ready = 1;
        start_ = sndtest::fileSize(VCardEnv::sCard.pcm);
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, pthread_create(&thread_, nullptr, playMonoSoundWave, &s_));
        running_ = true;
    }
    void TearDown() override
    {
        stopThread();
        closeSoundDevice(&s_);
        free(s_.mono_buffer);
        free(s_.stereo_buffer);
    }
    // Ends the thread and returns everything printed since SetUp.
    std::string stopThread()
    {
        if (!running_) return out_;
        quitSoundPlayback(&s_);
        pthread_join(thread_, nullptr);
        running_ = false;
        out_ = testing::internal::GetCapturedStdout();
        return out_;
    }
    // Frames the card received since SetUp, as interleaved samples.
    std::vector<int16_t> received()
    {
        std::string raw = sndtest::readFile(VCardEnv::sCard.pcm).substr((size_t)start_);
        std::vector<int16_t> v(raw.size() / 2);
        memcpy(v.data(), raw.data(), v.size() * 2);
        return v;
    }
    long framesReceived() { return (sndtest::fileSize(VCardEnv::sCard.pcm) - start_) / 4; }
    long mixer()
    {
        std::string t = sndtest::readFile(VCardEnv::sCard.mixer);
        size_t end = t.find_last_not_of('\n');
        size_t st = t.find_last_of('\n', end);
        return atol(t.c_str() + (st == std::string::npos ? 0 : st + 1));
    }
    void request(int32_t id, const char* name, float volume)
    {
        wantSoundVolume(&s_, volume);
        ASSERT_EQ(0, prepareSoundWave(&s_, id, name));
    }

    quillo_hwsnd_state s_;
    pthread_t thread_;
    bool running_ = false;
    long start_ = 0;
    std::string out_;
};

TEST_F(Playback, RespiratorySoundAtSixtyPercentStaysReady)
{
    request(kExhale, "Buffered Sound 3", 50.0f);
    int8_t lowest = 1;
    long want = (long)soundOf(kExhale).size();
    ASSERT_TRUE(sndtest::waitFor([&] {
        if (loadSndReady(&s_) < lowest) lowest = loadSndReady(&s_);
        return framesReceived() >= want;
    }, 5000));
    sndtest::waitFor([] { return false; }, 200);
    std::string out = stopThread();
    EXPECT_EQ(1, lowest);
    EXPECT_EQ(76, mixer());
    EXPECT_EQ(sndtest::stereoOf(soundOf(kExhale)), received());
    EXPECT_NE(std::string::npos, out.find("Play Sound Buffered Sound 3\n")) << out;
    EXPECT_NE(std::string::npos, out.find("HEY! Done Play  1 Sound 3 ready 1\n\n")) << out;
}

TEST_F(Playback, ScreamKeepsTheThreadBusyUntilTheCardSettled)
{
    request(kScream, "Buffered Sound 10000002", 50.0f);
    ASSERT_TRUE(sndtest::waitFor([&] { return isSoundRequestPending(&s_) == 0; }, 2000));
    long long taken = sndtest::nowUs();
    ASSERT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 0; }, 100));
    // A new sound is refused while it plays; a stop is taken as a wish
    // and does not cut it.
    EXPECT_EQ(-1, prepareSoundWave(&s_, kInhale, "Buffered Sound 1"));
    EXPECT_EQ(0, stopSoundWave(&s_));
    long long dry = 0;
    ASSERT_TRUE(sndtest::waitFor([&] {
        if (!dry && sndtest::readFile(VCardEnv::sCard.events).find(" xrun ") != std::string::npos)
            dry = sndtest::nowUs();
        return loadSndReady(&s_) == 1;
    }, 5000));
    long long readyAt = sndtest::nowUs();
    std::string out = stopThread();
    EXPECT_GE(readyAt - taken, 360000 - 70000);  // take seen up to one poll late
    EXPECT_GT(dry, 0);
    EXPECT_GE(readyAt, dry);
    EXPECT_EQ(127, mixer());
    EXPECT_EQ(sndtest::stereoOf(soundOf(kScream)), received());
    EXPECT_NE(std::string::npos, out.find("HEY! Done Play  0 Sound 10000002 ready 0\n\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("Play Sound Buffered Sound 1\n")) << out;
}

TEST_F(Playback, SpeechFileReachesTheCardFrameForFrame)
{
    // Ten whole periods and a partial one.
    std::vector<int16_t> speech = sndtest::makeSamples(s_.period_frames * 10 + 555, 9);
    std::string path = VCardEnv::sDir + "/speech.wav";
    ASSERT_TRUE(sndtest::writeWav(path, speech));
    request(0x20000001, path.c_str(), 100.0f);
    ASSERT_TRUE(sndtest::waitFor([&] { return isSoundRequestPending(&s_) == 0; }, 2000));
    ASSERT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 1; }, 10000));
    std::string out = stopThread();
    EXPECT_EQ(255, mixer());
    EXPECT_EQ(sndtest::stereoOf(speech), received());
    EXPECT_EQ(std::string::npos, out.find("short write")) << out;
    EXPECT_EQ(std::string::npos, out.find("underrun")) << out;
    EXPECT_NE(std::string::npos, out.find("HEY! Done Play  0 Sound 20000001 ready 0\n\n")) << out;
}

TEST_F(Playback, MissingSpeechFilePlaysNothingAndComesBack)
{
    request(0x20000002, "", 100.0f);
    ASSERT_TRUE(sndtest::waitFor([&] { return isSoundRequestPending(&s_) == 0; }, 2000));
    ASSERT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 1; }, 3000));
    stopThread();
    EXPECT_EQ(0, framesReceived());
}

TEST_F(Playback, GurglingRepeatsPausesAndRestartsFromItsFirstFrame)
{
    const long period = (long)s_.period_frames;
    const long len = (long)soundOf(kGurgle).size();
    request(kGurgle, "Buffered Sound 2", 80.0f);
    ASSERT_TRUE(sndtest::waitFor([&] { return framesReceived() >= 2 * len + 100; }, 5000));
    EXPECT_EQ(122, mixer());  // 48 % of 0..255
    // ready stays 1, yet breathing is playing, between its rounds too.
    for (int i = 0; i < 10; ++i) {
        EXPECT_STREQ("playing", describeQuilloSound(&s_)) << i;
        sndtest::waitFor([] { return false; }, 23);
    }

    long atPause = framesReceived();
    ASSERT_EQ(0, pauseSoundWave(&s_, nullptr));
    sndtest::waitFor([] { return false; }, 400);
    long held = framesReceived();
    EXPECT_LE(held - atPause, 2 * period);
    sndtest::waitFor([] { return false; }, 400);
    EXPECT_EQ(held, framesReceived());  // held while paused
    EXPECT_STREQ("idle", describeQuilloSound(&s_));

    ASSERT_EQ(0, resumeSoundWave(&s_, nullptr));
    ASSERT_TRUE(sndtest::waitFor([&] { return framesReceived() >= held + 200; }, 3000));
    std::vector<int16_t> got = received();
    std::vector<int16_t> first = sndtest::stereoOf(soundOf(kGurgle));
    ASSERT_GE(got.size(), (size_t)(held + 200) * 2);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 400, got.begin() + held * 2));
    // Whole repeats before the pause are the sound itself.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin() + len * 2));
    EXPECT_EQ(1, loadSndReady(&s_));
}

// The moment the thread takes a scream, sound_ready as a pass would report
// it must already be 0: a 1 there lets the control process write its next
// request, which then meets a busy thread and is dropped.
std::atomic<int> gReadinessAtTake{-2};
void readinessAtTake(quillo_hwsnd_state* s, int point)
{
    // What sound_ready says of the thread (the card itself is left out:
    // this fixture opens it by hand): a request pending, or the thread's own.
    if (point == QUILLO_PROBE_TAKEN) gReadinessAtTake = isSoundRequestPending(s) ? 0 : (int)loadSndReady(s);
}

TEST_F(Playback, ScreamTakenIsBusyFromTheMomentItIsTaken)
{
    gReadinessAtTake = -2;
    quillo_hwsnd_probe = readinessAtTake;
    request(kScream, "Buffered Sound 10000002", 50.0f);
    ASSERT_TRUE(sndtest::waitFor([] { return gReadinessAtTake != -2; }, 5000));
    quillo_hwsnd_probe = nullptr;
    EXPECT_EQ(0, gReadinessAtTake.load());
    EXPECT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 1; }, 5000));
}

// Sound switched off just as a play of gurgling has written its last
// frame: what it left queued in the card is dropped, not played out (on a
// card with a long buffer, seconds of breathing while sound is off).
std::atomic<int> gPlays{0};
std::atomic<long> gEventsAtPause{-1};
void pauseAfterSecondPlay(quillo_hwsnd_state* s, int point)
{
    if (point != QUILLO_PROBE_PLAYED || ++gPlays != 2) return;
    gEventsAtPause = sndtest::fileSize(VCardEnv::sCard.events);
    pauseSoundWave(s, nullptr);
}

TEST_F(Playback, GurglingPausedBetweenTwoPlaysLeavesNothingQueued)
{
    gPlays = 0;
    gEventsAtPause = -1;
    quillo_hwsnd_probe = pauseAfterSecondPlay;
    request(kGurgle, "Buffered Sound 2", 80.0f);
    ASSERT_TRUE(sndtest::waitFor([] { return gEventsAtPause >= 0; }, 5000));
    ASSERT_TRUE(sndtest::waitFor([&] { return strcmp(describeQuilloSound(&s_), "idle") == 0; }, 5000));
    quillo_hwsnd_probe = nullptr;
    // The card's events since the pause: the stream stopped with frames
    // still queued, before it could run dry, and nothing written since.
    std::string events = sndtest::readFile(VCardEnv::sCard.events).substr((size_t)gEventsAtPause);
    size_t stop = events.find(" stop ");
    ASSERT_NE(std::string::npos, stop) << events;
    EXPECT_EQ(std::string::npos, events.substr(0, stop).find(" xrun")) << events;
    EXPECT_GT(atol(events.c_str() + events.find(' ', stop + 6)), 0) << events;
    EXPECT_EQ(std::string::npos, events.find(" write ")) << events;
    EXPECT_EQ(2, gPlays.load());
}

TEST_F(Playback, NewRequestCutsInhalingWithinAPeriod)
{
    const long period = (long)s_.period_frames;
    request(kInhale, "Buffered Sound 1", 50.0f);
    ASSERT_TRUE(sndtest::waitFor([&] { return framesReceived() >= period; }, 3000));
    long atRequest = framesReceived();
    request(kExhale, "Buffered Sound 3", 50.0f);
    const long exhale = (long)soundOf(kExhale).size();
    ASSERT_TRUE(sndtest::waitFor([&] {
        return isSoundRequestPending(&s_) == 0 && framesReceived() >= atRequest + exhale;
    }, 5000));
    sndtest::waitFor([] { return false; }, 300);
    std::string out = stopThread();
    std::vector<int16_t> got = received();
    long inhaled = (long)got.size() / 2 - exhale;
    EXPECT_LT(inhaled, (long)soundOf(kInhale).size());
    EXPECT_LE(inhaled - atRequest, 2 * period);
    std::vector<int16_t> tail(got.end() - exhale * 2, got.end());
    EXPECT_EQ(sndtest::stereoOf(soundOf(kExhale)), tail);
    EXPECT_NE(std::string::npos, out.find("HEY! Done Play  0 Sound 1 ready 1\n\n")) << out;
    EXPECT_NE(std::string::npos, out.find("HEY! Done Play  1 Sound 3 ready 1\n\n")) << out;
}

// A request that meets a pause when the thread takes it: gurgling waits
// for the resume and starts from its first frame; any other sound is not
// played, neither then nor after the resume.
TEST_F(Playback, RequestTakenWhilePausedWaitsOnlyIfItRepeats)
{
    struct Case {
        int32_t id;
        const char* name;
        bool playsAfterResume;
    };
    const Case cases[] = {
        {kGurgle, "Buffered Sound 2", true},
        {kInhale, "Buffered Sound 1", false},
        {kScream, "Buffered Sound 10000002", false},
    };
    for (const Case& c : cases) {
        long before = framesReceived();
        ASSERT_EQ(0, pauseSoundWave(&s_, nullptr));
        request(c.id, c.name, 50.0f);
        ASSERT_TRUE(sndtest::waitFor([&] { return isSoundRequestPending(&s_) == 0; }, 2000)) << c.name;
        sndtest::waitFor([] { return false; }, 300);
        EXPECT_EQ(before, framesReceived()) << c.name << ": played while paused";
        EXPECT_EQ(1, loadSndReady(&s_)) << c.name;
        ASSERT_EQ(0, resumeSoundWave(&s_, nullptr));
        if (c.playsAfterResume) {
            ASSERT_TRUE(sndtest::waitFor([&] { return framesReceived() >= before + 400; }, 3000)) << c.name;
            std::vector<int16_t> got = received();
            std::vector<int16_t> first = sndtest::stereoOf(soundOf(c.id));
            EXPECT_TRUE(std::equal(first.begin(), first.begin() + 800, got.begin() + before * 2)) << c.name;
            ASSERT_EQ(0, stopSoundWave(&s_));
            sndtest::waitFor([] { return false; }, 300);
        } else {
            sndtest::waitFor([] { return false; }, 400);
            EXPECT_EQ(before, framesReceived()) << c.name << ": played after the resume";
        }
    }
    std::string out = stopThread();
    EXPECT_NE(std::string::npos, out.find("Sound ID 1 not played: sound is off\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Sound ID 10000002 not played: sound is off\n")) << out;
}

// -1 asked for while breathing is paused, then a resume: the breathing
// sound must not come back (a resume never revives what -1 ended).
TEST_F(Playback, ResumeAfterNoSoundPlaysNothing)
{
    request(kGurgle, "Buffered Sound 2", 50.0f);
    ASSERT_TRUE(sndtest::waitFor([&] { return framesReceived() >= 1000; }, 3000));
    ASSERT_EQ(0, pauseSoundWave(&s_, nullptr));
    ASSERT_EQ(0, stopSoundWave(&s_));
    ASSERT_EQ(0, resumeSoundWave(&s_, nullptr));
    sndtest::waitFor([] { return false; }, 400);
    long held = framesReceived();
    sndtest::waitFor([] { return false; }, 600);
    EXPECT_EQ(held, framesReceived());
}

TEST_F(Playback, UnknownBufferedIdEntersRespiratoryMode)
{
    request(5, "Buffered Sound 5", 50.0f);
    ASSERT_TRUE(sndtest::waitFor([&] { return isSoundRequestPending(&s_) == 0; }, 2000));
    sndtest::waitFor([] { return false; }, 150);
    std::string out = stopThread();
    EXPECT_EQ(0, framesReceived());
    EXPECT_NE(std::string::npos, out.find("HEY! Done Play  1 Sound 5 ready 1\n\n")) << out;
}

// A new volume is published while the thread starts a sound from the
// volume it read just before: the probe holds the thread right there and
// lets the main thread go (for at most 300 ms). The mixer must end at the
// new volume, not at the one the thread had read.
std::atomic<int> gVolumeStep{0};
void holdAfterVolumeRead(quillo_hwsnd_state*, int point)
{
    if (point != QUILLO_PROBE_VOLUME || gVolumeStep != 1) return;
    gVolumeStep = 2;
    sndtest::waitFor([] { return gVolumeStep == 3; }, 300);
}

TEST_F(Playback, VolumeChangedWhileASoundStartsIsNotUndone)
{
    quillo_hwsnd_probe = holdAfterVolumeRead;
    gVolumeStep = 1;
    request(kScream, "Buffered Sound 10000002", 20.0f);
    ASSERT_TRUE(sndtest::waitFor([] { return gVolumeStep == 2; }, 2000));
    wantSoundVolume(&s_, 80.0f);
    publishSoundWish(&s_);
    gVolumeStep = 3;
    ASSERT_TRUE(sndtest::waitFor([&] { return loadSndReady(&s_) == 1; }, 5000));
    quillo_hwsnd_probe = nullptr;
    EXPECT_EQ(204, mixer()) << "80 % of 0..255, not the 20 % read before the change";
}

}  // namespace
