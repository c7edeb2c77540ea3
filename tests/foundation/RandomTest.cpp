// Random helpers over rand(): ranges, draws consumed, same seed same sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "foundation/containers/TAVOMisc.h"

namespace {

// Each test seeds rand() itself, then checks the helpers' results and, by replaying the same seed,
// how far they moved the sequence. A helper that took one draw too many or too few would shift the
// value that follows.
TEST(RandomTest, CertainDrawsConsumeNoRandomNumber) {
    srand(7);
    int expected = rand();
    srand(7);
    EXPECT_EQ(inprob(0), 0);
    EXPECT_EQ(inprob(-5), 0);
    EXPECT_EQ(inprob(100), 1);
    EXPECT_EQ(inprob(250), 1);
    EXPECT_EQ(rand(), expected);
}

TEST(RandomTest, NanPercentConsumesOneDrawAndSaysNo) {
    srand(11);
    rand();
    int second = rand();
    srand(11);
    // NaN is neither certain yes nor certain no, so it costs a draw: the next rand() must give the
    // second value of the seed.
    EXPECT_EQ(inprob(std::nanf("")), 0);
    EXPECT_EQ(rand(), second);
}

TEST(RandomTest, HalfProbabilityIsAboutHalf) {
    srand(3);
    int yes = 0;
    for (int i = 0; i < 20000; ++i) yes += inprob(50);
    // The band is 600 either side of 10000, over eight standard deviations (about 71).
    EXPECT_GT(yes, 9400);
    EXPECT_LT(yes, 10600);
}

TEST(RandomTest, NextFloatStaysInUnitRangeAndRepeatsForASeed) {
    srand(42);
    std::vector<float> first;
    for (int i = 0; i < 10000; ++i) {
        float f = nextFloat();
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
        first.push_back(f);
    }
    srand(42);
    for (float f : first) ASSERT_EQ(nextFloat(), f);
}

TEST(RandomTest, UfuncClampsNegativesAndNan) {
    struct Case {
        float in, out;
    } cases[] = {{-0.5f, 0.0f}, {2.5f, 2.5f}, {0.0f, 0.0f}, {-1e30f, 0.0f}};
    for (const Case& c : cases) EXPECT_EQ(ufunc(c.in), c.out) << c.in;
    EXPECT_EQ(ufunc(std::nanf("")), 0.0f);
}

}  // namespace
