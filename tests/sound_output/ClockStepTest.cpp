// The playback thread's settle time across a step of the wall clock. The
// machine's clock is left alone: this program supplies its own
// gettimeofday, which every caller in the process (the daemon's library
// included) reaches, and which can be stepped. Waits here are measured on
// the monotonic clock.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "SoundTestUtil.h"
#include "eyesound/sound/QuilloPlayback.h"
#include "eyesound/sound/QuilloSoundBuffer.h"
#include "eyesound/sound/QuilloSoundDevice.h"
#include "tools/vcard/VCardConf.h"

namespace {

std::atomic<long long> gWallStepUs{0};

long long monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool waitMs(const std::function<bool()>& pred, int ms)
{
    long long end = monotonicMs() + ms;
    while (!pred()) {
        if (monotonicMs() > end) return false;
        usleep(2000);
    }
    return true;
}

}  // namespace

// The wall clock as this process sees it: the real one plus the step.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long us = (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000 + gWallStepUs.load();
    tv->tv_sec = (time_t)(us / 1000000);
    tv->tv_usec = (suseconds_t)(us % 1000000);
    return 0;
}

namespace {

const int32_t kScream = 0x10000001;
const size_t kScreamFrames = 1200;  // 50 ms: the card runs dry long before the settle time

std::string gDir;

class ClockEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quillo_clock_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        gDir = tmpl;
        quillo_vcard_setup card;
        card.name = "qck";
        card.pcm_file = gDir + "/qck.raw";
        card.mixer_log = gDir + "/qck.mixer";
        ASSERT_EQ(0, writeVCardConf(gDir + "/qck.conf", card));
        setenv("ALSA_CONFIG_PATH", makeVCardConfigPath({gDir + "/qck.conf"}).c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + gDir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
};
::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new ClockEnv);

struct StepCase {
    const char* what;
    long long step_us;
    int ready_after_min_ms;  // ready no earlier than this after the request
};

TEST(SettleTime, WallClockStepNeitherHoldsNorShortensIt)
{
    ASSERT_EQ(0, initQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer));
    std::string path = gDir + "/scream.wav";
    ASSERT_TRUE(sndtest::writeWav(path, sndtest::makeSamples(kScreamFrames, 5)));
    ASSERT_EQ(0, addQuilloSoundWaveToBuffer(&quillo_hwsnd_wavebuffer, kScream, path.c_str()));
    snprintf(quillo_hwsnd_default_devname, 256, "qck");
    snprintf(quillo_hwsnd_default_mixername, 256, "qck");
    snprintf(quillo_hwsnd_default_mixer_elementname, 256, "Headphone");
    quillo_hwsnd_state s;
    memset(&s, 0, sizeof s);
    ASSERT_EQ(0, openSoundDevice(&s));
    ASSERT_EQ(0, setSoundDeviceParameters(&s, nullptr));
    s.mono_buffer = (unsigned char*)calloc(s.period_frames, 2);
    s.stereo_buffer = (unsigned char*)calloc(s.period_frames, 4);
    s.ready = 1;
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, playMonoSoundWave, &s));

    const StepCase cases[] = {
        {"an hour back", -3600LL * 1000000, 300},
        {"an hour forward", 3600LL * 1000000, 300},
    };
    for (const StepCase& c : cases) {
        gWallStepUs = 0;
        wantSoundVolume(&s, 50.0f);
        // Timed from before the request: the take comes later, and this
        // test may see the ready that follows late, so a busy machine can
        // only lengthen what is measured, never cut it short.
        long long asked = monotonicMs();
        ASSERT_EQ(0, prepareSoundWave(&s, kScream, "Buffered Sound 10000001")) << c.what;
        ASSERT_TRUE(waitMs([&] { return loadSndReady(&s) == 0; }, 2000)) << c.what;
        gWallStepUs = c.step_us;
        EXPECT_TRUE(waitMs([&] { return loadSndReady(&s) == 1; }, 3000)) << c.what << ": ready held at 0";
        long long readyMs = monotonicMs() - asked;
        EXPECT_GE(readyMs, c.ready_after_min_ms) << c.what << ": settle time cut short";
        printf("[clock] %s: ready %lld ms after the request\n", c.what, readyMs);
    }
    gWallStepUs = 0;
    quitSoundPlayback(&s);
    pthread_join(thread, nullptr);
    closeSoundDevice(&s);
    free(s.mono_buffer);
    free(s.stereo_buffer);
    destroyQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer);
}

}  // namespace
