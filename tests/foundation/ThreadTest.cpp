// Thread, mutex, condition and data-lock wrappers.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>

#include <atomic>
#include <string>

#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/log/CSLog.h"
#include "tests/foundation/WallClockStep.h"

namespace {

// Runs the thread, mutex, condition-pair and data-lock wrappers against real threads and checks
// their return codes. Worker functions report through file-level atomics, which a test either
// polls or reads after joining the worker. The wait tests measure time on the monotonic clock
// while the wall clock is shifted, and the trace test compares captured standard output with the
// exact lines expected.
std::atomic<int> ran{0};

void* bump(void* arg) {
    ran.fetch_add(1);
    return arg;
}

TEST(ThreadTest, CreateAndJoin) {
    int payload = 7;
    unsigned long t = 0;
    ASSERT_EQ(createTAVOThread(&t, bump, &payload), 0);
    EXPECT_NE(t, 0UL);
    void* result = nullptr;
    ASSERT_EQ(joinTAVOThread(t, &result), 0);
    EXPECT_EQ(result, &payload);
    // Id 0 stands for no thread: joining or detaching it succeeds and does nothing.
    EXPECT_EQ(joinTAVOThread(0, &result), 0);
    EXPECT_EQ(detachTAVOThread(0, nullptr), 0);
    EXPECT_EQ(destroyTAVOThread(t, nullptr), 0);
}

TEST(ThreadTest, NullIdStillStartsTheThreadNullFunctionStartsNothing) {
    ran = 0;
    ASSERT_EQ(createTAVOThread(nullptr, bump, nullptr), 0);
    // No id came back, so the thread cannot be joined; the test polls for its effect instead, for
    // 2000 pauses of 1 ms, about two seconds at least.
    for (int i = 0; i < 2000 && ran.load() == 0; ++i) tavoUSleep(1000);
    EXPECT_EQ(ran.load(), 1);
    // An arbitrary non-zero value, to show that a refused create leaves the caller's id untouched.
    unsigned long t = 12345;
    EXPECT_EQ(createTAVOThread(&t, nullptr, nullptr), -1);
    EXPECT_EQ(t, 12345UL);
}

// -100 means the thread has not reported yet; it differs from the 0 the test expects and from the
// -1 the wrappers use for failure.
std::atomic<int> selfJoinResult{-100};

void* joinSelf(void*) {
    selfJoinResult = joinTAVOThread(getTAVOThreadID(nullptr), nullptr);
    return nullptr;
}

TEST(ThreadTest, AThreadJoiningItselfDetaches) {
    unsigned long t = 0;
    ASSERT_EQ(createTAVOThread(&t, joinSelf, nullptr), 0);
    // The thread detaches itself, so joining it from here would be invalid; its result is polled
    // for.
    for (int i = 0; i < 2000 && selfJoinResult.load() == -100; ++i) tavoUSleep(1000);
    EXPECT_EQ(selfJoinResult.load(), 0);
    EXPECT_EQ(getTAVOThread(nullptr), getTAVOThreadID(nullptr));
}

TEST(ThreadTest, RecursiveMutexRelocksPlainDoesNot) {
    pthread_mutex_t rec, plain;
    ASSERT_EQ(initTAVORecursiveMutex(&rec), 0);
    ASSERT_EQ(initTAVOMutex(&plain), 0);
    EXPECT_EQ(lockTAVOMutex(&rec), 0);
    // The second lock by the same thread succeeds, and the mutex is free again only after a
    // matching second unlock.
    EXPECT_EQ(lockTAVOMutex(&rec), 0);
    EXPECT_EQ(unlockTAVOMutex(&rec), 0);
    EXPECT_EQ(unlockTAVOMutex(&rec), 0);
    EXPECT_EQ(lockTAVOMutex(&plain), 0);
    // A try, because a second blocking lock on a plain mutex held by this thread would hang the
    // test.
    EXPECT_EQ(pthread_mutex_trylock(&plain), EBUSY);
    EXPECT_EQ(unlockTAVOMutex(&plain), 0);
    EXPECT_EQ(destroyTAVOMutex(&rec), 0);
    EXPECT_EQ(destroyTAVOMutex(&plain), 0);
}

TEST(ThreadTest, PairMarkerAndNullRecords) {
    mtxcondpair p;
    ASSERT_EQ(initTAVOCondMutexPair(&p), 0);
    EXPECT_EQ(checkTAVOCondMutexPair(&p), -1);  // the marker, not an error
    EXPECT_EQ(markTAVOCondMutexPair(&p, 5), 0);
    EXPECT_EQ(checkTAVOCondMutexPair(&p), 5);
    // A condition wait releases the mutex and takes it again, so the pair has to be locked before
    // the waits below.
    ASSERT_EQ(lockTAVOCondMutexPair(&p), 0);
    // A span of zero or less is not an error: it counts as already over and reports a timeout.
    EXPECT_EQ(waitTAVOCondForDuration(&p, 0), ETIMEDOUT);
    EXPECT_EQ(waitTAVOCondForDuration(&p, -5000), ETIMEDOUT);
    timespec past = {0, 0};
    EXPECT_EQ(waitTAVOCondTill(&p, &past), ETIMEDOUT);
    ASSERT_EQ(unlockTAVOCondMutexPair(&p), 0);
    EXPECT_EQ(destroyTAVOCondMutexPair(&p), 0);

    EXPECT_EQ(initTAVOCondMutexPair(nullptr), -1);
    EXPECT_EQ(destroyTAVOCondMutexPair(nullptr), -1);
    EXPECT_EQ(lockTAVOCondMutexPair(nullptr), -1);
    EXPECT_EQ(unlockTAVOCondMutexPair(nullptr), -1);
    // The same -1 as a fresh pair's marker, so the result alone does not tell a null pair from an
    // unmarked one.
    EXPECT_EQ(checkTAVOCondMutexPair(nullptr), -1);
    EXPECT_EQ(markTAVOCondMutexPair(nullptr, 1), -1);
    EXPECT_EQ(signalTAVOCondMutex(nullptr), -1);
    EXPECT_EQ(broadcastTAVOCondMutex(nullptr), -1);
}

// `done` is the condition waited for and is guarded by the pair's mutex. The signal only prompts a
// waiter to look at it again.
struct Handshake {
    mtxcondpair pair;
    bool done = false;
};

void* signaller(void* arg) {
    Handshake* h = static_cast<Handshake*>(arg);
    lockTAVOCondMutexPair(&h->pair);
    h->done = true;
    signalTAVOCondMutex(&h->pair);
    unlockTAVOCondMutexPair(&h->pair);
    return nullptr;
}

TEST(ThreadTest, SignalWakesAWaiter) {
    Handshake h;
    ASSERT_EQ(initTAVOCondMutexPair(&h.pair), 0);
    // Locked before the thread exists: the signaller cannot set `done` or signal until the wait
    // below has released the mutex, so the wake-up cannot be lost.
    ASSERT_EQ(lockTAVOCondMutexPair(&h.pair), 0);
    unsigned long t = 0;
    ASSERT_EQ(createTAVOThread(&t, signaller, &h), 0);
    int rc = 0;
    while (!h.done && rc == 0) rc = waitTAVOCondForDuration(&h.pair, 5000000);
    EXPECT_TRUE(h.done);
    unlockTAVOCondMutexPair(&h.pair);
    // The signaller may still be unlocking the pair when the waiter wakes, so the join has to come
    // before the pair is destroyed.
    joinTAVOThread(t, nullptr);
    destroyTAVOCondMutexPair(&h.pair);
}

// A wait for a duration lasts that duration across a step of the wall clock
// either way; a wait until a caller's wall-clock deadline keeps that
// meaning.
TEST(ThreadTest, WaitForDurationIgnoresStepsOfTheWallClock) {
    mtxcondpair p;
    ASSERT_EQ(initTAVOCondMutexPair(&p), 0);
    ASSERT_EQ(lockTAVOCondMutexPair(&p), 0);
    for (long shift : {20L, -20L}) {
        // Lives for one round only; its end sets the shift back to 0, so the deadline computed
        // after the loop uses the real wall clock.
        wallclock::Step step(shift);
        long long start = wallclock::monotonicUsec();
        EXPECT_EQ(waitTAVOCondForDuration(&p, 100000), ETIMEDOUT) << "wall clock shifted by " << shift << " s";
        long long took = wallclock::monotonicUsec() - start;
        EXPECT_GE(took, 100000) << "wall clock shifted by " << shift << " s";
        // Ten seconds is far above the 0.1 s asked for and below the 20 s shift, so a wait
        // stretched by the step fails here.
        EXPECT_LT(took, 10000000) << "wall clock shifted by " << shift << " s";
    }
    timespec deadline;
    ASSERT_EQ(futurecondtime(&deadline, 100000), 0);
    long long start = wallclock::monotonicUsec();
    EXPECT_EQ(waitTAVOCondTill(&p, &deadline), ETIMEDOUT);
    long long took = wallclock::monotonicUsec() - start;
    // 10 ms of slack, because the deadline is on the wall clock and the measurement on the
    // monotonic one.
    EXPECT_GE(took, 90000);
    EXPECT_LT(took, 10000000);
    ASSERT_EQ(unlockTAVOCondMutexPair(&p), 0);
    EXPECT_EQ(destroyTAVOCondMutexPair(&p), 0);
}

TEST(ThreadTest, ConditionWrappers) {
    pthread_cond_t c;
    ASSERT_EQ(initTAVOCond(&c), 0);
    EXPECT_EQ(broadcastTAVOCond(&c), 0);
    EXPECT_EQ(destroyTAVOCond(&c), 0);
}

TEST(ThreadTest, DataLocksTraceUnderBit2BeforeTheCall) {
    using com_vyx::CSLog;
    pthread_rwlock_t lock;
    // Colours, time, level and extra information are switched off so that the output can be
    // compared as exact text.
    CSLog::useColours(false);
    CSLog::showTimestamp(false);
    CSLog::showLevel(false);
    CSLog::showAdditionalInformation(false);
    CSLog::setTraceFilter(0x2);
    testing::internal::CaptureStdout();
    ASSERT_EQ(initDataLock(&lock), 0);
    ASSERT_EQ(lockForWrite(&lock), 0);
    ASSERT_EQ(unlockFromWrite(&lock), 0);
    ASSERT_EQ(lockForRead(&lock), 0);
    ASSERT_EQ(lockForRead(&lock), 0);  // many readers
    ASSERT_EQ(unlockFromRead(&lock), 0);
    ASSERT_EQ(unlockFromRead(&lock), 0);
    ASSERT_EQ(destroyDataLock(&lock), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // 0x80 and 0x2 share no bit, so the second capture must stay empty.
    CSLog::setTraceFilter(0x80);  // other bits do not trace data locks
    testing::internal::CaptureStdout();
    pthread_rwlock_t quiet;
    initDataLock(&quiet);
    destroyDataLock(&quiet);
    std::string none = testing::internal::GetCapturedStdout();
    // The logger's settings are static and outlast this test, so they are put back for the tests
    // after it.
    CSLog::setTraceFilter(0);
    CSLog::useColours(true);
    CSLog::showTimestamp(true);
    CSLog::showLevel(true);
    CSLog::showAdditionalInformation(true);

    std::ostringstream addr;
    addr << static_cast<void*>(&lock);
    const char* texts[] = {"Mutex initialization ", "Mutex lock for write ", "Mutex unlock for write ",
                           "Mutex lock for read ",  "Mutex lock for read ",  "Mutex unlock for read ",
                           "Mutex unlock for read ", "Mutex destroy "};
    std::string expected;
    // The mask is printed as 16 hex digits, and each text is followed by the lock's address,
    // streamed as a pointer just as it was into `addr`.
    for (const char* t : texts) expected += std::string("TRACE:0x0000000000000002|") + t + addr.str() + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(none, "");
}

std::atomic<int> schedResult{-100};
std::atomic<int> policyAfter{-100};
std::atomic<int> policyBefore{-100};

// Runs on a thread of its own, so a raised priority ends with that thread and does not stay with
// the test runner.
void* trySchedule(void*) {
    sched_param sp;
    int policy;
    pthread_getschedparam(pthread_self(), &policy, &sp);
    policyBefore = policy;
    schedResult = setTAVOThreadHighPrioritySchedule();
    pthread_getschedparam(pthread_self(), &policy, &sp);
    policyAfter = policy;
    return nullptr;
}

// Real-time scheduling depends on the privileges of the run, so both outcomes pass, but a failure
// must leave the policy as it was. The join makes the three results final before they are read.
TEST(ThreadTest, HighPriorityEitherTakesEffectOrLeavesThePolicy) {
    unsigned long t = 0;
    ASSERT_EQ(createTAVOThread(&t, trySchedule, nullptr), 0);
    ASSERT_EQ(joinTAVOThread(t, nullptr), 0);
    if (schedResult == 0)
        EXPECT_EQ(policyAfter.load(), SCHED_FIFO);
    else {
        EXPECT_EQ(schedResult.load(), -1);
        EXPECT_EQ(policyAfter.load(), policyBefore.load());
    }
}

}  // namespace
