/*
 * Exercises a named pair of POSIX semaphores: an access semaphore that starts at 1 and acts as a
 * mutex, and a resource semaphore that starts at 0 and counts signals. Two families of calls work
 * on the same record type, and separate processes meet only through the pair's name, each with its
 * own record. A wait is entered with the mutex held; success returns with it held again, failure
 * leaves it free. Outcomes are read from return codes, captured trace text and semaphore values.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "IpcTestSupport.h"

using namespace ipctest;

namespace {

// Zeroing leaves both handles null and both semaphore names empty, so only the base name is set.
// The copy has no bound: base and its terminator must fit the name field.
tavo_shared_mtxcond namedPair(const std::string& base)
{
    tavo_shared_mtxcond mc;
    memset(&mc, 0, sizeof mc);
    strcpy(mc.name, base.c_str());
    return mc;
}

/* Opens a semaphore by name only, to see what exists in the system. */
int valueByName(const std::string& name)
{
    // Flags of 0 leave out O_CREAT, so a missing name fails here instead of being created by the
    // probe itself.
    sem_t* s = sem_open(name.c_str(), 0);
    if (s == SEM_FAILED)
        return -100;
    // The handle is invalid after sem_close, so the value is read first. Closing does not remove
    // the name.
    int v = semValue(s);
    sem_close(s);
    return v;
}

// Only a caught signal interrupts a blocked call: an ignored SIGUSR1 would have no effect, and its
// default action would end the process.
void onSignal(int) {}

}  // namespace

TEST(PairTest, InitCreatesAccessAndResource)
{
    NameGuard names;
    std::string base = names.pair("pair");
    tavo_shared_mtxcond mc = namedPair("");
    Captured c = capture([&] { EXPECT_EQ(initTAVOSharedCondMutexPair(&mc, base.c_str()), 0); });
    EXPECT_EQ(countOf(c.out, "Initialization of share memory structure semaphore"), 2);
    EXPECT_STREQ(mc.name, base.c_str());
    EXPECT_EQ(std::string(mc.accessSem.name), base + "Access");
    EXPECT_EQ(std::string(mc.resourceSem.name), base + "Resource");
    EXPECT_EQ(valueByName(base + "Access"), 1);
    EXPECT_EQ(valueByName(base + "Resource"), 0);

    // Detach still succeeds after destroy, so the record has to keep its semaphore names once its
    // handles are given up.
    c = capture([&] {
        EXPECT_EQ(destroyTAVOSharedCondMutexPair(&mc), 0);
        EXPECT_EQ(detachTAVOSharedCondMutexPair(&mc), 0);
    });
    EXPECT_EQ(countOf(c.out, "Destroying share memory structure semaphore"), 2);
    EXPECT_EQ(countOf(c.out, "Detaching share memory structure semaphore"), 2);
    EXPECT_EQ(valueByName(base + "Access"), -100);
    EXPECT_EQ(valueByName(base + "Resource"), -100);
}

TEST(PairTest, InitWithoutNameUsesRecordName)
{
    NameGuard names;
    std::string base = names.pair("recname");
    tavo_shared_mtxcond mc = namedPair(base);
    EXPECT_EQ(initTAVOSharedCondMutexPair(&mc, NULL), 0);
    EXPECT_EQ(valueByName(base + "Access"), 1);
    EXPECT_EQ(valueByName(base + "Resource"), 0);
    EXPECT_EQ(destroyTAVOSharedCondMutexPair(&mc), 0);
}

TEST(PairTest, SignalsAreCountedAndThirdWaitBlocks)
{
    NameGuard names;
    tavo_shared_mtxcond mc = namedPair("");
    ASSERT_EQ(initTAVOSharedCondMutexPair(&mc, names.pair("count").c_str()), 0);
    // Signals sent before anyone waits are not lost, as they would be with a condition variable:
    // the resource semaphore rises to 2 and the two waits below pass at once.
    EXPECT_EQ(signalTAVOSharedCond(&mc), 0);
    EXPECT_EQ(signalTAVOSharedCond(&mc), 0);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(lockTAVOSharedCondMutexPair(&mc), 0);
        EXPECT_EQ(waitTAVOSharedCond(&mc), 0);
        EXPECT_EQ(semValue(mc.accessSem.handle), 0); /* held again */
        EXPECT_EQ(unlockTAVOSharedCondMutexPair(&mc), 0);
    }
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        lockTAVOSharedCondMutexPair(&mc);
        int rc = waitTAVOSharedCond(&mc);
        returned = true;
        // Only a successful wait returns with the mutex held; unlocking after a failed one would
        // release a mutex this thread does not have.
        if (rc == 0)
            unlockTAVOSharedCondMutexPair(&mc);
    });
    // A waiter that starts late also leaves the flag false, so a slow machine cannot make the next
    // check fail.
    usleep(100 * 1000);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(signalTAVOSharedCond(&mc), 0);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(semValue(mc.accessSem.handle), 1);
    EXPECT_EQ(destroyTAVOSharedCondMutexPair(&mc), 0);
}

TEST(PairTest, AnotherProcessWaitsForOurSignals)
{
    NameGuard names;
    std::string base = names.pair("xproc");
    tavo_shared_mtxcond mc = namedPair("");
    ASSERT_EQ(initTAVOSharedCondMutexPair(&mc, base.c_str()), 0);
    pid_t child = forkChild([&] {
        // The child fills a record of its own and opens the pair by name, without using the
        // handles it inherited in mc.
        tavo_shared_mtxcond mine = namedPair(base);
        if (findTAVOSharedIPResource(&mine) != 0)
            return 1;
        for (int i = 0; i < 3; i++) {
            if (lockTAVOSharedIPResource(&mine) != 0 || acquireTAVOSharedIPResource(&mine) != 0)
                return 2;
            if (unlockTAVOSharedIPResource(&mine) != 0)
                return 3;
        }
        // This gives up the child's own handles; the parent still posts to, reads and destroys the
        // pair through mc.
        return destroyTAVOSharedIPResource(&mine) == 0 ? 0 : 4;
    });
    for (int i = 0; i < 3; i++) {
        // The pause gives the child time to block between posts. The result does not depend on it,
        // because posts made early stay counted.
        usleep(20 * 1000);
        EXPECT_EQ(postTAVOSharedIPResource(&mc), 0);
    }
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(semValue(mc.resourceSem.handle), 0);
    EXPECT_EQ(destroyTAVOSharedCondMutexPair(&mc), 0);
}

TEST(PairTest, InterruptedWaitFailsAndLeavesMutexFree)
{
    NameGuard names;
    tavo_shared_mtxcond mc = namedPair("");
    ASSERT_EQ(initTAVOSharedCondMutexPair(&mc, names.pair("intr").c_str()), 0);
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal; /* no SA_RESTART */
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    // 1 is neither success (0) nor the expected failure (-1), so a result that was never stored
    // cannot pass.
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    pthread_t waiterId;
    std::thread waiter([&] {
        lockTAVOSharedCondMutexPair(&mc);
        result = waitTAVOSharedCond(&mc);
        done = true;
    });
    waiterId = waiter.native_handle();
    /* Until the waiter is inside its wait, a signal may land earlier. */
    for (int i = 0; i < 1000 && !done.load(); i++) {
        // Aimed at the waiting thread, since a signal sent to the process could be handled by
        // another one. It is repeated because a signal handled before the wait begins does not
        // interrupt it. The id stays valid until join, even if the thread has just finished.
        pthread_kill(waiterId, SIGUSR1);
        usleep(10 * 1000);
    }
    waiter.join();
    sigaction(SIGUSR1, &old, NULL);
    EXPECT_EQ(result.load(), -1);
    // 1 means the mutex was obtained, so the failed wait did not keep it; this is why the waiter
    // thread does not unlock.
    EXPECT_EQ(tryLockTAVOSEM(&mc.accessSem), 1); /* free for others */
    EXPECT_EQ(destroyTAVOSharedCondMutexPair(&mc), 0);
}

TEST(PairTest, NullRecords)
{
    TraceFilter trace(TAVO_TRACE_GENERAL);
    // These calls share one signature and fit a table; the two init calls take a name as well and
    // follow separately. Rows expecting -1 also expect one invalid-argument record, while the two
    // resource lock rows accept NULL with 0 and no record.
    struct Case {
        const char* what;
        int (*call)(tavo_shared_mtxcond*);
        int result;
    } cases[] = {
        {"find", findTAVOSharedCondMutexPair, -1},
        {"detach", detachTAVOSharedCondMutexPair, -1},
        {"destroy", destroyTAVOSharedCondMutexPair, -1},
        {"lock", lockTAVOSharedCondMutexPair, -1},
        {"unlock", unlockTAVOSharedCondMutexPair, -1},
        {"wait", waitTAVOSharedCond, -1},
        {"signal", signalTAVOSharedCond, -1},
        {"resource find", findTAVOSharedIPResource, -1},
        {"resource detach", detachTAVOSharedIPResource, -1},
        {"resource destroy", destroyTAVOSharedIPResource, -1},
        {"resource post", postTAVOSharedIPResource, -1},
        {"resource acquire", acquireTAVOSharedIPResource, -1},
        {"resource lock", lockTAVOSharedIPResource, 0},
        {"resource unlock", unlockTAVOSharedIPResource, 0},
    };
    for (const Case& k : cases) {
        // 99 matches no expected result, so a call that did not run shows up.
        int result = 99;
        Captured c = capture([&] { result = k.call(NULL); });
        EXPECT_EQ(result, k.result) << k.what;
        EXPECT_EQ(countOf(c.out, INVALID_ARG), k.result == -1 ? 1 : 0) << k.what;
    }
    int result = 99;
    Captured c = capture([&] { result = initTAVOSharedCondMutexPair(NULL, "/quilloipc_x"); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 1);
    c = capture([&] { result = initTAVOSharedIPResource(NULL, "/quilloipc_x"); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 1);
}

TEST(PairTest, DestroyWithUnopenedSecondSemaphore)
{
    NameGuard names;
    std::string base = names.pair("half");
    tavo_shared_mtxcond owner = namedPair("");
    ASSERT_EQ(initTAVOSharedCondMutexPair(&owner, base.c_str()), 0);
    tavo_shared_mtxcond half = namedPair(base);
    // namedPair fills in only the base name, and the single-semaphore find reads the name in its
    // own record, so it is set by hand. The resource handle stays null.
    strcpy(half.accessSem.name, (base + "Access").c_str());
    ASSERT_EQ(findTAVOSEM(&half.accessSem), 0);
    // The unopened resource semaphore makes the result -1, yet two trace records appear: both
    // semaphores are attempted.
    Captured c = capture([&] { EXPECT_EQ(destroyTAVOSharedCondMutexPair(&half), -1); });
    EXPECT_EQ(countOf(c.out, "Destroying share memory structure semaphore"), 2);
    EXPECT_EQ(destroyTAVOSharedCondMutexPair(&owner), 0);
}

TEST(PairTest, FindMissingPairFails)
{
    NameGuard names;
    tavo_shared_mtxcond mc = namedPair(names.pair("absent"));
    EXPECT_EQ(findTAVOSharedCondMutexPair(&mc), -1);
    EXPECT_EQ((sem_t*)mc.accessSem.handle, nullptr);
}

/* The derived names are 6 and 8 characters longer than the base name and
 * must fit their 512-byte fields. */
TEST(PairTest, OverlongBaseNamesAreRefused)
{
    TraceFilter trace(TAVO_TRACE_GENERAL);
    // One slash plus the maximum gives 504 characters. With "Resource" and the terminator that is
    // 504 + 8 + 1 = 513, one byte too many for a 512-byte field; 503 fills it exactly.
    std::string base504 = "/" + std::string(TAVO_PAIR_BASE_NAME_MAX, 'b');
    std::string base503 = base504.substr(0, TAVO_PAIR_BASE_NAME_MAX);
    tavo_shared_mtxcond mc = namedPair("");
    Captured c = capture([&] { EXPECT_EQ(initTAVOSharedCondMutexPair(&mc, base504.c_str()), -1); });
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 1);
    EXPECT_EQ(countOf(c.out, "Initialization of share memory structure semaphore"), 0);
    EXPECT_EQ(mc.name[0], '\0');

    tavo_shared_mtxcond named = namedPair(base504);
    c = capture([&] {
        EXPECT_EQ(initTAVOSharedCondMutexPair(&named, NULL), -1);
        EXPECT_EQ(findTAVOSharedCondMutexPair(&named), -1);
    });
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 2);
    EXPECT_EQ(named.accessSem.name[0], '\0');

    /* 503 characters pass the check; the system then refuses a name
     * longer than its file-name limit: an ordinary creation failure that
     * stores nothing. */
    c = capture([&] { EXPECT_EQ(initTAVOSharedCondMutexPair(&mc, base503.c_str()), -1); });
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 0);
    // One record, not two: creation stops at the first semaphore that fails.
    EXPECT_EQ(countOf(c.out, "Initialization of share memory structure semaphore"), 1);
    // The base name is already in the record when creation fails; only the semaphore's own name
    // stays empty.
    EXPECT_STREQ(mc.name, base503.c_str());
    EXPECT_EQ(std::string(mc.accessSem.name), "");
}
