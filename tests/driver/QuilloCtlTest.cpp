// The control-process peer: the block it creates, the fields it writes,
// its refusals, and stalling its heartbeat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/QuilloRig.h"

namespace {

// Runs quilloctl as a child process and checks its exit status, its output and the bytes it leaves
// in the shared-memory control block. The fixture removes the block around each test, so a test
// that needs one starts a serve and maps what that serve created. Serve keeps writing the
// heartbeat while a test looks on, so tests poll for a change, leave the heartbeat out of a
// comparison, or start serve stalled. Exit status 2 means the arguments were refused, 1 that a
// well-formed command could not be carried out, and 0 success.
class QuilloCtl : public testing::Test {
protected:
    /* Other test programs may use the block name at the same time. */
    static void SetUpTestSuite()
    {
        // A failure here is only noted: the tests still run, but then share the block name with
        // whatever else uses it on the machine.
        if (isolateQuilloShm() != 0)
            fprintf(stderr, "note: using the machine's /dev/shm\n");
    }
    // Some tests rely on finding no block at all, so one left by an earlier run has to go first.
    void SetUp() override { removeQuilloBlock(); }
    void TearDown() override
    {
        // A failed ASSERT returns from the test early, so this is what ends its serve. It comes
        // first so that the name is removed with no serve running.
        stopQuilloCtlServe(&serve);
        removeQuilloBlock();
    }
    // Holds the pid and pid file of the running serve. A test that reaps the child itself sets pid
    // to -1.
    quillo_ctl_serve serve;
};

/* Waits up to 20 s for `done` to hold: the serve beats every 100 ms, but a
 * busy machine may run it much later. */
template <typename Done>
bool eventually(Done done)
{
    // The condition is tested before the first sleep and once more after the last. Only the sleeps
    // are counted, so 20000 means 2000 rounds of 10 ms and the real time can be longer.
    for (int waited = 0; !done(); waited += 10) {
        if (waited >= 20000)
            return false;
        usleep(10000);
    }
    return true;
}

// One count of microseconds, so that two beats can be compared or subtracted: 3 s and 250000 us
// give 3250000. The cast comes before the multiplication because 32 bits would overflow from 2148
// s on.
int64_t beatOf(const quillo_xctrl_block* b)
{
    return (int64_t)b->heartbeat.tv_sec * 1000000 + b->heartbeat.tv_usec;
}

TEST_F(QuilloCtl, UsageAndUnknownCommands)
{
    std::string out, err;
    // No command at all is an error, with the usage on stderr; --help is a request, with the text
    // on stdout and status 0.
    EXPECT_EQ(runQuilloCtl({}, &out, &err), 2);
    EXPECT_NE(err.find("usage: quilloctl"), std::string::npos) << err;
    EXPECT_EQ(runQuilloCtl({"--help"}, &out, &err), 0);
    EXPECT_NE(out.find("eye0.lid"), std::string::npos) << out;
    EXPECT_EQ(runQuilloCtl({"launch"}, &out, &err), 2);
    EXPECT_NE(err.find("unknown command 'launch'"), std::string::npos) << err;
    EXPECT_EQ(runQuilloCtl({"show", "--fast"}, &out, &err), 2);
}

TEST_F(QuilloCtl, ServeCreatesAZeroedBlockWithAFreshHeartbeat)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    int fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    // The exact size matters to other commands too: set refuses a block smaller than 76 bytes.
    EXPECT_EQ(st.st_size, 76);
    // With a umask of 022 a plain create with mode 0660 would end as 0640, so serve must get the
    // group write bit past the umask.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    quillo_xctrl_block zero{};
    // A copy, so that the heartbeat can be blanked for the comparison without touching the block
    // that serve is writing.
    quillo_xctrl_block copy = *b;
    copy.heartbeat = quillo_xctrl_time{0, 0};
    EXPECT_EQ(memcmp(&copy, &zero, sizeof zero), 0) << "all but the heartbeat is zero";
    int64_t first = beatOf(b);
    EXPECT_TRUE(eventually([&] { return beatOf(b) > first; })) << "serve refreshes the heartbeat";
    EXPECT_GE(b->heartbeat.tv_usec, 0);
    EXPECT_LE(b->heartbeat.tv_usec, 999999);
    unmapQuilloBlock(b);
}

TEST_F(QuilloCtl, ServeStopsOnSigtermAndLeavesTheBlock)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    std::string pidfile = serve.pidfile;
    kill(serve.pid, SIGTERM);
    int status = -1;
    // Waiting for the exit also orders the checks: the pid file is looked for only after serve has
    // finished its own cleanup.
    ASSERT_EQ(waitpid(serve.pid, &status, 0), serve.pid);
    // The child is reaped and its pid may be given to another process, so TearDown must not get to
    // see it.
    serve.pid = -1;
    // A process killed by an unhandled SIGTERM would fail WIFEXITED; serve has to catch the signal
    // and exit by itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "pid file removed";
    quillo_xctrl_block* b = mapQuilloBlock();
    EXPECT_NE(b, nullptr);
    unmapQuilloBlock(b);
}

// The bytes are given as they lie in memory, lowest first for sound_id. Their count sets how much
// is compared, so the active cases look at a single byte.
struct SetCase {
    std::string arg;
    size_t offset;
    std::vector<unsigned char> bytes;
};

std::vector<unsigned char> floatBytes(float f)
{
    unsigned char b[4];
    // Copies the float's own representation, which is what the mapped block holds: 1.5f is
    // 0x3fc00000, so the bytes are 00 00 c0 3f on a little-endian machine.
    memcpy(b, &f, 4);
    return {b[0], b[1], b[2], b[3]};
}

TEST_F(QuilloCtl, SetWritesEachFieldAtItsOffset)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    // An eye takes six floats, 24 bytes, so eye1.param_c is at 24 + 8 = 32 and eye1.param_r at 24
    // + 20 = 44. A hex sound_id is taken as a 32-bit pattern, so 0x80000102 is accepted although
    // it is above the largest int32_t.
    const SetCase cases[] = {
        {"active=1", 72, {1}},
        {"active=255", 72, {255}},
        {"eye0.lid=1.5", 0, floatBytes(1.5f)},
        {"eye0.param_r=8", 20, floatBytes(8.0f)},
        {"eye1.lid=-2", 24, floatBytes(-2.0f)},
        {"eye1.param_c=3", 32, floatBytes(3.0f)},
        {"eye1.param_r=12.25", 44, floatBytes(12.25f)},
        {"sound_id=-1", 48, {0xff, 0xff, 0xff, 0xff}},
        {"sound_id=0x80000102", 48, {0x02, 0x01, 0x00, 0x80}},
        {"sound_id=2147483647", 48, {0xff, 0xff, 0xff, 0x7f}},
        {"sound_volume=75", 52, floatBytes(75.0f)},
        {"sound_on=1", 56, floatBytes(1.0f)},
    };
    // One mapping serves for all cases: set runs in another process but writes the same memory.
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    for (const SetCase& c : cases) {
        ASSERT_EQ(runQuilloCtl({"set", c.arg}), 0) << c.arg;
        EXPECT_EQ(memcmp((unsigned char*)b + c.offset, c.bytes.data(), c.bytes.size()), 0) << c.arg;
    }
    EXPECT_EQ(b->sound_ready, 0.0f) << "sound_ready is the daemon's";
    unmapQuilloBlock(b);
}

TEST_F(QuilloCtl, BadInputWritesNothing)
{
    // A stalled serve does not move the heartbeat, so the whole block can be compared byte for
    // byte below.
    ASSERT_EQ(startQuilloCtlServe(&serve, {"--stalled"}), 0);
    // Values other than zero, so that a field wrongly cleared by a refused command shows up as
    // well.
    ASSERT_EQ(runQuilloCtl({"set", "active=1", "eye0.lid=2", "sound_id=7"}), 0);
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    quillo_xctrl_block before = *b;
    // The numbers sit just outside their ranges: active is one byte, 0x100000000 needs 33 bits,
    // decimal 2147483648 is one above the largest int32_t, and 1e99 does not fit a float. The case
    // with three assignments has two good ones before the bad one, so set must check all of its
    // arguments before it writes the first.
    const std::vector<std::vector<std::string>> bad = {
        {"set"},
        {"set", "active"},
        {"set", "active=256"},
        {"set", "active=-1"},
        {"set", "active=1x"},
        {"set", "eye0.lid="},
        {"set", "eye0.lid=1.5.2"},
        {"set", "eye2.lid=1"},
        {"set", "eye0.param_x=1"},
        {"set", "sound_id=0x100000000"},
        {"set", "sound_id=2147483648"},
        {"set", "sound_id=0x"},
        {"set", "sound_id=ten"},
        {"set", "sound_ready=1"},
        {"set", "heartbeat=0"},
        {"set", "sound_volume=1e99"},
        {"set", "active=0", "eye0.lid=3", "eye1.lid=oops"},
        {"--inject-faults", "remove", "now"},
    };
    for (const auto& args : bad) {
        std::string err;
        EXPECT_EQ(runQuilloCtl(args, nullptr, &err), 2) << args.back();
        EXPECT_FALSE(err.empty()) << args.back();
        EXPECT_EQ(memcmp(b, &before, sizeof before), 0) << args.back();
    }
    unmapQuilloBlock(b);
}

TEST_F(QuilloCtl, MissingBlockIsAFailure)
{
    std::string err;
    // The arguments are good and no serve was started, so the status is 1 and not 2.
    EXPECT_EQ(runQuilloCtl({"set", "active=1"}, nullptr, &err), 1);
    EXPECT_NE(err.find("no control block"), std::string::npos) << err;
    EXPECT_EQ(runQuilloCtl({"show"}), 1);
    EXPECT_EQ(runQuilloCtl({"--inject-faults", "remove"}), 1);
}

TEST_F(QuilloCtl, ShowPrintsEveryField)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    ASSERT_EQ(runQuilloCtl({"set", "active=1", "eye1.param_d=4", "sound_id=0x10000003", "sound_volume=80"}), 0);
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    // set refuses sound_ready, so the test writes it through the mapping in the daemon's place.
    b->sound_ready = 1.0f;
    unmapQuilloBlock(b);
    std::string out;
    ASSERT_EQ(runQuilloCtl({"show"}, &out), 0);
    // The line end in a wanted text pins the whole value, so 80 does not match 800. The heartbeat
    // keeps changing, so only its label is looked for.
    for (const char* want : {"active        1\n", "param_d=4", "sound_id      268435459 (0x10000003)\n",
                             "sound_volume  80\n", "sound_ready   1\n", "heartbeat     "})
        EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
}

TEST_F(QuilloCtl, StallAndResumeTheHeartbeat)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(stallQuilloCtlServe(&serve), 0);
    // Lets a beat that was already under way land before the reference value is read.
    usleep(150000);
    int64_t stalled = beatOf(b);
    // About four beats long, so a serve that was still running would have moved the value.
    usleep(400000);
    EXPECT_EQ(beatOf(b), stalled) << "no refresh while stalled";
    ASSERT_EQ(resumeQuilloCtlServe(&serve), 0);
    EXPECT_TRUE(eventually([&] { return beatOf(b) > stalled; })) << "the heartbeat goes on after resume";
    unmapQuilloBlock(b);

    /* A pid file naming some other process is not signalled. */
    char path[] = "/tmp/quilloctl-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The test's own pid is a live process, so the refusal must come from noticing that it is no
    // serve and not from a signal that failed.
    std::string pid = std::to_string(getpid()) + "\n";
    ASSERT_EQ(write(fd, pid.data(), pid.size()), (ssize_t)pid.size());
    close(fd);
    EXPECT_EQ(runQuilloCtl({"--inject-faults", "stall", "--pidfile", path}), 1);
    unlink(path);
}

TEST_F(QuilloCtl, StalledServeLeavesTheHeartbeatAtZero)
{
    ASSERT_EQ(startQuilloCtlServe(&serve, {"--stalled"}), 0);
    // More than two beats long; the heartbeat must still be the zero the block was created with.
    usleep(250000);
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(beatOf(b), 0);
    unmapQuilloBlock(b);
}

off_t blockSize()
{
    // Opens the block without mapping it, so a block of 0 or 40 bytes can be measured too. A
    // result of -1 means there is no block, which differs from an empty one.
    int fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDONLY, 0);
    if (fd == -1)
        return -1;
    struct stat st;
    off_t size = fstat(fd, &st) == 0 ? st.st_size : -1;
    close(fd);
    return size;
}

TEST_F(QuilloCtl, TruncateResizesTheBlockAndServeOutlivesIt)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    // At 0 bytes no page is left behind serve's mapping, and touching it would raise SIGBUS. At 40
    // bytes the page stays, and a write past the end would go unnoticed, so serve has to look at
    // the size itself.
    for (const char* size : {"0", "40"}) {
        std::string err;
        ASSERT_EQ(runQuilloCtl({"--inject-faults", "truncate", size}, nullptr, &err), 0) << err;
        usleep(250000);
        EXPECT_EQ(blockSize(), atol(size)) << "serve leaves a shrunk block as it is";
        EXPECT_EQ(runQuilloCtl({"set", "active=1"}, nullptr, &err), 1) << "set refuses a shrunk block";
        EXPECT_NE(err.find("smaller than 76 bytes"), std::string::npos) << err;

        ASSERT_EQ(runQuilloCtl({"--inject-faults", "truncate", "76"}), 0);
        quillo_xctrl_block* b = mapQuilloBlock();
        ASSERT_NE(b, nullptr);
        // The bytes added by growing a block read as zero, and the heartbeat lies beyond the first
        // 40, so a value above 0 can only come from a new beat.
        EXPECT_TRUE(eventually([&] { return beatOf(b) > 0; })) << "serve is alive and beats again once sized";
        unmapQuilloBlock(b);
        // With WNOHANG, 0 means the child is still running; one that had died would give its pid
        // here.
        ASSERT_EQ(waitpid(serve.pid, nullptr, WNOHANG), 0) << "serve survived the shrink to " << size;
    }
    const std::vector<std::vector<std::string>> bad = {
        {"truncate"}, {"truncate", "-1"}, {"truncate", "4097"}, {"truncate", "76x"}, {"truncate", "1", "2"}};
    // Each list is copied, because the option is put in front of it.
    for (auto args : bad) {
        args.insert(args.begin(), "--inject-faults");
        EXPECT_EQ(runQuilloCtl(args), 2) << args.back();
    }
    EXPECT_EQ(blockSize(), 76);
    removeQuilloBlock();
    EXPECT_EQ(runQuilloCtl({"--inject-faults", "truncate", "76"}), 1) << "a missing block is not created";
    EXPECT_EQ(blockSize(), -1);
}

TEST_F(QuilloCtl, RemoveTakesTheNameAway)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    EXPECT_EQ(runQuilloCtl({"--inject-faults", "remove"}), 0);
    // Removing a shared-memory name leaves existing mappings in place; what is checked is that a
    // newcomer no longer finds the block.
    EXPECT_EQ(mapQuilloBlock(), nullptr);
}

/* stall, remove and truncate break a running system: without
 * --inject-faults in front they are refused as bad input and change
 * nothing; the option goes with those three alone. */
TEST_F(QuilloCtl, FaultCommandsNeedTheirOption)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    // The stall case names the pid file of the running serve, so the option is the only thing it
    // lacks.
    const std::vector<std::vector<std::string>> refused = {
        {"stall", "--pidfile", serve.pidfile}, {"remove"}, {"truncate", "0"}};
    for (const auto& args : refused) {
        std::string err;
        EXPECT_EQ(runQuilloCtl(args, nullptr, &err), 2) << args[0];
        EXPECT_NE(err.find("--inject-faults"), std::string::npos) << err;
    }
    const std::vector<std::vector<std::string>> misplaced = {
        {"--inject-faults"}, {"--inject-faults", "show"}, {"--inject-faults", "serve"}, {"show", "--inject-faults"}};
    for (const auto& args : misplaced)
        EXPECT_EQ(runQuilloCtl(args), 2) << args.back();
    EXPECT_EQ(blockSize(), 76) << "neither removed nor truncated";
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    int64_t before = beatOf(b);
    // About three beats long, enough for the value to move if serve was left running.
    usleep(300000);
    EXPECT_GT(beatOf(b), before) << "the heartbeat was not stalled";
    unmapQuilloBlock(b);
}

/* serve writes its pid file only as a plain file of its own: a link put
 * in its way, symbolic or hard, is refused and the file behind it left as
 * it was. Without --pidfile, stall and resume look in the runtime folder. */
TEST_F(QuilloCtl, PidfileIsOnlyAPlainFileOfItsOwn)
{
    char dir[] = "/tmp/quilloctl-pid-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string victim = std::string(dir) + "/victim";
    const std::string soft = std::string(dir) + "/soft.pid";
    const std::string hard = std::string(dir) + "/hard.pid";
    FILE* f = fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep\n", f);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), soft.c_str()), 0);
    // A hard link looks like a regular file and shows only in the link count, so refusing to
    // follow symbolic links would not catch it.
    ASSERT_EQ(link(victim.c_str(), hard.c_str()), 0);
    for (const std::string& path : {soft, hard}) {
        std::string err;
        // With --force a block in use cannot be the reason for the refusal, which leaves the pid
        // file.
        EXPECT_EQ(runQuilloCtl({"serve", "--force", "--pidfile", path}, nullptr, &err), 1) << path;
        EXPECT_NE(err.find("pid file"), std::string::npos) << err;
    }
    char text[16] = {0};
    f = fopen(victim.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Opening the file for writing with truncation would already have emptied it; all 5 bytes of
    // the text must still be there.
    EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 5u);
    fclose(f);
    EXPECT_STREQ(text, "keep\n");

    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    // Puts the running serve's pid file under the name that stall and resume look for in the
    // runtime folder.
    std::string copy = "cp " + serve.pidfile + " " + dir + "/quilloctl-serve.pid";
    ASSERT_EQ(system(copy.c_str()), 0);
    const char* old = getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may invalidate the text that getenv returned. Afterwards the old
    // pointer is only tested for null, to tell an unset variable from an empty one.
    std::string saved = old != nullptr ? old : "";
    setenv("XDG_RUNTIME_DIR", dir, 1);
    EXPECT_EQ(runQuilloCtl({"--inject-faults", "stall"}), 0);
    EXPECT_EQ(runQuilloCtl({"resume"}), 0);
    if (old != nullptr)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    std::string clean = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(clean.c_str()), 0);
}

TEST_F(QuilloCtl, VersionAndHelpAnswerWithExitZero)
{
    std::string out, err;
    EXPECT_EQ(runQuilloCtl({"--version"}, &out, &err), 0) << err;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(out.rfind("quilloctl ", 0), 0u) << out;
    EXPECT_NE(out.find_first_of("0123456789"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(runQuilloCtl({"--help"}, &out, &err), 0);
    for (const char* want : {"serve [--stalled] [--force] [--pidfile PATH]", "request SOUND_ID [--wait MS]",
                             "--version"})
        EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
}

/* The heartbeat set to `age_us` ago. */
void ageHeartbeat(quillo_xctrl_block* b, int64_t age_us)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    // Subtracting in one count takes care of the borrow: 10 s and 200000 us less 1500000 us is
    // 8700000, stored as 8 s and 700000 us. The value lasts only while no serve is beating.
    int64_t at = (int64_t)now.tv_sec * 1000000 + now.tv_usec - age_us;
    b->heartbeat.tv_sec = (int32_t)(at / 1000000);
    b->heartbeat.tv_usec = (int32_t)(at % 1000000);
}

TEST_F(QuilloCtl, ServeLeavesABlockAnotherProcessServes)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    ASSERT_EQ(runQuilloCtl({"set", "active=1", "eye0.lid=3"}), 0);
    std::string pidfile = "/tmp/quilloctl-test-second-" + std::to_string(getpid()) + ".pid";
    std::string out, err;
    // A serve that did start would keep running, so the status also shows that this one gave up.
    EXPECT_EQ(runQuilloCtl({"serve", "--pidfile", pidfile}, &out, &err), 1);
    EXPECT_NE(err.find("served by another control process"), std::string::npos) << err;
    EXPECT_NE(err.find("--force"), std::string::npos) << err;
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "no pid file for a serve that did not start";
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->active, 1) << "the served block is left as it is";
    EXPECT_EQ(b->eye_in[0].lid, 3.0f);

    /* A heartbeat that stopped less than two seconds ago still counts. */
    stopQuilloCtlServe(&serve);
    // The serve is stopped, so the age can be set by hand. At 1.5 s the new process has half a
    // second to start and read the heartbeat before it counts as stale.
    ageHeartbeat(b, 1500000);
    EXPECT_EQ(runQuilloCtl({"serve", "--pidfile", pidfile}, &out, &err), 1);
    EXPECT_EQ(b->active, 1);

    /* --force takes it over: zeroed and served anew. */
    quillo_ctl_serve forced;
    ASSERT_EQ(startQuilloCtlServe(&forced), 0);
    // The mapping made before the takeover shows the zeros, so the forced serve clears the same
    // block and does not put a new one in its place.
    EXPECT_EQ(b->active, 0);
    EXPECT_EQ(b->eye_in[0].lid, 0.0f);
    stopQuilloCtlServe(&forced);
    unmapQuilloBlock(b);
}

/* `quilloctl serve --pidfile PATH` without --force, started here (the
 * harness's serve always forces) and killed when it goes out of scope. */
struct PlainServe {
    pid_t pid = -1;
    explicit PlainServe(const std::string& pidfile)
    {
        // Any words for an emulator come first, in which case argv[0] is the emulator and
        // quilloctl its argument.
        std::vector<std::string> args = quilloRigEmulator();
        args.push_back(quilloRigBinDir() + "/quilloctl");
        for (const char* a : {"serve", "--pidfile"})
            args.push_back(a);
        args.push_back(pidfile);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must be complete by now and stay
        // unchanged until the exec.
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execvp(argv[0], argv.data());
            // Reached only if the exec failed. _exit keeps the child from running the test
            // program's exit handlers and flushing its buffers a second time.
            _exit(127);
        }
    }
    /* SIGTERM and the exit status, or -1. */
    int stop()
    {
        int status = -1;
        // A pid of -1 must not reach kill, where it means every process that may be signalled.
        if (pid <= 0 || kill(pid, SIGTERM) != 0 || waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~PlainServe()
    {
        // SIGKILL cannot be caught or ignored, so the wait that follows does not hang on a serve
        // that ignores SIGTERM. After a successful stop the pid is -1 and nothing is done.
        if (pid > 0 && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
};

TEST_F(QuilloCtl, ServeTakesAStaleBlockWithoutForce)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    ASSERT_EQ(runQuilloCtl({"set", "active=1"}), 0);
    stopQuilloCtlServe(&serve);
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    // Just past the two seconds for which a stopped heartbeat still counts; the same start is
    // refused at 1.5 s.
    ageHeartbeat(b, 2100000);

    std::string pidfile = "/tmp/quilloctl-test-stale-" + std::to_string(getpid()) + ".pid";
    // A file left from an earlier run would be taken for the sign that serve has started.
    unlink(pidfile.c_str());
    PlainServe plain(pidfile);
    ASSERT_GT(plain.pid, 0);
    /* The pid file is written once the block is taken; an emulated serve
     * on a busy machine may take seconds to get there. */
    bool started = false;
    // Up to 3000 rounds of 10 ms, about 30 s. A serve that exits early is reaped here, which ends
    // the wait at once and clears the pid for the destructor.
    for (int i = 0; i < 3000 && !started; ++i) {
        started = access(pidfile.c_str(), F_OK) == 0;
        if (!started && waitpid(plain.pid, nullptr, WNOHANG) == plain.pid) {
            plain.pid = -1;
            break;
        }
        usleep(10000);
    }
    ASSERT_TRUE(started) << "serve did not take the stale block";
    EXPECT_TRUE(eventually([&] { return b->active == 0; })) << "taken over and zeroed";
    EXPECT_TRUE(eventually([&] {
        struct timeval now;
        gettimeofday(&now, NULL);
        // The heartbeat was set 2.1 s back, so an age below one second can only come from a beat
        // by the new serve.
        return (int64_t)now.tv_sec * 1000000 + now.tv_usec - beatOf(b) < 1000000;
    })) << "and beaten";
    EXPECT_EQ(plain.stop(), 0);
    unmapQuilloBlock(b);
}

TEST_F(QuilloCtl, RequestSaysWhatBecameOfIt)
{
    ASSERT_EQ(startQuilloCtlServe(&serve), 0);
    quillo_xctrl_block* b = mapQuilloBlock();
    ASSERT_NE(b, nullptr);
    /* No daemon here: sound_ready is whatever the case puts there. */
    struct Case {
        float ready;
        std::vector<std::string> args;
        int status;
        const char* said;
        int32_t after; /* sound_id afterwards */
    };
    // A ready value of -1 drops the request without a wait. At 0 the wait runs out and sound_id
    // must end as -1, so a request that timed out is not left behind. At 1 the request stays in
    // the block for later and the status is still 1.
    const Case cases[] = {
        {-1.0f, {"request", "0x10000002"}, 1, "dropped\n", -1},
        {0.0f, {"request", "0x10000002", "--wait", "100"}, 1, "timed out\n", -1},
        {1.0f, {"request", "0x10000002", "--wait", "100"}, 1, "pending\n", 0x10000002},
    };
    for (const Case& c : cases) {
        // The pending case leaves its id in the block, so each case sets its own starting point.
        b->sound_id = -1;
        b->sound_ready = c.ready;
        std::string out, err;
        EXPECT_EQ(runQuilloCtl(c.args, &out, &err), c.status) << c.said << err;
        EXPECT_EQ(out, c.said);
        EXPECT_EQ(b->sound_id, c.after) << c.said;
    }
    const std::vector<std::vector<std::string>> bad = {{"request"},
                                                       {"request", "-1"},
                                                       {"request", "x"},
                                                       {"request", "5", "--wait"},
                                                       {"request", "5", "--wait", "-3"},
                                                       {"request", "5", "--slow", "3"}};
    for (const auto& args : bad)
        EXPECT_EQ(runQuilloCtl(args), 2) << args.back();
    unmapQuilloBlock(b);
}

}  // namespace
