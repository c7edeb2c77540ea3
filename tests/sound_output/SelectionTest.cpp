// The per-pass sound selection against a control block in memory, with the
// playback thread not running: what it hands over is read from the record.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>

#include "eyesound/driver/QuilloEyeSoundProcess.h"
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
    // The wish as the playback thread would see it now.
    quillo_hwsnd_wish wish()
    {
        quillo_hwsnd_wish w;
        readSoundWish(&ctrl_.snd, &w);
        return w;
    }
    int pending() { return isSoundRequestPending(&ctrl_.snd); }
    // The thread takes whatever request stands.
    void take() { ctrl_.snd.taken_request = wish().request; }
    // A request for id stands, not taken.
    void standingRequest(int32_t id)
    {
        wantSoundRequest(&ctrl_.snd, id, "standing");
        publishSoundWish(&ctrl_.snd);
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
    EXPECT_EQ(1, pending());
    EXPECT_EQ(2, wish().sound_id);
    EXPECT_STREQ("Buffered Sound 2", wish().sound_name);
    // Sound on, at the pass's volume: all in the one wish of the pass.
    EXPECT_EQ(0, wish().paused);
    EXPECT_EQ(80.0f, wish().volume);
    // The pass that hands a request over reports busy.
    EXPECT_EQ(0.0f, block_.sound_ready);
    EXPECT_EQ(2, ctrl_.last_sound_id);
    EXPECT_EQ(80.0f, ctrl_.last_volume);
    EXPECT_EQ(1.0f, ctrl_.last_sound_on);

    // The same ID again hands nothing over; taken as breathing, the
    // thread is idle again.
    take();
    uint32_t request = wish().request;
    EXPECT_EQ("", pass());
    EXPECT_EQ(0, pending());
    EXPECT_EQ(request, wish().request);
    EXPECT_EQ(1.0f, block_.sound_ready);
}

TEST_F(SoundSelection, NoSoundOnlyStops)
{
    ctrl_.last_sound_id = 3;
    block_.sound_id = -1;
    block_.sound_on = 0.5f;  // off
    standingRequest(3);
    EXPECT_EQ("", pass());
    // A request for nothing, which cuts what was asked before.
    EXPECT_EQ(0, pending());
    EXPECT_EQ(-1, wish().sound_id);
    EXPECT_EQ(2u, wish().request);
    EXPECT_EQ(1, wish().paused);
    EXPECT_EQ(-1, ctrl_.last_sound_id);
}

// The pass that sees -1 while sound goes on (active or sound_on back to 1)
// wants nothing, not the sound before: the resume cannot bring it back.
TEST_F(SoundSelection, NoSoundAndResumeInOnePassPlayNothing)
{
    ctrl_.last_sound_id = 2;
    standingRequest(2);
    take();
    pauseSoundWave(&ctrl_.snd, nullptr);
    resumeSoundWave(&ctrl_.snd, nullptr);  // the driver, active back to 1
    block_.sound_id = -1;
    pass();
    EXPECT_EQ(-1, wish().sound_id);
    EXPECT_EQ(0, wish().paused);
    EXPECT_NE(ctrl_.snd.taken_request, wish().request) << "the thread must drop gurgling";
}

TEST_F(SoundSelection, SoundOnMustBeExactlyOne)
{
    const float offs[] = {0.0f, 0.5f, 1.0001f, -1.0f, NAN};
    for (float on : offs) {
        resumeSoundWave(&ctrl_.snd, nullptr);
        block_.sound_on = on;
        pass();
        EXPECT_EQ(1, wish().paused) << on;
    }
    block_.sound_on = 1.0f;
    pass();
    EXPECT_EQ(0, wish().paused);
}

TEST_F(SoundSelection, NewIdWhileBusyIsDroppedForGood)
{
    ctrl_.snd.ready = 0;
    block_.sound_id = 0x10000001;
    EXPECT_EQ("Sound Input different ID Enabled ID 10000001\nSound ID 10000001 not played: busy\n", pass());
    EXPECT_EQ(0, pending());
    EXPECT_EQ(-1, wish().sound_id);
    EXPECT_EQ(0.0f, block_.sound_ready);
    EXPECT_EQ(0x10000001, ctrl_.last_sound_id);

    // Ready again with the same ID in the block: nothing is played later.
    ctrl_.snd.ready = 1;
    EXPECT_EQ("", pass());
    EXPECT_EQ(0, pending());
    EXPECT_EQ(-1, wish().sound_id);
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
        standingRequest(77);
        if (!c.pending) take();
        ctrl_.snd.device_state = c.device;
        ctrl_.snd.busy_call = c.call;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint32_t nowMs = (uint32_t)((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
        ctrl_.snd.busy_since_ms = nowMs - c.callAgeMs;
        ctrl_.snd.handed_ms = nowMs;
        uint32_t requestBefore = wish().request;
        pass();
        EXPECT_EQ(c.readyBefore, block_.sound_ready) << c.what;
        block_.sound_id = 0x10000002;
        std::string out = pass();
        if (c.said[0] == '\0') {
            EXPECT_EQ(1, pending()) << c.what;
            EXPECT_EQ(0x10000002, wish().sound_id) << c.what;
            EXPECT_EQ(0.0f, block_.sound_ready) << c.what;
        } else {
            EXPECT_NE(std::string::npos, out.find(std::string("Sound ID 10000002 not played: ") + c.said))
                << c.what << ": " << out;
            // Nothing handed over, and what was asked before is cut.
            EXPECT_EQ(-1, wish().sound_id) << c.what;
            EXPECT_EQ(requestBefore + 1, wish().request) << c.what;
            EXPECT_EQ(c.readyBefore == 0.0f && !c.pending ? 0.0f : c.readyBefore == -1.0f ? -1.0f : 1.0f,
                      block_.sound_ready)
                << c.what;
        }
        EXPECT_EQ(0x10000002, ctrl_.last_sound_id) << c.what << ": seen either way";
    }
}

// A request the thread does not take within the deadline counts as a
// stuck thread: sound_ready -1.
TEST_F(SoundSelection, RequestNotTakenInTimeReadsNoDevice)
{
    ctrl_.last_sound_id = -1;
    standingRequest(5);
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
    wantSoundVolume(&ctrl_.snd, 12.0f);
    pass();
    EXPECT_EQ(12.0f, wish().volume);
    block_.sound_volume = 100.0f;
    pass();
    EXPECT_EQ(100.0f, wish().volume);
    block_.sound_volume = NAN;  // different from anything, itself included
    pass();
    EXPECT_TRUE(isnan(wish().volume));
    wantSoundVolume(&ctrl_.snd, 5.0f);
    pass();
    EXPECT_TRUE(isnan(wish().volume));
}

// What the playback thread would find at the moment the request becomes
// visible to it: it may take the sound right then.
float gVolumeAtHandOver = -1.0f;
void recordVolumeAtHandOver(quillo_hwsnd_state* s, int point)
{
    quillo_hwsnd_wish w;
    readSoundWish(s, &w);
    if (point == QUILLO_PROBE_HANDED_OVER) gVolumeAtHandOver = w.volume;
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
        wantSoundVolume(&ctrl_.snd, c.from);
        block_.sound_id = c.id;
        block_.sound_volume = c.to;
        gVolumeAtHandOver = -1.0f;
        pass();
        EXPECT_EQ(1, pending()) << std::hex << c.id;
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
    EXPECT_EQ(0u, wish().request);
}

}  // namespace
