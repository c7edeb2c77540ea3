// Eye units that fail at run time and come back: one that stops reading
// (its queue full, so the daemon's non-blocking writes fail at once), one
// with room for only part of a frame, one unplugged and plugged in again,
// one that talks on its line. None may block the 100 ms pass, the other
// unit goes on, every frame reaches a unit whole or not at all, and each
// unit gets the frame last commanded once it can take it again. The time
// from the end of each fault to the unit receiving again is printed as
// "recovered after".
#include <errno.h>

#include <regex>

#include "tests/faults/FaultFixture.h"

namespace {

using namespace faults;

const char* const kDev[2] = {"/dev/ttyS1", "/dev/ttyS0"};
const int ACT_MS = 4000;

std::string frame(int lid)
{
    return "A" + std::to_string(lid) + "R08B0C0D0E0;";
}

// True when `stream` is nothing but whole frames (and reset bytes).
bool wholeFrames(const std::string& stream)
{
    static const std::regex frames("(\x1b|A0;|A-?[0-9]+R-?[0-9]+;|A-?[0-9]+R-?[0-9]+(B-?[0-9]+C-?[0-9]+D-?[0-9]+E-?[0-9]+);)*");
    return std::regex_match(stream, frames);
}

class EyeFault : public FaultTest, public ::testing::WithParamInterface<int> {
protected:
    // Both units running from lids 7, the daemon attached. Cooked: the
    // lines start as fresh serial ports (echo, XON/XOFF, CR/LF mapping).
    void startEyes(bool cooked = false)
    {
        ASSERT_EQ(0, startServe({"active=1", "eye0.param_r=8", "eye1.param_r=8"})) << why;
        quillo_rig_options o;
        o.args = {"-eye"};
        o.eye_cooked = cooked;
        ASSERT_EQ(0, startQuilloRig(&rig, o)) << rig.error;
        for (int u = 0; u < 2; ++u) {
            live()->eye_in[u].lid = 7.0f;
            ASSERT_TRUE(waitQuilloRigEye(&rig, u, frame(7), 0, ACT_MS)) << quilloRigEye(&rig, u) << out();
        }
    }
    void setLid(int unit, int lid) { live()->eye_in[unit].lid = (float)lid; }
    std::string writeError(int unit, const std::string& frame, int error)
    {
        return std::string("Error to port ") + kDev[unit] + ". Write error " + frame + ". Error : " +
               std::to_string(error) + "\n";
    }
    std::string eyeFrom(int unit, size_t from) { return quilloRigEye(&rig, unit).substr(from); }
    // Waits for `needle` from `from` on; prints the time from `since` to
    // the needle's first byte.
    void expectRecovered(int unit, const std::string& needle, size_t from, int64_t since, const char* what)
    {
        size_t at = 0;
        ASSERT_TRUE(waitQuilloRigEye(&rig, unit, needle, from, ACT_MS, &at)) << what << ": " << eyeFrom(unit, from);
        printf("[recovered] %s, unit %d: recovered after %.0f ms\n", what, unit,
               (double)(quilloRigEyeTime(&rig, unit, at) - since) / 1000.0);
    }
    // While stopped, every pass sends both units the close frame; the
    // other unit gets its close frames.
    void expectClosePassesGoOn(int failing)
    {
        int other = 1 - failing;
        ASSERT_EQ(0, set({"active=0"}));
        TickStats st = probeTick(other, 1500);
        printf("[tick] stopped, unit %d failing: unit %d got %d close passes, longest gap %.0f ms\n", failing,
               other, st.frames, st.max_gap_ms);
        EXPECT_GE(st.frames, 6);
        EXPECT_LT(st.max_gap_ms, 1000.0);
        ASSERT_EQ(0, set({"active=1"}));
    }
};

TEST_P(EyeFault, UnitThatStopsReadingGetsTheLastFrameOnceItReadsAgain)
{
    const int unit = GetParam();
    const int other = 1 - unit;
    startEyes();
    size_t from = quilloRigEyeSize(&rig, unit);
    long filled = holdQuilloRigEye(&rig, unit);
    ASSERT_GT(filled, 0);
    printf("[hold] unit %d: its queue took %ld bytes before it was full\n", unit, filled);

    setLid(unit, 1);
    ASSERT_TRUE(waitQuilloRigStdout(&rig, writeError(unit, frame(1), EAGAIN), 0, ACT_MS)) << out();
    expectTickHolds(other, "one unit not reading");

    // Reading again: the frame it could not take comes by itself, whole.
    ASSERT_EQ(0, releaseQuilloRigEye(&rig, unit));
    expectRecovered(unit, frame(1), from, quilloRigNow(), "queue full, then read again");

    // Stopped while full: each pass's close frame fails and is logged; the
    // unit gets one close frame once it reads, then what changes later.
    ASSERT_GT(holdQuilloRigEye(&rig, unit), 0);
    size_t errors = countOf(err(), "Error closing the eye");
    expectClosePassesGoOn(unit);
    EXPECT_GE(countOf(err(), "Error closing the eye"), errors + 5) << err();
    size_t mark = quilloRigEyeSize(&rig, unit);
    ASSERT_EQ(0, releaseQuilloRigEye(&rig, unit));
    expectRecovered(unit, "A0;", mark, quilloRigNow(), "stopped while full, then read again");
    setLid(unit, 2);
    EXPECT_TRUE(waitQuilloRigEye(&rig, unit, frame(2), mark, ACT_MS)) << eyeFrom(unit, mark);
    EXPECT_EQ(eyeFrom(unit, mark), "A0;" + frame(2));
    EXPECT_TRUE(wholeFrames(eyeFrom(unit, from))) << eyeFrom(unit, from);
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

TEST_P(EyeFault, UnitWithRoomForPartOfAFrameGetsEveryFrameWhole)
{
    const int unit = GetParam();
    const int other = 1 - unit;
    startEyes();
    size_t from = quilloRigEyeSize(&rig, unit);
    ASSERT_GT(narrowQuilloRigEye(&rig, unit, 5), 0) << "the pty recipe for a line with 5 bytes of room failed";

    setLid(unit, 1); // 5 bytes of it fit, the rest waits
    usleep(300000);
    setLid(unit, 2); // may not start before the first is finished
    ASSERT_TRUE(waitQuilloRigStdout(&rig, writeError(unit, frame(2), EAGAIN), 0, ACT_MS)) << out();
    expectTickHolds(other, "one unit with room for part of a frame");

    ASSERT_EQ(0, releaseQuilloRigEye(&rig, unit));
    int64_t released = quilloRigNow();
    size_t at = 0;
    ASSERT_TRUE(waitQuilloRigEye(&rig, unit, frame(2), from, ACT_MS, &at)) << eyeFrom(unit, from);
    printf("[recovered] room for part of a frame, unit %d: recovered after %.0f ms (both frames complete)\n", unit,
           (double)(quilloRigEyeTime(&rig, unit, at + frame(2).size() - 1) - released) / 1000.0);
    usleep(300000);
    EXPECT_EQ(eyeFrom(unit, from), frame(1) + frame(2));
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

TEST_P(EyeFault, UnitUnpluggedAndPluggedInAgainIsResetAndGetsItsFrame)
{
    const int unit = GetParam();
    const int other = 1 - unit;
    startEyes();
    ASSERT_EQ(0, unplugQuilloRigEye(&rig, unit));
    setLid(unit, 1);
    const std::string lost = std::string("Eye unit ") + kDev[unit] + " lost";
    ASSERT_TRUE(waitQuilloRigStderr(&rig, lost, 0, ACT_MS)) << err();
    expectTickHolds(other, "one unit unplugged");
    expectClosePassesGoOn(unit); // reopen attempts in between: no line each
    setLid(unit, 3);
    usleep(300000);
    EXPECT_EQ(countOf(err(), lost), 1u) << err();
    EXPECT_EQ(countOf(err(), "\n"), 1u) << "one record for the loss, none per attempt:\n" << err();

    size_t from = quilloRigEyeSize(&rig, unit);
    ASSERT_EQ(0, replugQuilloRigEye(&rig, unit));
    expectRecovered(unit, "\x1b" + frame(3), from, quilloRigNow(), "unplugged, then plugged in again");
    EXPECT_TRUE(waitQuilloRigStdout(&rig, std::string("Eye unit ") + kDev[unit] + " is back", 0, ACT_MS)) << out();
    setLid(unit, 4);
    EXPECT_TRUE(waitQuilloRigEye(&rig, unit, frame(4), from, ACT_MS)) << eyeFrom(unit, from);
    EXPECT_EQ(eyeFrom(unit, from), "\x1b" + frame(3) + frame(4));
    EXPECT_EQ(countOf(out(), " is back"), 1u) << out();
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

TEST_P(EyeFault, UnitThatTalksStopsNothingAndHearsNoEcho)
{
    const int unit = GetParam();
    startEyes(true);
    size_t from = quilloRigEyeSize(&rig, unit);
    // XOFF, noise (XON, interrupt, suspend, a line end, NUL), XOFF, "ok\r".
    ASSERT_EQ(0, sendQuilloRigEye(&rig, unit, "\x13"));
    ASSERT_EQ(0, sendQuilloRigEye(&rig, unit, std::string("\x11\x03\x1a\x7f\xfe\n\0#\x13", 10)));
    ASSERT_EQ(0, sendQuilloRigEye(&rig, unit, "ok\r"));
    std::string sent;
    for (int lid = 1; lid <= 5; ++lid) {
        setLid(unit, lid);
        sent += frame(lid);
        ASSERT_TRUE(waitQuilloRigEye(&rig, unit, frame(lid), from, ACT_MS)) << eyeFrom(unit, from) << out();
    }
    usleep(300000);
    EXPECT_EQ(eyeFrom(unit, from), sent) << "frames byte for byte, nothing echoed";
    EXPECT_EQ(std::string::npos, out().find("Write error")) << out();
}

INSTANTIATE_TEST_SUITE_P(BothUnits, EyeFault, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return "unit" + std::to_string(p.param); });

}  // namespace
