// The control library on its own: the block it creates (mode, group, size),
// the heartbeat rule it shares with the daemon, the sound request by the
// handshake against a stand-in daemon that writes sound_ready by the agreed
// rule, and scenario-state IDs from their words.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <chrono>
#include <functional>
#include <new>
#include <vector>

#include <quillo/xcontrol.h>

#include "tests/harness/QuilloRig.h"

namespace {

int64_t monoMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class XControlLib : public testing::Test {
protected:
    // Other programs use the block's one name: a /dev/shm of our own when
    // the machine lets us have one.
    static void SetUpTestSuite()
    {
        if (isolateQuilloShm() != 0) fprintf(stderr, "note: using the machine's /dev/shm\n");
    }
    void SetUp() override { quillo_xctrl_remove(); }
    void TearDown() override
    {
        quillo_xctrl_close(&ctl);
        quillo_xctrl_remove();
    }
    quillo_xctrl ctl = {NULL, -1, 0, 0, 0, 0};
};

TEST_F(XControlLib, CreatesTheBlockWithMode0660WhateverTheUmask)
{
    ASSERT_EQ(-1, quillo_xctrl_open(&ctl, 0));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(nullptr, ctl.block);

    mode_t old = umask(077);
    int r = quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE);
    umask(old);
    ASSERT_EQ(0, r) << strerror(errno);
    EXPECT_EQ(1, ctl.created);
    struct stat st;
    ASSERT_EQ(0, fstat(ctl.fd, &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_EQ(76, st.st_size);
    // The group: "quillo" when this machine has it (and we may give it),
    // the creator's otherwise, and in_group says which.
    struct group* g = getgrnam(QUILLO_XCTRL_GROUP);
    if (g != nullptr && getuid() == 0) {
        EXPECT_EQ(1, ctl.in_group);
        EXPECT_EQ(g->gr_gid, st.st_gid);
    } else {
        EXPECT_EQ(0, ctl.in_group);
        EXPECT_EQ(getegid(), st.st_gid);
    }
    for (size_t i = 0; i < sizeof *ctl.block; ++i)
        ASSERT_EQ(0, ((const unsigned char*)ctl.block)[i]) << "byte " << i;

    // A second open finds it, creates nothing and leaves the mode alone.
    ASSERT_EQ(0, fchmod(ctl.fd, 0640));
    quillo_xctrl other;
    ASSERT_EQ(0, quillo_xctrl_open(&other, QUILLO_XCTRL_CREATE));
    EXPECT_EQ(0, other.created);
    ctl.block->sound_id = 77;
    EXPECT_EQ(77, other.block->sound_id) << "one shared object";
    ASSERT_EQ(0, fstat(other.fd, &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    quillo_xctrl_close(&other);
    EXPECT_EQ(nullptr, other.block);
    EXPECT_EQ(-1, other.fd);
}

TEST_F(XControlLib, ABlockTooSmallIsRefusedOrSized)
{
    int fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(-1, fd);
    ASSERT_EQ(0, ftruncate(fd, 40));
    EXPECT_EQ(-1, quillo_xctrl_open(&ctl, 0));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE));
    EXPECT_EQ(0, ctl.created);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(76, st.st_size);
    close(fd);
}

TEST_F(XControlLib, HeartbeatIsFreshForLessThanTwoSeconds)
{
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE));
    EXPECT_FALSE(quillo_xctrl_is_fresh(ctl.block)) << "never beaten";
    quillo_xctrl_beat(&ctl);
    EXPECT_TRUE(quillo_xctrl_is_fresh(ctl.block));
    EXPECT_EQ(1, ctl.beating);
    struct Case {
        int64_t ageUs;
        bool fresh;
    };
    // Half a second either side of the 2 s limit: a busy machine may hold
    // this test up between writing the beat and reading its age.
    const Case cases[] = {{1500000, true}, {2500000, false}, {-5000000, true}, {10000000, false}};
    for (const Case& c : cases) {
        struct timeval now;
        gettimeofday(&now, NULL);
        int64_t at = (int64_t)now.tv_sec * 1000000 + now.tv_usec - c.ageUs;
        ctl.block->heartbeat.tv_sec = (int32_t)(at / 1000000);
        ctl.block->heartbeat.tv_usec = (int32_t)(at % 1000000);
        EXPECT_EQ(c.fresh, quillo_xctrl_is_fresh(ctl.block) != 0) << c.ageUs;
        int64_t age = quillo_xctrl_heartbeat_age(ctl.block);
        EXPECT_GE(age, c.ageUs);
        EXPECT_LT(age, c.ageUs + 500000);
    }
}

TEST_F(XControlLib, InputsLandInTheirFields)
{
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE));
    const quillo_xctrl_eye_in in = {1.5f, 2, 3, 4, 5, 6};
    EXPECT_EQ(0, quillo_xctrl_set_eye(&ctl, 1, &in));
    EXPECT_EQ(-1, quillo_xctrl_set_eye(&ctl, 2, &in));
    EXPECT_EQ(-1, quillo_xctrl_set_eye(&ctl, -1, &in));
    EXPECT_EQ(-1, quillo_xctrl_set_eye(&ctl, 0, NULL));
    quillo_xctrl_set_active(&ctl, QUILLO_XCTRL_RUNNING);
    quillo_xctrl_set_sound(&ctl, 80.0f, 1);
    const unsigned char* b = (const unsigned char*)ctl.block;
    float f;
    memcpy(&f, b + 24, 4);
    EXPECT_EQ(1.5f, f) << "eye_in[1].lid at 24";
    memcpy(&f, b + 44, 4);
    EXPECT_EQ(6.0f, f) << "eye_in[1].param_r at 44";
    memcpy(&f, b + 0, 4);
    EXPECT_EQ(0.0f, f) << "unit 0 untouched";
    memcpy(&f, b + 52, 4);
    EXPECT_EQ(80.0f, f);
    memcpy(&f, b + 56, 4);
    EXPECT_EQ(1.0f, f);
    EXPECT_EQ(1, b[72]);
    quillo_xctrl_set_sound(&ctl, 10.0f, 0);
    memcpy(&f, b + 56, 4);
    EXPECT_EQ(0.0f, f);
}

// A stand-in for the daemon's sound side, on the agreed rule: every pass
// (period ms) it looks at sound_id; a change while idle is taken (0 on that
// pass, then `busy` more passes of 0), a change while busy is dropped, and
// with no card it answers -1. It records every change it saw. Like the
// daemon it is another process, sharing the block and, for its records, a
// page of its own.
struct FakeDaemon {
    static const int kMax = 64;
    struct Log {
        volatile int stop;
        int seen_count;
        int32_t seen_id[kMax];
        int64_t seen_ms[kMax];
        int taken_count;
        int32_t taken[kMax];
    };
    volatile quillo_xctrl_block* block;
    int period_ms = 100;
    int busy = 3;  // passes a taken request keeps sound_ready at 0
    bool card = true;
    int cardBackAfter = -1;  // >= 0: no card for that many passes, then the card is back
    bool seeing = true;      // false: an inactive scenario, nothing is looked at
    int seeingAfter = -1;    // >= 0: the scenario starts running after that many passes
    int cardGoneAt = -1;     // >= 0: the card goes at that pass, -1 written before sound_id is looked at
    Log* log = nullptr;
    pid_t pid = -1;

    explicit FakeDaemon(quillo_xctrl_block* b) : block(b)
    {
        void* m = mmap(NULL, sizeof(Log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        log = m == MAP_FAILED ? nullptr : new (m) Log();
    }
    // The ID in the block now is the one already seen, as for a daemon
    // that has served the block before.
    bool start()
    {
        if (log == nullptr) return false;
        int32_t last = block->sound_id;
        pid = fork();
        if (pid == 0) {
            run(last);
            _exit(0);
        }
        return pid > 0;
    }
    void stop()
    {
        if (pid <= 0) return;
        log->stop = 1;
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~FakeDaemon()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (log != nullptr) munmap(log, sizeof(Log));
    }
    std::vector<int32_t> taken() const { return std::vector<int32_t>(log->taken, log->taken + log->taken_count); }
    void run(int32_t last)
    {
        int left = 0;
        for (int pass = 0; !log->stop; ++pass) {
            bool blind = false;
            if (pass == cardGoneAt) card = false;
            if (pass == cardBackAfter) card = true;
            if (pass == seeingAfter) seeing = true;
            if (!card && cardGoneAt >= 0) {
                block->sound_ready = -1.0f;
                blind = true;
            }
            if (seeing && !blind) {
                int32_t id = block->sound_id;
                if (id != last && log->seen_count < kMax) {
                    log->seen_id[log->seen_count] = id;
                    log->seen_ms[log->seen_count++] = monoMs();
                    if (id != -1 && card && left == 0 && log->taken_count < kMax) {
                        log->taken[log->taken_count++] = id;
                        left = busy + 1;
                    }
                    last = id;
                }
                block->sound_ready = !card ? -1.0f : left > 0 ? 0.0f : 1.0f;
                if (left > 0) --left;
            }
            usleep((useconds_t)period_ms * 1000);
        }
    }
};

TEST_F(XControlLib, RequestFollowsTheHandshake)
{
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE));
    ctl.block->sound_id = -1;
    ctl.block->sound_ready = 1.0f;
    FakeDaemon d(ctl.block);
    ASSERT_TRUE(d.start());

    // Back to back: each waits for the one before to finish, so the stand-in
    // takes every one, in order; a repeat of the current ID goes through -1.
    const int32_t ids[] = {QUILLO_XCTRL_SCREAM_MED, QUILLO_XCTRL_SPEECH(1), (int32_t)0xA2021000,
                           (int32_t)0xA2021000, QUILLO_XCTRL_SCREAM_LOW};
    long long repeatMs = 0;
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
        long long t0 = monoMs();
        EXPECT_EQ(QUILLO_XCTRL_TAKEN, quillo_xctrl_request(&ctl, ids[i], 5000)) << std::hex << ids[i];
        if (i == 3) repeatMs = monoMs() - t0;
    }
    d.stop();
    EXPECT_EQ(std::vector<int32_t>(std::begin(ids), std::end(ids)), d.taken());
    // The repeat: -1 seen, then the ID again. The -1 is held for two
    // passes: timed on the library's side, since a stand-in that a busy
    // machine kept waiting may see the -1 late.
    size_t minus = 0;
    for (int i = 1; i < d.log->seen_count; ++i)
        minus += d.log->seen_id[i] == (int32_t)0xA2021000 && d.log->seen_id[i - 1] == -1;
    EXPECT_EQ(1u, minus);
    EXPECT_GE(repeatMs, 200) << "the daemon must see -1 for a pass";
}

TEST_F(XControlLib, RequestTellsWhatBecameOfIt)
{
    // Every request waits up to kIdle for its turn; what each case must
    // come to, whether the ID is left in the block, how long it may take at
    // most (a bound for a hang or a wait the case must not make), and
    // whether the stand-in, going on for a while, has taken it in the end.
    const int kIdle = 4000;
    struct Case {
        const char* what;
        float readyBefore;  // sound_ready when the request starts
        bool card;
        int cardBackAfter;
        bool seeing;
        int seeingAfter;
        quillo_xctrl_result want;
        bool written;  // the ID is in the block afterwards
        int64_t maxMs;
        bool played;  // the stand-in has taken it by the end, once
    };
    const int64_t anyTime = kIdle + QUILLO_XCTRL_TAKE_MS + 1500;
    const Case cases[] = {
        {"idle daemon", 1.0f, true, -1, true, -1, QUILLO_XCTRL_TAKEN, true, anyTime, true},
        // No card: answered at once, however long the caller would wait.
        {"no card", -1.0f, false, -1, true, -1, QUILLO_XCTRL_DROPPED, false, 1500, false},
        // The card comes back within idle_ms: still dropped at once, and
        // nothing written that the card's return could play late.
        {"no card, back soon", -1.0f, false, 5, true, -1, QUILLO_XCTRL_DROPPED, false, 1500, false},
        // Written while the scenario is stopped: pending, and the daemon
        // takes it once the scenario runs, unless withdrawn.
        {"scenario not active", 1.0f, true, -1, false, 20, QUILLO_XCTRL_PENDING, true, anyTime, true},
        {"busy all along", 0.0f, true, -1, false, -1, QUILLO_XCTRL_TIMED_OUT, false, anyTime, false},
    };
    for (const Case& c : cases) {
        quillo_xctrl_remove();
        quillo_xctrl_close(&ctl);
        ASSERT_EQ(0, quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE));
        ctl.block->sound_id = -1;
        ctl.block->sound_ready = c.readyBefore;
        FakeDaemon d(ctl.block);
        d.card = c.card;
        d.cardBackAfter = c.cardBackAfter;
        d.seeing = c.seeing;
        d.seeingAfter = c.seeingAfter;
        ASSERT_TRUE(d.start());
        int64_t t0 = monoMs();
        quillo_xctrl_result r = quillo_xctrl_request(&ctl, QUILLO_XCTRL_SCREAM_HIGH, kIdle);
        int64_t took = monoMs() - t0;
        EXPECT_EQ(c.want, r) << c.what << ": " << quillo_xctrl_result_text(r);
        EXPECT_EQ(c.written ? QUILLO_XCTRL_SCREAM_HIGH : -1, ctl.block->sound_id) << c.what;
        EXPECT_LT(took, c.maxMs) << c.what;
        // Long enough for a card that comes back, a scenario that starts.
        usleep(3000 * 1000);
        d.stop();
        std::vector<int32_t> later;
        if (c.played) later.push_back(QUILLO_XCTRL_SCREAM_HIGH);
        EXPECT_EQ(later, d.taken()) << c.what;
    }
    EXPECT_EQ(QUILLO_XCTRL_ERROR, quillo_xctrl_request(&ctl, -1, 100));
    EXPECT_EQ(QUILLO_XCTRL_ERROR, quillo_xctrl_request(NULL, 1, 100));
    EXPECT_EQ(QUILLO_XCTRL_ERROR, quillo_xctrl_request(&ctl, 1, -1));
    const struct {
        quillo_xctrl_result r;
        const char* text;
    } texts[] = {{QUILLO_XCTRL_TAKEN, "taken"},         {QUILLO_XCTRL_DROPPED, "dropped"},
                 {QUILLO_XCTRL_TIMED_OUT, "timed out"}, {QUILLO_XCTRL_PENDING, "pending"},
                 {QUILLO_XCTRL_ERROR, "error"}};
    for (const auto& t : texts) EXPECT_STREQ(t.text, quillo_xctrl_result_text(t.r));
}

TEST_F(XControlLib, APendingRequestIsWithdrawnByMinusOne)
{
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE));
    ctl.block->sound_id = -1;
    ctl.block->sound_ready = 1.0f;
    FakeDaemon d(ctl.block);
    d.seeing = false;
    d.seeingAfter = 25;  // the scenario runs again well after the request gave up
    ASSERT_TRUE(d.start());
    ASSERT_EQ(QUILLO_XCTRL_PENDING, quillo_xctrl_request(&ctl, QUILLO_XCTRL_SPEECH(3), 200));
    *(volatile int32_t*)&ctl.block->sound_id = QUILLO_XCTRL_NO_SOUND;  // the documented withdrawal
    usleep(3500 * 1000);
    d.stop();
    EXPECT_EQ(std::vector<int32_t>(), d.taken()) << "withdrawn before the daemon looked: never played";
    EXPECT_EQ(0, d.log->seen_count) << "the daemon sees no change at all";
}

TEST_F(XControlLib, TheCardGoingAfterTheWriteLeavesNothingPending)
{
    // The request is written while the stand-in does not look (a stopped
    // scenario); its card goes and it says -1 before it has seen the ID;
    // then the card is back and the scenario runs. The ID must not be
    // there to be taken then.
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE));
    ctl.block->sound_id = -1;
    ctl.block->sound_ready = 1.0f;
    FakeDaemon d(ctl.block);
    d.seeing = false;
    d.cardGoneAt = 1;
    d.cardBackAfter = 12;
    d.seeingAfter = 12;
    ASSERT_TRUE(d.start());
    EXPECT_EQ(QUILLO_XCTRL_DROPPED, quillo_xctrl_request(&ctl, QUILLO_XCTRL_SCREAM_LOW, 3000));
    EXPECT_EQ(-1, ctl.block->sound_id);
    usleep(1500 * 1000);
    d.stop();
    EXPECT_EQ(std::vector<int32_t>(), d.taken());
    EXPECT_EQ(0, d.log->seen_count) << "the ID was gone before the daemon looked";
}

TEST_F(XControlLib, WaitsKeepTheHeartbeatOfACallerThatBeats)
{
    ASSERT_EQ(0, quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE));
    ctl.block->sound_ready = 0.0f;  // busy for good: the wait runs out
    EXPECT_EQ(0.0f, quillo_xctrl_wait_idle(&ctl, 300));
    EXPECT_FALSE(quillo_xctrl_is_fresh(ctl.block)) << "a caller that does not beat is not beaten for";
    quillo_xctrl_beat(&ctl);
    ctl.block->heartbeat.tv_sec -= 10;
    EXPECT_EQ(0.0f, quillo_xctrl_wait_idle(&ctl, 100));
    EXPECT_TRUE(quillo_xctrl_is_fresh(ctl.block));
    EXPECT_LT(quillo_xctrl_heartbeat_age(ctl.block), 1000000);
    ctl.block->sound_ready = -1.0f;
    EXPECT_EQ(-1.0f, quillo_xctrl_wait_idle(&ctl, 5000));
}

// The machine has no group "quillo" (the package makes it): a child gets
// one of its own, a copy of /etc/group with the group added bound over
// /etc/group in a mount namespace of the child alone. `member` is listed.
// Returns the group's id, or -1.
gid_t giveChildAQuilloGroup(const char* member)
{
    gid_t gid = 4242;
    while (getgrgid(gid) != nullptr) ++gid;
    std::ifstream in("/etc/group");
    std::stringstream all;
    all << in.rdbuf();
    char path[] = "/tmp/quillo-group-XXXXXX";
    int fd = mkstemp(path);
    if (fd == -1) return (gid_t)-1;
    std::string text = all.str() + QUILLO_XCTRL_GROUP ":x:" + std::to_string(gid) + ":" + member + "\n";
    bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    fchmod(fd, 0644);
    close(fd);
    bool bound = written && unshare(CLONE_NEWNS) == 0 && mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0 &&
                 mount(path, "/etc/group", NULL, MS_BIND, NULL) == 0;
    unlink(path);
    return bound ? gid : (gid_t)-1;
}

// Runs in a death-test child: become `uid`, in the group or not, create
// the block past a narrow umask and check its mode and group. The exit
// status is the number of failed checks.
void createAs(uid_t uid, bool inGroup, bool wantInGroup)
{
    int failed = 0;
    gid_t gid = giveChildAQuilloGroup("nobody");
    if (gid == (gid_t)-1) {
        fprintf(stderr, "cannot give the child a group\n");
        _exit(100);
    }
    if (uid != 0) {
        gid_t groups[1] = {gid};
        if (setgroups(inGroup ? 1 : 0, groups) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            fprintf(stderr, "cannot become %u\n", (unsigned)uid);
            _exit(100);
        }
    }
    umask(077);
    quillo_xctrl c;
    if (quillo_xctrl_open(&c, QUILLO_XCTRL_CREATE) != 0) {
        fprintf(stderr, "open: %s\n", strerror(errno));
        _exit(100);
    }
    struct stat st;
    fstat(c.fd, &st);
    gid_t wantGid = wantInGroup ? gid : getegid();
    if (c.created != 1) fprintf(stderr, "created %d\n", c.created), ++failed;
    if (c.in_group != (int)wantInGroup) fprintf(stderr, "in_group %d\n", c.in_group), ++failed;
    if (st.st_gid != wantGid) fprintf(stderr, "group %u, not %u\n", (unsigned)st.st_gid, (unsigned)wantGid), ++failed;
    if (st.st_uid != uid) fprintf(stderr, "owner %u\n", (unsigned)st.st_uid), ++failed;
    if ((st.st_mode & 07777) != 0660) fprintf(stderr, "mode %o\n", (unsigned)(st.st_mode & 07777)), ++failed;
    quillo_xctrl_close(&c);
    _exit(failed);
}

TEST_F(XControlLib, TheBlockGoesToGroupQuilloWhenTheCreatorMayGiveIt)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to make the users and the group";
    const uid_t nobody = 65534;
    struct Case {
        const char* who;
        uid_t uid;
        bool inGroup;
        bool wantInGroup;
    };
    const Case cases[] = {
        {"root", 0, false, true},
        {"a member of the group", nobody, true, true},
        {"a user outside it: the block keeps the user's group", nobody, false, false},
    };
    for (const Case& c : cases) {
        quillo_xctrl_remove();
        // Outside the group, open says the daemon cannot open what it made.
        EXPECT_EXIT(createAs(c.uid, c.inGroup, c.wantInGroup), testing::ExitedWithCode(0),
                    c.wantInGroup ? "" : "the daemon cannot open the control block")
            << c.who;
    }
}

// Runs in a death-test child that has the group "quillo": an object of the
// given owner, group and mode, opened by root. The exit status counts the
// checks that failed; what open wrote on stderr is passed on for the regex.
void openMadeBy(uid_t owner, int groupCase, mode_t mode, int flags, bool wantMayOpen, bool wantLine)
{
    gid_t quillo = giveChildAQuilloGroup("nobody");
    if (quillo == (gid_t)-1) _exit(100);
    const gid_t groups[] = {65534, quillo, 0};
    int fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd == -1 || ftruncate(fd, 76) != 0 || fchown(fd, owner, groups[groupCase]) != 0 || fchmod(fd, mode) != 0)
        _exit(100);
    close(fd);
    FILE* err = tmpfile();
    int saved = dup(2);
    if (err == NULL || saved == -1 || dup2(fileno(err), 2) == -1) _exit(100);
    quillo_xctrl c;
    int r = quillo_xctrl_open(&c, flags);
    dup2(saved, 2);
    char text[2048] = "";
    rewind(err);
    size_t n = fread(text, 1, sizeof text - 1, err);
    text[n] = '\0';
    fputs(text, stderr);
    int failed = 0;
    if (r != 0) fprintf(stderr, "open: %s\n", strerror(errno)), ++failed;
    if (c.daemon_may_open != (int)wantMayOpen) fprintf(stderr, "daemon_may_open %d\n", c.daemon_may_open), ++failed;
    if ((n > 0) != wantLine) fprintf(stderr, "a line on stderr: %s\n", n > 0 ? "yes" : "no"), ++failed;
    quillo_xctrl_close(&c);
    _exit(failed);
}

TEST_F(XControlLib, OpenTellsWhenTheDaemonCannotOpenTheBlock)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to give the block its owner and group";
    const uid_t nobody = 65534, root = 0;
    enum { NOGROUP, QUILLO, ROOTGROUP };
    struct Case {
        const char* what;
        uid_t owner;
        int group;
        mode_t mode;
        int flags;
        bool mayOpen;
        const char* said;  // regex of the line on stderr; "" when none is wanted
    };
    const char* line = "the daemon cannot open the control block \"quilloXControlSHM\" \\(owner nobody, group "
                       "(nogroup|65534), mode 0660\\): .*adduser nobody quillo";
    const Case cases[] = {
        {"a user's block in the user's group", nobody, NOGROUP, 0660, 0, false, line},
        {"the same, quiet", nobody, NOGROUP, 0660, QUILLO_XCTRL_QUIET, false, ""},
        {"a user's block in group quillo", nobody, QUILLO, 0660, 0, true, ""},
        {"group quillo may only read", nobody, QUILLO, 0640, 0, false, "mode 0640"},
        {"root's block, owner only", root, NOGROUP, 0600, 0, true, ""},
        {"root's block the owner may not write", root, QUILLO, 0460, 0, false, "mode 0460"},
        {"open to everyone", nobody, NOGROUP, 0666, 0, true, ""},
        {"in root's group", nobody, ROOTGROUP, 0660, 0, true, ""},
    };
    for (const Case& c : cases) {
        quillo_xctrl_remove();
        EXPECT_EXIT(openMadeBy(c.owner, c.group, c.mode, c.flags, c.mayOpen, c.said[0] != '\0'),
                    testing::ExitedWithCode(0), c.said)
            << c.what;
    }
}

TEST(XControlWords, StateIDsFromTheirWords)
{
    struct Case {
        const char* words[QUILLO_SCENARIO_FIELD_COUNT];
        const char* file;
        uint32_t id;  // 0xFFFFFFFF: not a state
    };
    const Case cases[] = {
        {{"Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh"}, NULL, 0x81111300},
        {{"Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh"}, "a.wav", 0x81111300},
        {{"Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh"}, "armBleeding2.wav", 0x91111300},
        {{"Pneumothorax", "Sleepy", "Normal", "Done", "true", "LeftArm"}, "xBleeding.wav", 0xA2021000},
        {{"Amputation", "Normal", "Distress", "None", "false", "RightAnteriorChest"}, NULL, 0x80200400},
        {{"Amputation", "Normal", "elevated", "None", "false", "LeftArm"}, NULL, 0xFFFFFFFF},
        {{"Burn", "Normal", "Normal", "None", "false", "LeftArm"}, NULL, 0xFFFFFFFF},
        {{"Amputation", "Normal", "Normal", "None", "false", NULL}, NULL, 0xFFFFFFFF},
        {{"Amputation", "Normal", "Normal", "None", " false", "LeftArm"}, NULL, 0xFFFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.id, (uint32_t)quillo_xctrl_state_id(c.words, c.file)) << c.words[0] << " " << c.words[5];
    EXPECT_EQ(-1, quillo_xctrl_state_id(NULL, NULL));
    EXPECT_EQ(QUILLO_XCTRL_CLASS_STATE_MIN, QUILLO_XCTRL_CLASS(0x81111300));
    EXPECT_EQ(QUILLO_XCTRL_CLASS_STATE_MAX, QUILLO_XCTRL_CLASS(0xA2021000));
    EXPECT_EQ(0x20000005, QUILLO_XCTRL_SPEECH(5));
    EXPECT_EQ(0x3FFFFFFF, QUILLO_XCTRL_SPEECH(QUILLO_XCTRL_SPEECH_NUMBER_MAX));
    EXPECT_EQ(0x20000005, QUILLO_XCTRL_SPEECH(0x20000005)) << "shares the ID of 5, as the daemon files it";
    EXPECT_EQ(0x60000000, QUILLO_XCTRL_SPEECH(0x40000000));
}

TEST(XControlWords, EveryFieldHasFourBitsOfItsOwn)
{
    uint32_t used = 0;
    for (const quillo_scenario_field& f : quillo_scenario_fields) {
        uint32_t mask = 0xFu << f.shift;
        EXPECT_EQ(0u, used & mask) << f.key;
        used |= mask;
        for (int i = 0; i < f.count; ++i) {
            EXPECT_LT(f.words[i].value, 16u) << f.key << " " << f.words[i].word;
            EXPECT_EQ(&f.words[i], quillo_xctrl_find_word(&f, f.words[i].word,
                                                          f.words[i].fileMark ? f.words[i].fileMark : NULL))
                << f.key << " " << f.words[i].word;
        }
    }
    EXPECT_EQ(0xFFFFFF00u, used);
}

}  // namespace
