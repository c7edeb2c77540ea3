// The per-pass sound selection against a control block in memory, with the
// playback thread not running: what it hands over is read from the record.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>

#include "eyesound/sound/QuilloPlayback.h"
#include "eyesound/sound/QuilloSoundSelection.h"
#include "eyesound/sound/QuilloWaveRepository.h"
#include "foundation/containers/TAVOMisc.h"

namespace {

TEST(SoundVariant, PickStaysBelowCount)
{
    struct Case {
        float fraction;
        int count;
        int index;
    };
    const Case cases[] = {
        {0.0f, 3, 0},     {0.34f, 3, 1},   {0.6666f, 3, 1}, {0.99f, 3, 2},
        {0.7f, 1, 0},     {0.7f, 0, 0},    {0.5f, 2, 1},
        // nextFloat() can reach 1.0 exactly (rand() near RAND_MAX rounds up
        // to 2^31 as a float): still the last listed file.
        {1.0f, 3, 2},     {1.0f, 2, 1},    {nextafterf(1.0f, 0.0f), 7, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.index, pickQuilloSoundVariant(c.fraction, c.count)) << c.fraction << " x " << c.count;
}

TEST(SoundName, BufferedIdsAreNamedAfterTheirId)
{
    char name[512];
    nameQuilloSound(2, name);
    EXPECT_STREQ("Buffered Sound 2", name);
    nameQuilloSound(0x10000003, name);
    EXPECT_STREQ("Buffered Sound 10000003", name);
    nameQuilloSound(0x1FFFFFFF, name);
    EXPECT_STREQ("Buffered Sound 1FFFFFFF", name);
}

class SoundSelection : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&ctrl_, 0, sizeof ctrl_);
        memset(&block_, 0, sizeof block_);
        ctrl_.block = &block_;
        ctrl_.snd.ready = 1;
        ctrl_.snd.device_state = QUILLO_SND_DEVICE_UP;
        block_.sound_id = -1;
        block_.sound_on = 1.0f;
        block_.active = 1;
    }
    // One pass; returns what it printed.
    std::string pass()
    {
        testing::internal::CaptureStdout();
        runQuilloSoundControl(&ctrl_);
        return testing::internal::GetCapturedStdout();
    }
    quillo_eyesnd_ctrl ctrl_;
    quillo_xctrl_block block_;
};

TEST_F(SoundSelection, NewBufferedIdIsHandedOver)
{
    ctrl_.last_sound_id = -1;
    block_.sound_id = 2;
    block_.sound_volume = 80.0f;
    std::string out = pass();
    EXPECT_EQ("Sound Input different ID Enabled ID 2\nPrepare to play 2 Buffered Sound 2 1\n", out);
    EXPECT_EQ(1, ctrl_.snd.request_pending);
    EXPECT_EQ(2, ctrl_.snd.sound_id);
    EXPECT_STREQ("Buffered Sound 2", ctrl_.snd.sound_name);
    // Sound on: the resume follows the hand-over's stop on the same pass.
    EXPECT_EQ(QUILLO_SND_CMD_RESUME, ctrl_.snd.command);
    EXPECT_EQ(80.0f, ctrl_.snd.volume);
    // The pass that hands a request over reports busy.
    EXPECT_EQ(0.0f, block_.sound_ready);
    EXPECT_EQ(2, ctrl_.last_sound_id);
    EXPECT_EQ(80.0f, ctrl_.last_volume);
    EXPECT_EQ(1.0f, ctrl_.last_sound_on);

    // The same ID again hands nothing over; taken as breathing, the
    // thread is idle again.
    ctrl_.snd.request_pending = 0;
    EXPECT_EQ("", pass());
    EXPECT_EQ(0, ctrl_.snd.request_pending);
    EXPECT_EQ(1.0f, block_.sound_ready);
}

TEST_F(SoundSelection, NoSoundOnlyStops)
{
    ctrl_.last_sound_id = 3;
    block_.sound_id = -1;
    block_.sound_on = 0.5f;  // off
    EXPECT_EQ("", pass());
    EXPECT_EQ(0, ctrl_.snd.request_pending);
    EXPECT_EQ(QUILLO_SND_CMD_PAUSE, ctrl_.snd.command);
    EXPECT_EQ(-1, ctrl_.last_sound_id);
}

TEST_F(SoundSelection, SoundOnMustBeExactlyOne)
{
    const float offs[] = {0.0f, 0.5f, 1.0001f, -1.0f, NAN};
    for (float on : offs) {
        ctrl_.snd.command = 0;
        block_.sound_on = on;
        pass();
        EXPECT_EQ(QUILLO_SND_CMD_PAUSE, ctrl_.snd.command) << on;
    }
    block_.sound_on = 1.0f;
    pass();
    EXPECT_EQ(QUILLO_SND_CMD_RESUME, ctrl_.snd.command);
}

TEST_F(SoundSelection, NewIdWhileBusyIsDroppedForGood)
{
    ctrl_.snd.ready = 0;
    block_.sound_id = 0x10000001;
    EXPECT_EQ("Sound Input different ID Enabled ID 10000001\nSound ID 10000001 not played: busy\n", pass());
    EXPECT_EQ(0, ctrl_.snd.request_pending);
    EXPECT_EQ(0, ctrl_.snd.command);
    EXPECT_EQ(0.0f, block_.sound_ready);
    EXPECT_EQ(0x10000001, ctrl_.last_sound_id);

    // Ready again with the same ID in the block: nothing is played later.
    ctrl_.snd.ready = 1;
    EXPECT_EQ("", pass());
    EXPECT_EQ(0, ctrl_.snd.request_pending);
    EXPECT_EQ(1.0f, block_.sound_ready);
}

// sound_ready and what happens to a new ID, by the state of the sound side.
TEST_F(SoundSelection, NewIdIsHandedOverOnlyWhenSoundReadyWasOne)
{
    struct Case {
        const char* what;
        int8_t ready;
        uint8_t pending;
        int32_t device;
        int32_t call;       // device call under way
        uint32_t callAgeMs; // for how long
        float readyBefore;  // sound_ready on a pass without a new ID
        const char* said;   // "" when handed over
    };
    const Case cases[] = {
        {"idle", 1, 0, QUILLO_SND_DEVICE_UP, QUILLO_SND_CALL_NONE, 0, 1.0f, ""},
        {"breathing plays", 1, 0, QUILLO_SND_DEVICE_UP, QUILLO_SND_CALL_WRITE, 50, 1.0f, ""},
        {"request pending", 1, 1, QUILLO_SND_DEVICE_UP, QUILLO_SND_CALL_NONE, 0, 0.0f, "busy"},
        {"scream plays", 0, 0, QUILLO_SND_DEVICE_UP, QUILLO_SND_CALL_WRITE, 50, 0.0f, "busy"},
        {"no card", 1, 0, QUILLO_SND_DEVICE_WAITING, QUILLO_SND_CALL_NONE, 0, -1.0f, "no sound device"},
        {"write stuck", 0, 0, QUILLO_SND_DEVICE_UP, QUILLO_SND_CALL_WRITE, QUILLO_PLAY_STALL_MS + 100, -1.0f,
         "no sound device"},
        {"open stuck", 1, 0, QUILLO_SND_DEVICE_WAITING, QUILLO_SND_CALL_OPEN, QUILLO_PLAY_WEDGED_MS + 100, -1.0f,
         "no sound device"},
    };
    for (const Case& c : cases) {
        SetUp();
        ctrl_.last_sound_id = -1;
        ctrl_.snd.ready = c.ready;
        ctrl_.snd.request_pending = c.pending;
        ctrl_.snd.sound_id = 77;
        ctrl_.snd.device_state = c.device;
        ctrl_.snd.busy_call = c.call;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint32_t nowMs = (uint32_t)((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
        ctrl_.snd.busy_since_ms = nowMs - c.callAgeMs;
        ctrl_.snd.handed_ms = nowMs;
        pass();
        EXPECT_EQ(c.readyBefore, block_.sound_ready) << c.what;
        block_.sound_id = 0x10000002;
        std::string out = pass();
        if (c.said[0] == '\0') {
            EXPECT_EQ(1, ctrl_.snd.request_pending) << c.what;
            EXPECT_EQ(0x10000002, ctrl_.snd.sound_id) << c.what;
            EXPECT_EQ(0.0f, block_.sound_ready) << c.what;
        } else {
            EXPECT_NE(std::string::npos, out.find(std::string("Sound ID 10000002 not played: ") + c.said))
                << c.what << ": " << out;
            EXPECT_EQ(c.pending, ctrl_.snd.request_pending) << c.what;
            EXPECT_EQ(77, ctrl_.snd.sound_id) << c.what << ": nothing handed over";
            EXPECT_EQ(c.readyBefore, block_.sound_ready) << c.what;
        }
        EXPECT_EQ(0x10000002, ctrl_.last_sound_id) << c.what << ": seen either way";
    }
}

// A request the thread does not take within the deadline counts as a
// stuck thread: sound_ready -1.
TEST_F(SoundSelection, RequestNotTakenInTimeReadsNoDevice)
{
    ctrl_.snd.request_pending = 1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint32_t nowMs = (uint32_t)((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
    ctrl_.snd.handed_ms = nowMs - 100;
    pass();
    EXPECT_EQ(0.0f, block_.sound_ready);
    ctrl_.snd.handed_ms = nowMs - QUILLO_PLAY_STALL_MS - 100;
    pass();
    EXPECT_EQ(-1.0f, block_.sound_ready);
    int32_t call = -1;
    EXPECT_EQ(QUILLO_SND_PROGRESS_STALLED, quilloSoundProgress(&ctrl_.snd, &call));
    EXPECT_EQ(QUILLO_SND_CALL_TAKE, call);
    EXPECT_STREQ("stuck, a request not taken", describeQuilloSound(&ctrl_.snd));
    ctrl_.snd.handed_ms = nowMs - QUILLO_PLAY_WEDGED_MS - 100;
    EXPECT_EQ(QUILLO_SND_PROGRESS_WEDGED, quilloSoundProgress(&ctrl_.snd, nullptr));
}

TEST_F(SoundSelection, VolumeRecordedOnlyOnChange)
{
    ctrl_.last_volume = 40.0f;
    block_.sound_volume = 40.0f;
    ctrl_.snd.volume = 12.0f;
    pass();
    EXPECT_EQ(12.0f, ctrl_.snd.volume);
    block_.sound_volume = 100.0f;
    pass();
    EXPECT_EQ(100.0f, ctrl_.snd.volume);
    block_.sound_volume = NAN;  // different from anything, itself included
    pass();
    EXPECT_TRUE(isnan(ctrl_.snd.volume));
    ctrl_.snd.volume = 5.0f;
    pass();
    EXPECT_TRUE(isnan(ctrl_.snd.volume));
}

// What the playback thread would find at the moment the request becomes
// visible to it: it may take the sound right then.
float gVolumeAtHandOver = -1.0f;
void recordVolumeAtHandOver(quillo_hwsnd_state* s, int point)
{
    if (point == QUILLO_PROBE_HANDED_OVER) gVolumeAtHandOver = loadSndVolume(s);
}

TEST_F(SoundSelection, NewSoundIsHandedOverWithTheVolumeReadWithIt)
{
    struct Case {
        int32_t id;
        float from, to;
    };
    const Case cases[] = {{0x10000002, 20.0f, 90.0f}, {2, 100.0f, 0.0f}, {0x20000001, 50.0f, 75.0f}};
    quillo_hwsnd_probe = recordVolumeAtHandOver;
    for (const Case& c : cases) {
        SetUp();
        ctrl_.last_sound_id = -1;
        ctrl_.last_volume = c.from;
        ctrl_.snd.volume = c.from;
        block_.sound_id = c.id;
        block_.sound_volume = c.to;
        gVolumeAtHandOver = -1.0f;
        pass();
        EXPECT_EQ(1, ctrl_.snd.request_pending) << std::hex << c.id;
        EXPECT_EQ(c.to, gVolumeAtHandOver) << std::hex << c.id;
    }
    quillo_hwsnd_probe = nullptr;
}

TEST_F(SoundSelection, DetachedBlockDoesNothing)
{
    ctrl_.block = nullptr;
    ctrl_.last_sound_id = 9;
    EXPECT_EQ("", pass());
    EXPECT_EQ(9, ctrl_.last_sound_id);
    EXPECT_EQ(0, ctrl_.snd.command);
}

}  // namespace
