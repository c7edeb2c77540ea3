// The request operations and the playback thread's hand-over, without a
// sound device: the PCM handle stays null, so nothing reaches ALSA.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <string>

#include "eyesound/sound/QuilloPlayback.h"
#include "foundation/concurrency/ConcurrentAccess.h"

namespace {

quillo_hwsnd_state freshState(int8_t ready)
{
    quillo_hwsnd_state s;
    memset(&s, 0, sizeof s);
    s.ready = ready;
    wantSoundRequest(&s, 0x1234, "old name");
    wantSoundVolume(&s, 70.0f);
    publishSoundWish(&s);
    return s;
}

// Each operation changes only its own part of the wish, and publishes the
// whole of it: a later one never undoes an earlier one.
TEST(SoundRequest, EachOperationPublishesTheWholeWish)
{
    struct Case {
        const char* what;
        int (*call)(quillo_hwsnd_state*);
        uint32_t request;  // after the fresh state's 1
        int32_t id;
        uint8_t paused;
    };
    const Case cases[] = {
        {"pause", [](quillo_hwsnd_state* s) { return pauseSoundWave(s, nullptr); }, 1, 0x1234, 1},
        {"resume", [](quillo_hwsnd_state* s) { return resumeSoundWave(s, nullptr); }, 1, 0x1234, 0},
        {"stop", [](quillo_hwsnd_state* s) { return stopSoundWave(s); }, 2, -1, 0},
    };
    for (const Case& c : cases) {
        quillo_hwsnd_state s = freshState(1);
        EXPECT_EQ(0, c.call(&s)) << c.what;
        quillo_hwsnd_wish w;
        readSoundWish(&s, &w);
        EXPECT_EQ(c.request, w.request) << c.what;
        EXPECT_EQ(c.id, w.sound_id) << c.what;
        EXPECT_EQ(c.paused, w.paused) << c.what;
        EXPECT_EQ(70.0f, w.volume) << c.what;
        EXPECT_EQ(0, memcmp(&w, &s.wanted, sizeof w)) << c.what;
    }
    // A pause published after a new request keeps the request.
    quillo_hwsnd_state s = freshState(1);
    wantSoundRequest(&s, 2, "Buffered Sound 2");
    publishSoundWish(&s);
    pauseSoundWave(&s, nullptr);
    quillo_hwsnd_wish w;
    readSoundWish(&s, &w);
    EXPECT_EQ(2u, w.request);
    EXPECT_EQ(2, w.sound_id);
    EXPECT_EQ(1, w.paused);
    EXPECT_EQ(1, isSoundRequestPending(&s));
    // Wanted but not published: the thread does not see it.
    wantSoundRequest(&s, -1, "");
    readSoundWish(&s, &w);
    EXPECT_EQ(2, w.sound_id);
}

TEST(SoundRequest, PrepareHandsOverNameAndId)
{
    quillo_hwsnd_state s = freshState(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, prepareSoundWave(&s, 0x10000002, "Buffered Sound 10000002"));
    EXPECT_EQ("Prepare to play 10000002 Buffered Sound 10000002 1\n", testing::internal::GetCapturedStdout());
    quillo_hwsnd_wish w;
    readSoundWish(&s, &w);
    EXPECT_STREQ("Buffered Sound 10000002", w.sound_name);
    EXPECT_EQ(0x10000002, w.sound_id);
    EXPECT_EQ(2u, w.request);
    EXPECT_EQ(1, isSoundRequestPending(&s));

    // -1 asks for nothing: not a pending request, and no name.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, prepareSoundWave(&s, -1, "x"));
    EXPECT_EQ("Prepare to play ffffffff x 1\n", testing::internal::GetCapturedStdout());
    readSoundWish(&s, &w);
    EXPECT_EQ(-1, w.sound_id);
    EXPECT_STREQ("", w.sound_name);
    EXPECT_EQ(0, isSoundRequestPending(&s));
}

// A sound is handed over only while the thread is ready; pause, resume and
// stop are wishes and always taken (a scream plays on, its end holds them).
TEST(SoundRequest, PrepareRefusedUnlessReady)
{
    for (int8_t ready : {int8_t(0), int8_t(-1)}) {
        quillo_hwsnd_state s = freshState(ready);
        quillo_hwsnd_wish before;
        readSoundWish(&s, &before);
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, prepareSoundWave(&s, 7, "x"));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        quillo_hwsnd_wish after;
        readSoundWish(&s, &after);
        EXPECT_EQ(0, memcmp(&before, &after, sizeof before)) << "ready " << int(ready);
        EXPECT_EQ(0, pauseSoundWave(&s, nullptr));
        EXPECT_EQ(0, stopSoundWave(&s));
    }
    EXPECT_EQ(-1, pauseSoundWave(nullptr, nullptr));
    EXPECT_EQ(-1, prepareSoundWave(nullptr, 1, "x"));
}

// Joins the thread, failing instead of hanging when it does not end.
bool joinedWithin(pthread_t t, int ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(t, nullptr, &deadline) == 0;
}

TEST(PlaybackThread, QuitBeforeStartEndsAtOnce)
{
    quillo_hwsnd_state s = freshState(1);
    quitSoundPlayback(&s);
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, nullptr, playMonoSoundWave, &s));
    ASSERT_TRUE(joinedWithin(t, 5000));
    EXPECT_EQ(1, isSoundRequestPending(&s));  // nothing was taken
}

TEST(PlaybackThread, TakesARespiratoryRequestAndStaysReady)
{
    quillo_hwsnd_state s = freshState(1);
    pthread_t t;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, pthread_create(&t, nullptr, playMonoSoundWave, &s));
    ASSERT_EQ(0, prepareSoundWave(&s, 5, "Buffered Sound 5"));
    for (int i = 0; i < 500 && isSoundRequestPending(&s) == 1; ++i) tavoUSleep(10000);
    tavoUSleep(20000);
    quitSoundPlayback(&s);
    bool joined = joinedWithin(t, 5000);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(joined);
    EXPECT_EQ(0, isSoundRequestPending(&s));
    EXPECT_EQ(1, s.ready);
    EXPECT_EQ(5, s.taken_id);
    EXPECT_STREQ("Buffered Sound 5", s.taken_name);
    // Without a card breathing waits for one rather than failing.
    EXPECT_EQ(std::string::npos, out.find("Play Sound")) << out;
}

// The name the thread takes always belongs to the ID taken with it, while
// the main thread keeps rewriting the request.
TEST(PlaybackThread, TakenNameMatchesTakenId)
{
    quillo_hwsnd_state s = freshState(1);
    pthread_t t;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, pthread_create(&t, nullptr, playMonoSoundWave, &s));
    auto nameFor = [](int id) { return std::string(1 + (id * 37) % 500, char('a' + id % 26)); };
    for (int id = 1; id <= 40; ++id) {
        ASSERT_EQ(0, prepareSoundWave(&s, id, nameFor(id).c_str()));
        tavoUSleep(3000);
    }
    for (int i = 0; i < 500 && isSoundRequestPending(&s) == 1; ++i) tavoUSleep(10000);
    tavoUSleep(20000);
    quitSoundPlayback(&s);
    bool joined = joinedWithin(t, 5000);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(joined);
    EXPECT_EQ(40, s.taken_id);
    EXPECT_EQ(nameFor(s.taken_id), std::string(s.taken_name));
}

}  // namespace
