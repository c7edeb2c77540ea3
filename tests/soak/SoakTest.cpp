// The short soak of the test suite: two minutes of the random scenario
// (QUILLO_SOAK_SECONDS overrides), the same checks as the long run by hand.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tests/harness/QuilloRig.h"
#include "tests/soak/QuilloSoak.h"

namespace {

TEST(Soak, RandomScenarioKeepsDescriptorsAndMemoryFlat)
{
    if (isolateQuilloShm() != 0) fprintf(stderr, "note: using the machine's /dev/shm\n");
    quillo_soak_options o;
    const char* seconds = getenv("QUILLO_SOAK_SECONDS");
    o.seconds = seconds != nullptr ? atol(seconds) : 120;
    o.seed = 20240611;
    quillo_soak_result r;
    EXPECT_EQ(0, runQuilloSoak(o, &r)) << r.why;
    EXPECT_TRUE(r.ok) << r.why;
    EXPECT_GE(r.samples.size(), (size_t)(o.seconds / o.sample_seconds));
    ASSERT_FALSE(r.samples.empty());
    EXPECT_GT(r.samples.back().sounds, 10) << "the scenario played next to nothing";
    EXPECT_GT(r.stalls, 0) << "no heartbeat stall happened";
}

}  // namespace
