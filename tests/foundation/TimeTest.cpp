// Time arithmetic: normalising, saturation, 32-bit wrap, deadlines, sleeping.
#include <gtest/gtest.h>

#include <climits>

#include "foundation/concurrency/ConcurrentAccess.h"
#include "tests/foundation/WallClockStep.h"

namespace {

// Checks the time helpers with fixed times, where results are exact, and with times relative to
// now, where only bounds can be checked. This helper and the next build the inputs. Tests that
// read the clock choose margins that a slow run does not upset. The last two shift the wall clock
// to show which helpers follow it and which do not.
timeval tv(long s, long us) {
    timeval t;
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}

// Adds in 64-bit microseconds and splits the sum again, so a negative offset borrows from the
// seconds by itself: 10 s 200000 less 500000 is 9700000, which gives 9 s 700000.
timeval nowPlusUsec(long long usec) {
    timeval now;
    gettimeofday(&now, nullptr);
    long long total = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec + usec;
    return tv(static_cast<long>(total / 1000000), static_cast<long>(total % 1000000));
}

TEST(TimeTest, IncrtimeNormalises) {
    // The microseconds must end up in 0 to 999999 whatever the sign of the step: 10 s 500000 less
    // 600000 is 9 s 900000. In the last case 100.999999 s plus 2147.483647 s makes 2248.483646 s.
    struct Case {
        long s, us;
        int add;
        long es, eus;
    } cases[] = {
        {10, 500000, -600000, 9, 900000}, {10, 500000, 1700000, 12, 200000}, {10, 0, -1, 9, 999999},
        {10, 999999, 1, 11, 0},           {0, 0, -2000000, -2, 0},           {5, 10, 0, 5, 10},
        {100, 999999, INT_MAX, 2248, 483646},
    };
    for (const Case& c : cases) {
        timeval src = tv(c.s, c.us), dst;
        ASSERT_EQ(incrtime(&src, c.add, &dst), 0);
        EXPECT_EQ(dst.tv_sec, c.es) << c.s << "." << c.us << " + " << c.add;
        EXPECT_EQ(dst.tv_usec, c.eus) << c.s << "." << c.us << " + " << c.add;
    }
}

TEST(TimeTest, DifferencesSaturateOrWrapAsSpecified) {
    timeval a = tv(1000, 0), b = tv(4000, 0);
    int out = 0;
    ASSERT_EQ(timediff(&a, &b, &out), 0);
    // 3000 s are 3000000000 µs, more than the 2147483647 an int holds, so the result stops at the
    // limit. In milliseconds and seconds the same span fits.
    EXPECT_EQ(out, INT_MAX);
    ASSERT_EQ(timediff(&b, &a, &out), 0);
    EXPECT_EQ(out, INT_MIN);
    ASSERT_EQ(timediffms(&a, &b, &out), 0);
    EXPECT_EQ(out, 3000000);
    ASSERT_EQ(timediffsec(&a, &b, &out), 0);
    EXPECT_EQ(out, 3000);

    timeval f = tv(5, 999000), t = tv(6, 0);
    ASSERT_EQ(timediffms(&f, &t, &out), 0);
    // The seconds differ by 1 and the microseconds by -999000, so 1000 ms less 999 ms leaves 1.
    EXPECT_EQ(out, 1);
    ASSERT_EQ(timediffms(&t, &f, &out), 0);
    EXPECT_EQ(out, -1);
    ASSERT_EQ(timediff(&f, &t, &out), 0);
    EXPECT_EQ(out, 1000);

    // Millisecond spans are plain 32-bit on the board: far apart, they wrap
    // rather than overflow.
    timeval lo = tv(INT_MIN, 0), hi = tv(INT_MAX, 0);
    ASSERT_EQ(timediffms(&lo, &hi, &out), 0);
    // The span is 4294967295 s, which is -1 in 32 bits; times 1000 that makes -1000. The product
    // is taken in unsigned because signed overflow is undefined.
    EXPECT_EQ(out, static_cast<int>(static_cast<unsigned>(-1) * 1000u));
    ASSERT_EQ(timediff(&lo, &hi, &out), 0);
    EXPECT_EQ(out, -1000000);  // the seconds difference is itself 32-bit
}

TEST(TimeTest, NullPointersAndNegativeSpansAreRefused) {
    timeval t = tv(1, 0);
    timespec ts;
    int out;
    // Refusal is -1 for a null input, a null result pointer or a negative span. timeremain is the
    // exception on sign: it takes a negative offset, as a later test shows.
    EXPECT_EQ(timeremain(nullptr, 0, &out), -1);
    EXPECT_EQ(timeremain(&t, 0, nullptr), -1);
    EXPECT_EQ(timediff(&t, nullptr, &out), -1);
    EXPECT_EQ(timediffms(nullptr, &t, &out), -1);
    EXPECT_EQ(timediffsec(&t, &t, nullptr), -1);
    EXPECT_EQ(timepast(nullptr, &out), -1);
    EXPECT_EQ(timepastms(&t, nullptr), -1);
    EXPECT_EQ(timepastsec(nullptr, &out), -1);
    EXPECT_EQ(incrtime(&t, 1, nullptr), -1);
    EXPECT_EQ(futuretime(&t, -1), -1);
    EXPECT_EQ(futuretime(nullptr, 1), -1);
    EXPECT_EQ(futurecondtime(&ts, -1), -1);
    EXPECT_EQ(timeup(nullptr, 5), -1);
    EXPECT_EQ(timeup(&t, -1), -1);
    EXPECT_EQ(timeupms(&t, -1), -1);
    EXPECT_EQ(timeupsec(nullptr, 1), -1);
    EXPECT_EQ(tavoUSleep(-1), -1);
}

TEST(TimeTest, TimeupCountsFromThePastOnly) {
    timeval twoAgo = nowPlusUsec(-2000000);
    // A span that has just been reached counts as up. The clock is read again inside timeup, so at
    // least 2000000 µs have passed by then.
    EXPECT_EQ(timeup(&twoAgo, 2000000), 1);
    timeval lessAgo = nowPlusUsec(-1500000);
    // 1.5 s against 2 s leaves half a second for a slow run before the answer would change.
    EXPECT_EQ(timeup(&lessAgo, 2000000), 0);
    timeval future = nowPlusUsec(1000000);
    // Even a span of 0 is not up while the start still lies ahead.
    EXPECT_EQ(timeup(&future, 0), 0);
    timeval longAgo = tv(0, 0);  // more than 2^31 µs back: no overflow, just up
    EXPECT_EQ(timeup(&longAgo, INT_MAX), 1);
    EXPECT_EQ(timeupms(&twoAgo, 2000), 1);
    EXPECT_EQ(timeupms(&lessAgo, 2000), 0);
    // Whole seconds only: the microsecond part of the span truncates to 0.
    timeval halfAgo = nowPlusUsec(-500000);
    EXPECT_EQ(timeupsec(&twoAgo, 2), 1);
    EXPECT_EQ(timeupsec(&halfAgo, 2), 0);
}

TEST(TimeTest, PastAndRemainingAgainstTheWallClock) {
    timeval ago = nowPlusUsec(-3000000);
    int us = 0, ms = 0, s = 0;
    ASSERT_EQ(timepast(&ago, &us), 0);
    ASSERT_EQ(timepastms(&ago, &ms), 0);
    ASSERT_EQ(timepastsec(&ago, &s), 0);
    EXPECT_GE(us, 3000000);
    EXPECT_GE(ms, 3000);
    // Exact, because whole seconds are counted: it holds as long as less than a second goes by
    // since `ago` was made.
    EXPECT_EQ(s, 3);
    timeval base = nowPlusUsec(0);
    int remain = 0;
    ASSERT_EQ(timeremain(&base, 5000000, &remain), 0);
    // The lower bound allows the run up to a second between the two clock readings.
    EXPECT_GT(remain, 4000000);
    EXPECT_LE(remain, 5000000);
    ASSERT_EQ(timeremain(&base, -1000000, &remain), 0);
    EXPECT_LE(remain, -1000000);
}

TEST(TimeTest, FutureDeadlinesAreNormalised) {
    // Read before the deadline is made, so the deadline lies at least the full 1500000 µs after
    // it.
    timeval before = nowPlusUsec(0), f;
    ASSERT_EQ(futuretime(&f, 1500000), 0);
    EXPECT_GE(f.tv_usec, 0);
    EXPECT_LE(f.tv_usec, 999999);
    int d = 0;
    ASSERT_EQ(timediff(&before, &f, &d), 0);
    EXPECT_GE(d, 1500000);
    timespec ts;
    ASSERT_EQ(futurecondtime(&ts, 999999), 0);
    EXPECT_GE(ts.tv_nsec, 0);
    EXPECT_LE(ts.tv_nsec, 999999000);
    // The deadline is built from microseconds, so its nanoseconds are a multiple of 1000, at most
    // 999999 times 1000.
    EXPECT_EQ(ts.tv_nsec % 1000, 0);
}

TEST(TimeTest, SleepWaitsForTheWholeDuration) {
    EXPECT_EQ(tavoUSleep(0), 0);
    timeval start = nowPlusUsec(0);
    EXPECT_EQ(tavoUSleep(30000), 0);
    int slept = 0;
    ASSERT_EQ(timepast(&start, &slept), 0);
    EXPECT_GE(slept, 30000);
}

// The 100 ms tick of the watch loop is such a sleep: a wall clock stepped
// back (+20: the reading is 20 s ahead of the clock the wait runs on) must
// not hold it for the length of the step, nor a step forward cut it short.
TEST(TimeTest, SleepLastsItsDurationWhateverTheWallClockDoes) {
    for (long shift : {20L, -20L}) {
        wallclock::Step step(shift);
        long long start = wallclock::monotonicUsec();
        EXPECT_EQ(tavoUSleep(100000), 0) << "wall clock shifted by " << shift << " s";
        long long took = wallclock::monotonicUsec() - start;
        EXPECT_GE(took, 100000) << "wall clock shifted by " << shift << " s";
        // Less than the 20 s shift, so a sleep that waits out the step fails, while a slow machine
        // still has ample time.
        EXPECT_LT(took, 10000000) << "wall clock shifted by " << shift << " s";
    }
}

// The heartbeat rule stays on the wall clock: the control process writes
// wall-clock time.
TEST(TimeTest, TimeupStillFollowsTheWallClock) {
    timeval now = nowPlusUsec(0);
    // Set after `now` was read: the next reading is 3 s later, so the 2 s span is up without any
    // sleeping.
    wallclock::Step step(3);
    EXPECT_EQ(timeup(&now, 2000000), 1);
}

}  // namespace
