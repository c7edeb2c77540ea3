// A stop (SIGTERM) that meets a fault: a start-up step that hangs (the
// sound card's open blocks for good) and an eye unit that is not reading.
// The daemon still ends at once with status 0, its units get their close
// frame whenever they can take it within the time given, and a service
// manager never hears READY=1 from a daemon told to stop while starting.
// The time from the signal to the exit is printed.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "tests/faults/FaultFixture.h"

namespace {

using namespace faults;

const int ACT_MS = 4000;

/* A datagram socket where the service manager's would be. */
struct Manager {
    std::string path;
    int fd = -1;
    explicit Manager(const std::string& dir) : path(dir + "/notify")
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, (struct sockaddr*)&a, sizeof a), 0) << path;
    }
    ~Manager()
    {
        close(fd);
        unlink(path.c_str());
    }
    /* Everything received so far, messages joined by a blank line. */
    std::string received()
    {
        std::string all;
        char buf[512];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            all += std::string(buf, (size_t)n) + "\n\n";
        return all;
    }
};

class StopFault : public FaultTest {
public:
    using FaultTest::writeCard;
    using FaultTest::writeWaveDir;
    // SIGTERM now; true once the daemon has ended, with its status and the
    // time the exit took printed under `what`.
    bool stopAndWait(const char* what, int* status, int ms = 5000)
    {
        int64_t sent = quilloRigNow();
        EXPECT_EQ(kill(rig.pid, SIGTERM), 0);
        if (!waitQuilloRigExit(&rig, ms, status))
            return false;
        printf("[stop] %s: exit %.0f ms after SIGTERM\n", what, (double)(quilloRigNow() - sent) / 1000.0);
        return true;
    }
};

/* The card's frame file is a FIFO nobody reads, so the card's open blocks
 * for good, after the eye units have been started. The stop comes
 * `after_ms` after the units' first frames: once the open waits, or at
 * once, while the start-up may still be on its way to the open. */
void stopWhileTheCardsOpenHangs(StopFault* t, int after_ms)
{
    quillo_rig& rig = t->rig;
    const std::string& dir = t->dir;
    t->writeWaveDir();
    ASSERT_EQ(mkfifo((dir + "/pcm.raw").c_str(), 0600), 0);
    t->writeCard();
    ASSERT_EQ(0, t->startServe({"active=1", "eye0.param_r=8", "eye1.param_r=8"})) << t->why;
    Manager manager(dir);
    std::vector<std::string> args = {"-eye"};
    for (const std::string& a : t->soundArgs())
        args.push_back(a);
    ASSERT_EQ(0, t->startDaemon(args, {"NOTIFY_SOCKET=" + manager.path})) << t->why;
    for (int u = 0; u < 2; ++u)
        ASSERT_TRUE(waitQuilloRigEye(&rig, u, "\x1b" "A0R08;", 0, ACT_MS)) << t->out();
    usleep((useconds_t)after_ms * 1000);
    ASSERT_TRUE(isQuilloRigRunning(&rig));
    ASSERT_EQ(t->out().find("Attaching share memory structure"), std::string::npos)
        << "the start-up is held up in the card's open:\n" << t->out();
    size_t from[2] = {quilloRigEyeSize(&rig, 0), quilloRigEyeSize(&rig, 1)};

    int status = -1;
    ASSERT_TRUE(t->stopAndWait(after_ms > 0 ? "card open hanging" : "card open hanging, stop on the way to it",
                               &status))
        << "SIGTERM did not end a start-up that waits\n" << t->out();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int u = 0; u < 2; ++u) {
        EXPECT_TRUE(waitQuilloRigEye(&rig, u, "A0;", from[u], ACT_MS)) << "unit " << u;
        EXPECT_EQ(quilloRigEye(&rig, u).substr(from[u]), "A0;") << "unit " << u;
    }
    EXPECT_TRUE(waitQuilloRigStdout(&rig, "Stopping on signal 15", 0, ACT_MS)) << t->out();
    std::string told = manager.received();
    EXPECT_EQ(told.find("READY=1"), std::string::npos) << told;
    EXPECT_NE(told.find("STOPPING=1"), std::string::npos) << told;
}

TEST_F(StopFault, StopWhileTheCardsOpenHangsEndsTheDaemonWithoutReady)
{
    stopWhileTheCardsOpenHangs(this, 500);
}

TEST_F(StopFault, StopOnTheWayToAnOpenThatHangsEndsTheDaemonToo)
{
    stopWhileTheCardsOpenHangs(this, 0);
}

/* A stop while a unit is not reading: the unit gets its close frame once
 * it reads again within the time given; one that never reads again holds
 * the stop up no longer than that, and is named. Unit 1 gets its close
 * frame either way. release_ms -1: unit 0 never reads again. */
void stopWhileUnitZeroIsNotReading(StopFault* t, int release_ms)
{
    quillo_rig* rig = &t->rig;
    ASSERT_EQ(0, t->startServe({"active=1", "eye0.param_r=8", "eye1.param_r=8"})) << t->why;
    quillo_rig_options o;
    o.args = {"-eye"};
    ASSERT_EQ(0, startQuilloRig(rig, o)) << rig->error;
    t->live()->eye_in[0].lid = 7.0f;
    t->live()->eye_in[1].lid = 7.0f;
    ASSERT_TRUE(waitQuilloRigEye(rig, 0, "A7R08B0C0D0E0;", 0, ACT_MS)) << t->out();
    ASSERT_TRUE(waitQuilloRigEye(rig, 1, "A7R08B0C0D0E0;", 0, ACT_MS)) << t->out();
    size_t from[2] = {quilloRigEyeSize(rig, 0), quilloRigEyeSize(rig, 1)};
    ASSERT_GT(holdQuilloRigEye(rig, 0), 0);

    int64_t sent = quilloRigNow();
    ASSERT_EQ(kill(rig->pid, SIGTERM), 0);
    if (release_ms >= 0) {
        usleep((useconds_t)release_ms * 1000);
        ASSERT_EQ(releaseQuilloRigEye(rig, 0), 0);
    }
    int status = -1;
    ASSERT_TRUE(waitQuilloRigExit(rig, 5000, &status)) << "still running after SIGTERM";
    printf("[stop] unit 0 not reading (%s): exit %.0f ms after SIGTERM\n",
           release_ms >= 0 ? "reads again after 200 ms" : "never reads again",
           (double)(quilloRigNow() - sent) / 1000.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(waitQuilloRigEye(rig, 1, "A0;", from[1], ACT_MS));
    EXPECT_EQ(quilloRigEye(rig, 1).substr(from[1]), "A0;");
    const std::string named = "Eye unit /dev/ttyS1 did not take the close frame within 500 ms";
    if (release_ms >= 0) {
        EXPECT_TRUE(waitQuilloRigEye(rig, 0, "A0;", from[0], ACT_MS)) << quilloRigEye(rig, 0).substr(from[0]);
        EXPECT_EQ(quilloRigEye(rig, 0).substr(from[0]), "A0;");
        EXPECT_EQ(t->err(), "") << "no error: the unit took its close frame";
    } else {
        EXPECT_TRUE(waitQuilloRigStderr(rig, named, 0, ACT_MS)) << t->err();
        EXPECT_EQ(countOf(t->err(), "\n"), 1u) << "that one record only: " << t->err();
    }
}

TEST_F(StopFault, StopWhileAUnitIsNotReadingWaitsForItsCloseFrame)
{
    stopWhileUnitZeroIsNotReading(this, 200);
}

TEST_F(StopFault, StopWhileAUnitNeverReadsAgainEndsAfterTheTimeGiven)
{
    stopWhileUnitZeroIsNotReading(this, -1);
}

}  // namespace
