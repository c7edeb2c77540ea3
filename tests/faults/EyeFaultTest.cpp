// Eye units that fail at run time: one that stops reading (its input queue
// full, so the daemon's non-blocking writes fail at once) and one whose line
// is closed (writes fail with EIO). Neither may block the 100 ms pass, the
// other unit goes on, each failure is reported, and nothing is retried.
#include <errno.h>

#include "tests/faults/FaultFixture.h"

namespace {

using namespace faults;


const char* const kDev[2] = {"/dev/ttyS1", "/dev/ttyS0"};
const int ACT_MS = 4000;

class EyeFault : public FaultTest, public ::testing::WithParamInterface<int> {
protected:
    void startEyes()
    {
        startServe();
        ASSERT_EQ(0, set({"active=1", "eye0.param_r=8", "eye1.param_r=8"}));
        startDaemon({"-eye"});
        ASSERT_TRUE(waitQuilloRigStdout(&rig, "Attaching share memory structure", 0, ACT_MS)) << out();
    }
    void setLid(int unit, float lid) { ((volatile quillo_xctrl_block*)block)->eye_in[unit].lid = lid; }
    std::string writeError(int unit, const char* frame, int error)
    {
        return std::string("Error to port ") + kDev[unit] + ". Write error " + frame + ". Error : " +
               std::to_string(error) + "\n";
    }
    // While stopped, every pass sends both units the close frame: the
    // failing unit logs one error record per pass, the other gets its frames.
    void expectClosePassesGoOn(int failing)
    {
        int other = 1 - failing;
        size_t errors = countOf(err(), "Error closing the eye");
        ASSERT_EQ(0, set({"active=0"}));
        TickStats st = probeTick(other, 1500);
        printf("[tick] stopped, unit %d failing: unit %d got %d close passes, longest gap %.0f ms\n", failing,
               other, st.frames, st.max_gap_ms);
        EXPECT_GE(st.frames, 6);
        EXPECT_LT(st.max_gap_ms, 1000.0);
        EXPECT_GE(countOf(err(), "Error closing the eye"), errors + 5) << err();
        ASSERT_EQ(0, set({"active=1"}));
    }
};

TEST_P(EyeFault, UnitThatStopsReadingFailsAtOnceAndTheTickHolds)
{
    const int unit = GetParam();
    const int other = 1 - unit;
    startEyes();
    long filled = holdQuilloRigEye(&rig, unit);
    ASSERT_GT(filled, 0);
    printf("[hold] unit %d: its queue took %ld bytes before it was full\n", unit, filled);

    setLid(unit, 1.0f);
    ASSERT_TRUE(waitQuilloRigStdout(&rig, writeError(unit, "A1R08B0C0D0E0;", EAGAIN), 0, ACT_MS)) << out();
    expectTickHolds(other, "one unit not reading");
    expectClosePassesGoOn(unit);

    // Reading again: new frames arrive, the ones that failed are gone.
    ASSERT_EQ(0, releaseQuilloRigEye(&rig, unit));
    size_t from = quilloRigEyeSize(&rig, unit);
    setLid(unit, 2.0f);
    EXPECT_TRUE(waitQuilloRigEye(&rig, unit, "A2R08B0C0D0E0;", from, ACT_MS)) << quilloRigEye(&rig, unit);
    EXPECT_EQ(std::string::npos, quilloRigEye(&rig, unit).find("A1R08")) << "a failed frame was sent again";
    EXPECT_EQ(std::string::npos, quilloRigEye(&rig, unit).find('\xff')) << "filler leaked into the stream";
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

TEST_P(EyeFault, UnitWhoseLineIsClosedFailsWithAnErrorAndTheOtherGoesOn)
{
    const int unit = GetParam();
    const int other = 1 - unit;
    startEyes();
    ASSERT_EQ(0, unplugQuilloRigEye(&rig, unit));

    setLid(unit, 1.0f);
    ASSERT_TRUE(waitQuilloRigStdout(&rig, writeError(unit, "A1R08B0C0D0E0;", EIO), 0, ACT_MS)) << out();
    expectTickHolds(other, "one unit's line closed");
    expectClosePassesGoOn(unit);

    size_t from = quilloRigEyeSize(&rig, other);
    setLid(other, 3.0f);
    EXPECT_TRUE(waitQuilloRigEye(&rig, other, "A3R", from, ACT_MS)) << quilloRigEye(&rig, other);
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

INSTANTIATE_TEST_SUITE_P(BothUnits, EyeFault, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return "unit" + std::to_string(p.param); });

}  // namespace
