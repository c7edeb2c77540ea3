// The real daemon on virtual hardware (tests/harness), driven through the
// quilloctl peer: start-up, the command line, frames, stop and restart,
// heartbeat loss, a restarted control process, missing ports and a block
// that is not sized yet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness/QuilloRig.h"

namespace {

const char* const ESC_FRAME = "\x1b" "A0R08;";

/* Generous bounds: they catch a daemon that does not act at all, not one
 * that is slow (latency is the benchmark's business). */
const int ACT_MS = 3000;
const int STALE_MS = 6000;

size_t countOf(const std::string& text, const std::string& needle, size_t from = 0)
{
    size_t n = 0;
    for (size_t at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

class DriverE2E : public testing::Test {
public:
    /* Other test programs may use the block name at the same time. */
    static void SetUpTestSuite()
    {
        if (isolateQuilloShm() != 0)
            fprintf(stderr, "note: using the machine's /dev/shm\n");
    }
    void SetUp() override { removeQuilloBlock(); }
    void TearDown() override
    {
        stopQuilloRig(&rig);
        stopQuilloCtlServe(&serve);
        removeQuilloBlock();
    }

    void startDaemon(std::vector<std::string> args, bool ttyS1 = true, bool ttyS0 = true)
    {
        quillo_rig_options o;
        o.args = std::move(args);
        o.port_present[0] = ttyS1;
        o.port_present[1] = ttyS0;
        ASSERT_EQ(startQuilloRig(&rig, o), 0) << rig.error;
    }

    /* Both units at their start-up state, the peer serving a running block
     * whose eye inputs equal the default data, the daemon attached. */
    void startRunning()
    {
        ASSERT_EQ(startQuilloCtlServe(&serve), 0);
        ASSERT_EQ(setBlock({"active=1", "eye0.param_b=2", "eye0.param_c=1", "eye0.param_d=1", "eye0.param_r=8",
                            "eye1.param_b=2", "eye1.param_c=1", "eye1.param_d=1", "eye1.param_r=8"}),
                  0);
        startDaemon({"-eye"});
        ASSERT_TRUE(waitQuilloRigEye(&rig, 0, ESC_FRAME, 0, ACT_MS));
        ASSERT_TRUE(waitQuilloRigEye(&rig, 1, ESC_FRAME, 0, ACT_MS));
        ASSERT_TRUE(waitQuilloRigStdout(&rig, "Attaching share memory structure", 0, ACT_MS));
    }

    int setBlock(std::vector<std::string> fields)
    {
        fields.insert(fields.begin(), "set");
        return runQuilloCtl(fields);
    }

    /* Sets fields and returns the next frame a unit receives after that. */
    std::string frameAfter(int unit, const std::vector<std::string>& fields, int timeoutMs = ACT_MS)
    {
        size_t from = quilloRigEyeSize(&rig, unit);
        EXPECT_EQ(setBlock(fields), 0);
        size_t end = 0;
        if (!waitQuilloRigEye(&rig, unit, ";", from, timeoutMs, &end))
            return "(nothing)";
        return quilloRigEye(&rig, unit).substr(from, end + 1 - from);
    }

    /* Bytes a unit receives over `ms` from now. */
    std::string quietFor(int unit, int ms)
    {
        size_t from = quilloRigEyeSize(&rig, unit);
        usleep((useconds_t)ms * 1000);
        return quilloRigEye(&rig, unit).substr(from);
    }

    quillo_rig rig;
    quillo_ctl_serve serve;
};

TEST_F(DriverE2E, NoOutputAskedForPrintsTheQuestionAndFails)
{
    const std::vector<std::vector<std::string>> lines = {{}, {"-eyes", "snd", "-x"}};
    for (const auto& args : lines) {
        quillo_rig r;
        quillo_rig_options o;
        o.args = args;
        ASSERT_EQ(startQuilloRig(&r, o), 0) << r.error;
        int status = -1;
        ASSERT_TRUE(waitQuilloRigExit(&r, 10000, &status));
        stopQuilloRig(&r);
        /* A usage error, not a clean exit: a service must not take it for one. */
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_EQ(quilloRigStdout(&r), "What exactly do you want me to do ? \n\n");
        EXPECT_EQ(quilloRigEye(&r, 0), "") << "nothing opened";
        EXPECT_EQ(quilloRigEye(&r, 1), "");
        /* What was not understood is named, one error record each, and the
         * reason for the exit is an error record too. */
        std::string err = quilloRigStderr(&r);
        EXPECT_EQ(countOf(err, "\n"), args.size() + 1) << err;
        EXPECT_EQ(countOf(err, "|ERROR  |"), args.size() + 1) << err;
        for (const std::string& a : args)
            EXPECT_EQ(countOf(err, "Unknown option \"" + a + "\" ignored"), 1u) << err;
        EXPECT_EQ(countOf(err, "Neither -eye nor -snd given: nothing to do; exiting with status 2"), 1u) << err;
    }
}

TEST_F(DriverE2E, HelpAndVersionAnswerAndExit)
{
    struct Case {
        std::vector<std::string> args;
        const char* starts;
    };
    const Case cases[] = {
        {{"--help"}, "usage: quillo-eyesound [-eye] [-snd]"},
        {{"-eye", "--version"}, "quillo-eyesound 1."},
    };
    for (const Case& c : cases) {
        quillo_rig r;
        quillo_rig_options o;
        o.args = c.args;
        ASSERT_EQ(startQuilloRig(&r, o), 0) << r.error;
        int status = -1;
        ASSERT_TRUE(waitQuilloRigExit(&r, 10000, &status));
        stopQuilloRig(&r);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(quilloRigStdout(&r).rfind(c.starts, 0), 0u) << quilloRigStdout(&r);
        EXPECT_EQ(quilloRigEye(&r, 0), "") << "nothing opened";
    }
}

/* A running daemon told to stop: both units get the close frame, the
 * block is detached, exit status 0 (the time taken is printed). */
void expectOrderlyStop(DriverE2E* t, int sig)
{
    t->startRunning();
    ASSERT_EQ(t->frameAfter(0, {"eye0.lid=1", "eye1.lid=1"}), "A1R08B2C1D1E0;");
    ASSERT_TRUE(waitQuilloRigEye(&t->rig, 1, "A1R08B2C1D1E0;", 0, ACT_MS));
    size_t from[2] = {quilloRigEyeSize(&t->rig, 0), quilloRigEyeSize(&t->rig, 1)};
    size_t outFrom = quilloRigStdout(&t->rig).size();
    int64_t sent = quilloRigNow();
    ASSERT_EQ(kill(t->rig.pid, sig), 0);
    int status = -1;
    ASSERT_TRUE(waitQuilloRigExit(&t->rig, 5000, &status)) << "still running after the signal";
    printf("[stop] %s: exit %.0f ms after the signal\n", strsignal(sig), (double)(quilloRigNow() - sent) / 1000.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    /* The rig may still be reading what came just before the exit. */
    for (int u = 0; u < 2; ++u) {
        EXPECT_TRUE(waitQuilloRigEye(&t->rig, u, "A0;", from[u], ACT_MS)) << "unit " << u;
        EXPECT_EQ(quilloRigEye(&t->rig, u).substr(from[u]), "A0;") << "unit " << u;
    }
    const std::string stopping = "Stopping on signal " + std::to_string(sig);
    EXPECT_TRUE(waitQuilloRigStdout(&t->rig, stopping, outFrom, ACT_MS)) << quilloRigStdout(&t->rig);
    EXPECT_TRUE(waitQuilloRigStdout(&t->rig, "Detaching share memory structure", outFrom, ACT_MS));
}

TEST_F(DriverE2E, SigtermClosesTheEyesDetachesAndExitsZero)
{
    expectOrderlyStop(this, SIGTERM);
}

TEST_F(DriverE2E, SigintClosesTheEyesDetachesAndExitsZero)
{
    expectOrderlyStop(this, SIGINT);
}

/* A datagram socket in the place of systemd's notification socket. */
struct NotifyListener {
    std::string dir;
    std::string path;
    int fd = -1;
    NotifyListener()
    {
        char tmpl[] = "/tmp/quillo-notify-XXXXXX";
        dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        path = dir + "/notify";
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, (struct sockaddr*)&a, sizeof a), 0);
    }
    ~NotifyListener()
    {
        close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    /* Messages arriving within ms, each with its arrival time. */
    std::vector<std::pair<int64_t, std::string>> collect(int ms)
    {
        std::vector<std::pair<int64_t, std::string>> got;
        int64_t end = quilloRigNow() + (int64_t)ms * 1000;
        while (quilloRigNow() < end) {
            struct timeval tv = {0, 20000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                got.emplace_back(quilloRigNow(), std::string(buf, (size_t)n));
        }
        return got;
    }
};

TEST_F(DriverE2E, ServiceManagerHearsReadyWatchdogAndStatusChanges)
{
    NotifyListener manager;
    quillo_rig_options o;
    o.args = {"-eye"};
    o.port_present[1] = false;
    o.env = {"NOTIFY_SOCKET=" + manager.path, "WATCHDOG_USEC=400000"};
    ASSERT_EQ(startQuilloRig(&rig, o), 0) << rig.error;
    auto first = manager.collect(1500);
    ASSERT_FALSE(first.empty()) << quilloRigStdout(&rig);
    EXPECT_EQ(first[0].second, "READY=1\nWATCHDOG=1\nSTATUS=eyes: ttyS1 open, ttyS0 looked for; "
                               "sound: off; control block: searched for");

    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    auto later = manager.collect(1500);
    size_t feeds = 0;
    int64_t lastFeed = 0;
    double maxGapMs = 0;
    std::vector<std::string> statuses;
    for (const auto& m : later) {
        if (m.second == "WATCHDOG=1") {
            if (lastFeed != 0)
                maxGapMs = std::max(maxGapMs, (double)(m.first - lastFeed) / 1000.0);
            lastFeed = m.first;
            ++feeds;
        } else {
            statuses.push_back(m.second);
        }
    }
    printf("[notify] %zu watchdog messages in 1.5 s (WATCHDOG_USEC 400000), largest gap %.0f ms\n", feeds, maxGapMs);
    EXPECT_GE(feeds, 2u) << "the watchdog keeps being fed";
    ASSERT_EQ(statuses.size(), 1u) << "the status is sent once, when it changes";
    EXPECT_EQ(statuses[0], "STATUS=eyes: ttyS1 open, ttyS0 looked for; sound: off; "
                           "control block: attached");

    /* Without NOTIFY_SOCKET the daemon does not look for a manager. */
    stopQuilloRig(&rig);
    quillo_rig quiet;
    o.env = {"WATCHDOG_USEC=400000"};
    ASSERT_EQ(startQuilloRig(&quiet, o), 0) << quiet.error;
    ASSERT_TRUE(waitQuilloRigStdout(&quiet, "Attaching share memory structure", 0, ACT_MS));
    EXPECT_TRUE(manager.collect(600).empty());
}

TEST_F(DriverE2E, StartUpResetsAndSendsTheDefaultFrame)
{
    startDaemon({"-eye"});
    ASSERT_TRUE(waitQuilloRigEyeSize(&rig, 0, 7, ACT_MS));
    ASSERT_TRUE(waitQuilloRigEyeSize(&rig, 1, 7, ACT_MS));
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "OK. Serial Port /dev/ttyS0 [", 0, ACT_MS));
    /* No control block: nothing more reaches the units. */
    EXPECT_EQ(quietFor(0, 400), "");
    EXPECT_EQ(quilloRigEye(&rig, 0), ESC_FRAME);
    EXPECT_EQ(quilloRigEye(&rig, 1), ESC_FRAME);
    std::string out = quilloRigStdout(&rig);
    size_t s1 = out.find("OK. Serial Port /dev/ttyS1 [");
    size_t s0 = out.find("OK. Serial Port /dev/ttyS0 [");
    EXPECT_NE(s1, std::string::npos) << out;
    EXPECT_LT(s1, s0) << "unit 0 (ttyS1) is brought up first";
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

TEST_F(DriverE2E, OptionsAreEchoedAndSoundStartUpIsReported)
{
    startDaemon({"-wavP/opt/waves/", "-sndDplughw:1,0", "-mixDPCM", "-sndDhw:2,0", "-snd", "-eye", "-bogus"});
    ASSERT_TRUE(waitQuilloRigEyeSize(&rig, 1, 7, ACT_MS));
    /* The namespace has no card hw:2, so the mixer cannot be prepared and
     * sound is switched off for the run. */
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Error initializing (1) preparing the sound mixer", 0, ACT_MS));
    std::string out = quilloRigStdout(&rig);
    EXPECT_EQ(out.find("Sound Wave Path is set to  [/opt/waves//]\n"
                       "Sound Device is set to plughw:1,0; Mixer set to hw:1\n"
                       "Mixer element  is set to PCM\n"
                       "Sound Device is set to hw:2,0; Mixer set to hw:2\n"),
              0u)
        << out;
    EXPECT_EQ(countOf(quilloRigStderr(&rig), "Error initializing (1) preparing the sound mixer"), 1u);
    EXPECT_EQ(quilloRigEye(&rig, 0), ESC_FRAME) << "eyes unaffected by sound";
}

struct FrameCase {
    int unit;
    std::vector<std::string> fields;
    const char* frame;
};

TEST_F(DriverE2E, ChangedInputsReachTheirUnitAsFrames)
{
    startRunning();
    EXPECT_EQ(quietFor(0, 300), "") << "inputs equal to the start-up data send nothing";
    const FrameCase cases[] = {
        {0, {"eye0.lid=1"}, "A1R08B2C1D1E0;"},
        {1, {"eye1.lid=3.7", "eye1.param_b=-1.5", "eye1.param_c=0", "eye1.param_d=12", "eye1.param_e=4.2",
             "eye1.param_r=15.9"},
         "A3R15B-1C0D12E4;"},
        {0, {"eye0.param_r=5"}, "A1R05B2C1D1E0;"},
        {0, {"eye0.param_r=100"}, "A1R100B2C1D1E0;"},
        {0, {"eye0.lid=1.9"}, "(nothing)"}, /* truncates to the same frame */
        {0, {"eye0.lid=2"}, "A2R100B2C1D1E0;"},
        {0, {"eye0.lid=0"}, "A0R100;"},
        {0, {"eye0.lid=nan"}, "A-2147483648R100B2C1D1E0;"},
        {0, {"eye0.lid=inf", "eye0.param_b=-3e9"}, "A-2147483648R100B-2147483648C1D1E0;"},
    };
    for (const FrameCase& c : cases) {
        std::string other = quilloRigEye(&rig, 1 - c.unit);
        /* A frame comes within a tick or two; silence is given half a second. */
        int waitMs = std::string(c.frame) == "(nothing)" ? 500 : ACT_MS;
        EXPECT_EQ(frameAfter(c.unit, c.fields, waitMs), c.frame) << c.fields[0];
        EXPECT_EQ(quilloRigEye(&rig, 1 - c.unit), other) << "the other unit is left alone";
    }
}

TEST_F(DriverE2E, StoppedScenarioClosesEyesEveryPass)
{
    startRunning();
    ASSERT_EQ(frameAfter(0, {"eye0.lid=1"}), "A1R08B2C1D1E0;");
    size_t from0 = quilloRigEyeSize(&rig, 0);
    size_t from1 = quilloRigEyeSize(&rig, 1);
    ASSERT_EQ(setBlock({"active=0"}), 0);
    ASSERT_TRUE(waitQuilloRigEye(&rig, 0, "A0;A0;A0;A0;A0;", from0, ACT_MS));
    ASSERT_TRUE(waitQuilloRigEye(&rig, 1, "A0;A0;A0;A0;A0;", from1, ACT_MS));
    std::string closes = quilloRigEye(&rig, 0).substr(from0);
    EXPECT_EQ(closes.size() % 3, 0u);
    EXPECT_EQ(countOf(closes, "A0;") * 3, closes.size()) << "only close frames: " << closes;

    /* active 2: neither driven nor closed. */
    ASSERT_EQ(setBlock({"active=2", "eye0.lid=4"}), 0);
    usleep(300000);
    EXPECT_EQ(quietFor(0, 500), "");
    EXPECT_EQ(quietFor(1, 100), "");

    /* Running again with the inputs already seen... the lid change made
     * while at 2 is new, so exactly that frame follows, then silence. */
    ASSERT_EQ(frameAfter(0, {"active=1"}), "A4R08B2C1D1E0;");
    EXPECT_EQ(quietFor(0, 400), "");
}

TEST_F(DriverE2E, RestartWithUnchangedInputsSendsNoFrame)
{
    startRunning();
    ASSERT_EQ(frameAfter(0, {"eye0.lid=1"}), "A1R08B2C1D1E0;");
    size_t from = quilloRigEyeSize(&rig, 0);
    ASSERT_EQ(setBlock({"active=0"}), 0);
    ASSERT_TRUE(waitQuilloRigEye(&rig, 0, "A0;A0;", from, ACT_MS));
    ASSERT_EQ(setBlock({"active=1"}), 0);
    usleep(300000); /* a pass under way may still close once */
    EXPECT_EQ(quietFor(0, 600), "");
    EXPECT_EQ(quietFor(1, 100), "");
}

/* From `active` = 0 to the close frame on a unit, and close frames that
 * still come after `active` = 1 again, over a number of trials (figures
 * printed; the pass rules themselves are the unit tests'). */
TEST_F(DriverE2E, StopAndRestartTimingFigures)
{
    startRunning();
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    std::vector<double> latencies;
    int late = 0;
    for (int trial = 0; trial < 15; ++trial) {
        size_t from = quilloRigEyeSize(&rig, 0);
        usleep((useconds_t)(37000 * (trial % 3) + 5000));
        int64_t stopped = quilloRigNow();
        __atomic_store_n(&b->active, (uint8_t)0, __ATOMIC_RELAXED);
        size_t at = 0;
        ASSERT_TRUE(waitQuilloRigEye(&rig, 0, "A0;", from, ACT_MS, &at)) << "trial " << trial;
        latencies.push_back((double)(quilloRigEyeTime(&rig, 0, at) - stopped) / 1000.0);
        usleep(150000);
        int64_t restarted = quilloRigNow();
        size_t mark = quilloRigEyeSize(&rig, 0);
        __atomic_store_n(&b->active, (uint8_t)1, __ATOMIC_RELAXED);
        usleep(400000);
        std::string after = quilloRigEye(&rig, 0);
        for (size_t k = after.find("A0;", mark); k != std::string::npos; k = after.find("A0;", k + 3))
            late += quilloRigEyeTime(&rig, 0, k) - restarted > 20000 ? 1 : 0;
    }
    unmapQuilloBlock(b);
    std::sort(latencies.begin(), latencies.end());
    printf("[stop timing] active 0 -> A0; over %zu trials: min %.0f ms, median %.0f ms, max %.0f ms; "
           "close frames more than 20 ms after active 1: %d\n",
           latencies.size(), latencies.front(), latencies[latencies.size() / 2], latencies.back(), late);
}

TEST_F(DriverE2E, StalledHeartbeatDetachesOnceAndResumingReattachesOnce)
{
    startRunning();
    size_t outFrom = quilloRigStdout(&rig).size();
    size_t errFrom = quilloRigStderr(&rig).size();
    ASSERT_EQ(stallQuilloCtlServe(&serve), 0);
    size_t at = 0;
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Detaching share memory structure", outFrom, STALE_MS, &at));
    /* Judged by the heartbeat the peer last wrote, not by when the test
     * asked it to stall: a busy machine may have kept the peer from
     * beating for a while before that. */
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    const int64_t age = quillo_xctrl_heartbeat_age(b);
    unmapQuilloBlock(b);
    EXPECT_GE(age, QUILLO_XCTRL_STALE_US) << "detached before the heartbeat was 2 s old";

    /* Still stale: the eyes get their close frame on every pass, but the
     * block is not attached and dropped again each time. */
    size_t closesFrom = quilloRigEyeSize(&rig, 0);
    usleep(1200000);
    /* Twelve passes in that time; a busy machine may run fewer. */
    for (int waited = 0; waited < 20000 && countOf(quilloRigEye(&rig, 0).substr(closesFrom), "A0;") < 6; waited += 50)
        usleep(50000);
    std::string closes = quilloRigEye(&rig, 0).substr(closesFrom);
    EXPECT_GE(countOf(closes, "A0;"), 6u) << "close frames on every stale pass: " << closes;
    EXPECT_EQ(countOf(closes, "A0;") * 3, closes.size()) << closes;
    std::string out = quilloRigStdout(&rig).substr(outFrom);
    EXPECT_EQ(countOf(out, "Detaching share memory structure"), 1u) << out;
    EXPECT_EQ(countOf(out, "Attaching share memory structure"), 0u) << out;
    std::string err = quilloRigStderr(&rig).substr(errFrom);
    EXPECT_EQ(countOf(err, "Control block heartbeat is stale"), 1u) << err;

    ASSERT_EQ(resumeQuilloCtlServe(&serve), 0);
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Control block is back", outFrom, ACT_MS));
    usleep(400000);
    size_t settled = quilloRigStdout(&rig).size();
    EXPECT_EQ(quietFor(0, 500), "") << "attached and running: no more close frames";
    out = quilloRigStdout(&rig);
    EXPECT_EQ(countOf(out, "Attaching share memory structure", outFrom), 1u) << out.substr(outFrom);
    EXPECT_EQ(out.find("Detaching", settled), std::string::npos);
    EXPECT_EQ(frameAfter(1, {"eye1.lid=2"}), "A2R08B2C1D1E0;");
}

TEST_F(DriverE2E, NeverSetHeartbeatIsStaleAtOnceAndLoggedOnce)
{
    ASSERT_EQ(startQuilloCtlServe(&serve, {"--stalled"}), 0);
    ASSERT_EQ(setBlock({"active=1", "eye0.lid=1", "eye0.param_r=8"}), 0);
    startDaemon({"-eye"});
    /* Driven once on the first pass, then closed on every stale pass. */
    ASSERT_TRUE(waitQuilloRigEye(&rig, 0, "A1R08B0C0D0E0;A0;", 0, ACT_MS));
    ASSERT_TRUE(waitQuilloRigEye(&rig, 0, "A0;A0;A0;A0;A0;A0;A0;A0;", 0, ACT_MS));
    EXPECT_EQ(countOf(quilloRigEye(&rig, 0), "A1R08"), 1u);
    EXPECT_TRUE(waitQuilloRigEye(&rig, 1, "A0;A0;A0;A0;A0;A0;", 0, ACT_MS)) << "both units are closed";
    /* One attach, one detach, one warning: not ten lines a second. */
    std::string out = quilloRigStdout(&rig);
    EXPECT_EQ(countOf(out, "Attaching share memory structure"), 1u) << out;
    EXPECT_EQ(countOf(out, "Detaching share memory structure"), 1u) << out;
    EXPECT_EQ(countOf(quilloRigStderr(&rig), "Control block heartbeat is stale"), 1u) << quilloRigStderr(&rig);

    /* The control process starts beating: served from the next pass. */
    ASSERT_EQ(resumeQuilloCtlServe(&serve), 0);
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Control block is back", 0, ACT_MS));
    usleep(300000); /* a stale pass under way may still close once */
    ASSERT_EQ(frameAfter(1, {"eye1.lid=3"}), "A3R00B0C0D0E0;");
}

TEST_F(DriverE2E, RestartedControlProcessIsFoundAgain)
{
    startRunning();
    ASSERT_EQ(frameAfter(0, {"eye0.lid=1"}), "A1R08B2C1D1E0;");
    /* The control process goes away with its block, and a new one starts. */
    stopQuilloCtlServe(&serve);
    removeQuilloBlock();
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    size_t from = quilloRigEyeSize(&rig, 0);
    ASSERT_EQ(setBlock({"active=1", "eye0.lid=3", "eye0.param_b=2", "eye0.param_c=1", "eye0.param_d=1",
                        "eye0.param_r=8"}),
              0);
    /* The old mapping goes stale, the daemon searches and finds the new one. */
    size_t at = 0;
    ASSERT_TRUE(waitQuilloRigEye(&rig, 0, "A3R08B2C1D1E0;", from, STALE_MS, &at));
    std::string before = quilloRigEye(&rig, 0).substr(from, at - from);
    EXPECT_EQ(countOf(before, "A0;") * 3, before.size()) << "only close frames before: " << before;
}

/* A port missing at start-up no longer switches the eyes off: the unit
 * that is there is driven, the missing one is looked for about once a
 * second and, once plugged in, gets the reset byte and its current frame
 * (here the close frame of a stopped scenario, then its next input). */
TEST_F(DriverE2E, MissingPortIsLookedForAndTheOtherUnitIsDriven)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    ASSERT_EQ(setBlock({"active=1", "eye0.lid=1", "eye1.lid=2"}), 0);
    startDaemon({"-eye"}, true, false);
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "ERROR. Serial Port /dev/ttyS0 can't be opened, with ERR NO 2\n", 0,
                                    ACT_MS));
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Eye unit /dev/ttyS0 is not there; looking for it every second", 0, ACT_MS));
    ASSERT_TRUE(waitQuilloRigEye(&rig, 0, std::string(ESC_FRAME) + "A1R00B0C0D0E0;", 0, ACT_MS))
        << "the unit that is there is started and driven: " << quilloRigEye(&rig, 0);
    EXPECT_EQ(frameAfter(0, {"eye0.lid=3"}), "A3R00B0C0D0E0;");
    usleep(1500000); /* attempts go on without a line each */
    EXPECT_EQ(countOf(quilloRigStdout(&rig), "can't be opened"), 1u) << quilloRigStdout(&rig);
    EXPECT_EQ(countOf(quilloRigStderr(&rig), "\n"), 1u) << quilloRigStderr(&rig);

    ASSERT_EQ(plugQuilloRigEye(&rig, 1), 0);
    int64_t plugged = quilloRigNow();
    size_t at = 0;
    const std::string current = std::string("\x1b") + "A2R00B0C0D0E0;";
    ASSERT_TRUE(waitQuilloRigEye(&rig, 1, current, 0, ACT_MS, &at)) << quilloRigEye(&rig, 1);
    printf("[plug] unit 1 had its reset and frame %.0f ms after it appeared\n",
           (double)(quilloRigEyeTime(&rig, 1, at) - plugged) / 1000.0);
    EXPECT_EQ(quilloRigEye(&rig, 1), current) << "reset and the current frame, nothing else";
    EXPECT_TRUE(waitQuilloRigStdout(&rig, "Eye unit /dev/ttyS0 is back", 0, ACT_MS));
    EXPECT_EQ(frameAfter(1, {"eye1.lid=4"}), "A4R00B0C0D0E0;");
    size_t from = quilloRigEyeSize(&rig, 1);
    ASSERT_EQ(setBlock({"active=0"}), 0);
    EXPECT_TRUE(waitQuilloRigEye(&rig, 1, "A0;A0;", from, ACT_MS)) << "closed with the other";
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

/* Under the journal's stream: failure lines on the console carry the error
 * priority as the log records do, and no line carries colour codes. */
TEST_F(DriverE2E, JournalGetsErrorPriorityOnFailureLinesAndNoColours)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    ASSERT_EQ(setBlock({"active=1", "eye0.lid=1"}), 0);
    quillo_rig_options o;
    o.args = {"-eye", "-Eye"};
    o.port_present[1] = false;
    o.journal_stream = true;
    ASSERT_EQ(startQuilloRig(&rig, o), 0) << rig.error;
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Attaching share memory structure", 0, ACT_MS)) << quilloRigStdout(&rig);
    ASSERT_TRUE(waitQuilloRigEye(&rig, 0, "A1R00B0C0D0E0;", 0, ACT_MS));
    usleep(200000);
    std::string out = quilloRigStdout(&rig);
    const std::string failures[] = {
        "\n<3>ERROR. Serial Port /dev/ttyS0 can't be opened, with ERR NO 2\n",
        "|ERROR  |",
        "Unknown option \"-Eye\" ignored",
    };
    EXPECT_EQ(out.rfind("<3>", 0), 0u) << "the first line, the unknown option: " << out;
    for (const std::string& f : failures)
        EXPECT_NE(out.find(f), std::string::npos) << f << " in:\n" << out;
    EXPECT_NE(out.find("\n<6>"), std::string::npos) << "records at info priority: " << out;
    EXPECT_NE(out.find("\n<4>"), std::string::npos) << "the missing unit's warning: " << out;
    EXPECT_EQ(out.find("\033"), std::string::npos) << "no colour codes: " << out;
    /* Every log record, and the failure line, starts with its priority. */
    EXPECT_EQ(countOf(out, "<3>") + countOf(out, "<4>") + countOf(out, "<6>") + countOf(out, "<7>"),
              countOf(out, "|ERROR  |") + countOf(out, "|WARNING|") + countOf(out, "|INFO   |") + countOf(out, "|TRACE  |") + 1)
        << out;
    EXPECT_EQ(countOf(out, "<3>ERROR. Serial Port"), 1u) << out;
}

/* A control process of its own user makes the block 0660 in its group.
 * The daemon, run with nothing but CAP_SYS_RAWIO as the unit gives it,
 * serves the block when it holds that group; outside the group it says
 * once, at error priority, who owns the block and which groups it has,
 * and the status line says "no permission". */
struct OtherUsersBlock {
    quillo_xctrl_block* block = nullptr;
    std::atomic<bool> beating{true};
    std::thread beat;
    /* The block made by uid `user` in group `group`, kept beating. */
    int make(uid_t user, gid_t group)
    {
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0)
                _exit(2);
            umask(0077);
            int fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDWR | O_CREAT | O_EXCL, 0660);
            if (fd == -1 || fchmod(fd, 0660) != 0 || ftruncate(fd, 76) != 0)
                _exit(3);
            _exit(0);
        }
        int status = -1;
        if (child == -1 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return -1;
        block = mapQuilloBlock();
        if (block == nullptr)
            return -1;
        block->active = 1;
        block->eye_in[0].lid = 1.0f;
        beat = std::thread([this] {
            while (beating.load()) {
                struct timeval now;
                gettimeofday(&now, nullptr);
                block->heartbeat.tv_sec = now.tv_sec;
                block->heartbeat.tv_usec = now.tv_usec;
                usleep(100000);
            }
        });
        return 0;
    }
    ~OtherUsersBlock()
    {
        beating = false;
        if (beat.joinable())
            beat.join();
        if (block != nullptr)
            unmapQuilloBlock(block);
        removeQuilloBlock();
    }
};

TEST_F(DriverE2E, BlockOfAnotherUserIsServedThroughItsGroupOnlyAndARefusalIsSaidOnce)
{
    const uid_t user = 4242;
    const gid_t daemonGroup = 4343;
    struct Case {
        gid_t group;
        bool served;
    } cases[] = {{daemonGroup, true}, {4344, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("block in group " + std::to_string(c.group));
        removeQuilloBlock();
        OtherUsersBlock other;
        ASSERT_EQ(other.make(user, c.group), 0);
        NotifyListener manager;
        quillo_rig r;
        quillo_rig_options o;
        o.args = {"-eye"};
        o.env = {"NOTIFY_SOCKET=" + manager.path};
        o.use_default_emulator = false;
        o.emulator = {"setpriv", "--bounding-set=-all,+sys_rawio", "--inh-caps=-all",
                      "--groups=" + std::to_string(daemonGroup), "--"};
        for (const std::string& e : quilloRigEmulator())
            o.emulator.push_back(e);
        ASSERT_EQ(startQuilloRig(&r, o), 0) << r.error;
        ASSERT_TRUE(waitQuilloRigEye(&r, 0, ESC_FRAME, 0, ACT_MS)) << quilloRigStdout(&r) << quilloRigStderr(&r);
        /* The daemon really has nothing but CAP_SYS_RAWIO. */
        std::string status;
        FILE* f = fopen(("/proc/" + std::to_string(r.pid) + "/status").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr)
            status += line;
        fclose(f);
        EXPECT_NE(status.find("CapEff:\t0000000000020000\n"), std::string::npos) << status;
        auto messages = manager.collect(1500);
        std::string last;
        for (const auto& m : messages)
            last = m.second;
        std::string err = quilloRigStderr(&r);
        if (c.served) {
            EXPECT_TRUE(waitQuilloRigEye(&r, 0, "A1R00B0C0D0E0;", 0, ACT_MS)) << quilloRigEye(&r, 0) << err;
            EXPECT_NE(last.find("control block: attached"), std::string::npos) << last;
            EXPECT_EQ(err.find("may not be opened"), std::string::npos) << err;
            continue;
        }
        const std::string refusal = "Control block /dev/shm/" + std::string(QUILLO_XCTRL_SHM_NAME) +
                                    " may not be opened (Permission denied): owner 4242, group 4344, mode 0660; "
                                    "this daemon runs as user 0 (root), group 0 (root), supplementary groups 4343";
        EXPECT_EQ(countOf(err, refusal), 1u) << "once, though every pass is refused:\n" << err;
        EXPECT_EQ(countOf(err, "\n"), 1u) << err;
        EXPECT_NE(err.find("|ERROR  |"), std::string::npos) << err;
        EXPECT_NE(last.find("control block: no permission"), std::string::npos) << last;
        EXPECT_EQ(quilloRigEye(&r, 0), ESC_FRAME) << "nothing served";
    }
}

TEST_F(DriverE2E, UnsizedBlockIsNotAttachedUntilSized)
{
    int fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDWR | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    startDaemon({"-eye"});
    ASSERT_TRUE(waitQuilloRigEyeSize(&rig, 0, 7, ACT_MS));
    ASSERT_EQ(ftruncate(fd, 40), 0);
    usleep(500000);
    EXPECT_TRUE(isQuilloRigRunning(&rig)) << "no SIGBUS on a short block";
    EXPECT_EQ(quilloRigStdout(&rig).find("Attaching"), std::string::npos);

    /* Sized and filled like a control process would: attached and served. */
    ASSERT_EQ(ftruncate(fd, 76), 0);
    close(fd);
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    ASSERT_EQ(setBlock({"active=1", "eye1.lid=1"}), 0);
    ASSERT_TRUE(waitQuilloRigEye(&rig, 1, "A1R00B0C0D0E0;", 7, ACT_MS));
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

}  // namespace
