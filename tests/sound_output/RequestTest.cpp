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
    s.sound_id = 0x1234;
    snprintf(s.sound_name, sizeof s.sound_name, "old name");
    return s;
}

TEST(SoundRequest, ReadyThreadTakesEachRequest)
{
    struct Case {
        const char* what;
        int (*call)(quillo_hwsnd_state*);
        int32_t command;
    };
    const Case cases[] = {
        {"pause", [](quillo_hwsnd_state* s) { return pauseSoundWave(s, nullptr); }, QUILLO_SND_CMD_PAUSE},
        {"resume", [](quillo_hwsnd_state* s) { return resumeSoundWave(s, nullptr); }, QUILLO_SND_CMD_RESUME},
        {"stop", [](quillo_hwsnd_state* s) { return stopSoundWave(s); }, QUILLO_SND_CMD_STOP},
    };
    for (const Case& c : cases) {
        quillo_hwsnd_state s = freshState(1);
        EXPECT_EQ(0, c.call(&s)) << c.what;
        EXPECT_EQ(c.command, s.command) << c.what;
        EXPECT_EQ(0, s.request_pending) << c.what;
        EXPECT_EQ(0x1234, s.sound_id) << c.what;
    }
}

TEST(SoundRequest, PrepareHandsOverNameAndId)
{
    quillo_hwsnd_state s = freshState(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, prepareSoundWave(&s, 0x10000002, "Buffered Sound 10000002"));
    EXPECT_EQ("Prepare to play 10000002 Buffered Sound 10000002 1\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(QUILLO_SND_CMD_STOP, s.command);
    EXPECT_STREQ("Buffered Sound 10000002", s.sound_name);
    EXPECT_EQ(0x10000002, s.sound_id);
    EXPECT_EQ(1, s.request_pending);

    // -1 keeps the ID already there.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, prepareSoundWave(&s, -1, ""));
    EXPECT_EQ("Prepare to play ffffffff  1\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0x10000002, s.sound_id);
    EXPECT_STREQ("", s.sound_name);
}

TEST(SoundRequest, RefusedUnlessReady)
{
    for (int8_t ready : {int8_t(0), int8_t(-1)}) {
        quillo_hwsnd_state s = freshState(ready);
        quillo_hwsnd_state before = s;
        EXPECT_EQ(-1, pauseSoundWave(&s, nullptr));
        EXPECT_EQ(-1, resumeSoundWave(&s, nullptr));
        EXPECT_EQ(-1, stopSoundWave(&s));
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, prepareSoundWave(&s, 7, "x"));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(0, memcmp(&before, &s, sizeof s)) << "ready " << int(ready);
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
    s.command = QUILLO_SND_CMD_QUIT;
    s.request_pending = 1;
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, nullptr, playMonoSoundWave, &s));
    ASSERT_TRUE(joinedWithin(t, 5000));
    EXPECT_EQ(1, s.request_pending);  // nothing was taken
}

TEST(PlaybackThread, TakesARespiratoryRequestAndStaysReady)
{
    quillo_hwsnd_state s = freshState(1);
    pthread_t t;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, pthread_create(&t, nullptr, playMonoSoundWave, &s));
    ASSERT_EQ(0, prepareSoundWave(&s, 5, "Buffered Sound 5"));
    for (int i = 0; i < 500 && loadSndRequestPending(&s) == 1; ++i) tavoUSleep(10000);
    tavoUSleep(20000);
    storeSndCommand(&s, QUILLO_SND_CMD_QUIT);
    bool joined = joinedWithin(t, 5000);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(joined);
    EXPECT_EQ(0, s.request_pending);
    EXPECT_EQ(1, s.ready);
    EXPECT_EQ(5, s.taken_id);
    EXPECT_STREQ("Buffered Sound 5", s.taken_name);
    EXPECT_NE(std::string::npos, out.find("Play Sound Buffered Sound 5\n")) << out;
    EXPECT_NE(std::string::npos, out.find("HEY! Done Play  1 Sound 5 ready 1\n\n")) << out;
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
    for (int i = 0; i < 500 && loadSndRequestPending(&s) == 1; ++i) tavoUSleep(10000);
    tavoUSleep(20000);
    storeSndCommand(&s, QUILLO_SND_CMD_QUIT);
    bool joined = joinedWithin(t, 5000);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(joined);
    EXPECT_EQ(40, s.taken_id);
    EXPECT_EQ(nameFor(s.taken_id), std::string(s.taken_name));
}

}  // namespace
