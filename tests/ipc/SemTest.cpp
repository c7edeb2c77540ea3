/*
 * Tests a record that joins a semaphore name to an open handle, used both as a plain counting
 * semaphore and as a mutex shared between processes. Init creates the semaphore and replaces one
 * already under that name, while find opens an existing one by the name in the record. Detach
 * removes the name but leaves the handle working, and destroy gives up the handle. The plain lock
 * and try-lock return 1 when they take the semaphore, whereas the mutex calls return 0 for
 * success, and a mutex unlock never leaves the value above 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <string>

#include "IpcTestSupport.h"

using namespace ipctest;

namespace {

// The cleared handle marks the record as not opened. The name must fit its field with a
// terminator, since the copy is unbounded.
tavo_sem_info namedSem(const std::string& name)
{
    tavo_sem_info info;
    memset(&info, 0, sizeof info);
    strcpy(info.name, name.c_str());
    return info;
}

}  // namespace

TEST(SemTest, InitValueTable)
{
    // Negative requests become 1, a free mutex; zero and positive values are used as they are.
    struct Case {
        int requested;
        int value;
    } cases[] = {{-5, 1}, {-1, 1}, {0, 0}, {1, 1}, {3, 3}};
    for (const Case& k : cases) {
        NameGuard names;
        std::string name = names.sem("val");
        tavo_sem_info info = namedSem("");
        Captured c = capture([&] { EXPECT_EQ(initTAVOSEM(name.c_str(), &info, k.requested), 0); });
        EXPECT_EQ(countOf(c.out, "Initialization of share memory structure semaphore"), 1);
        ASSERT_NE((sem_t*)info.handle, nullptr);
        EXPECT_STREQ(info.name, name.c_str());
        EXPECT_EQ(semValue(info.handle), k.value) << "requested " << k.requested;
        EXPECT_EQ(destroyTAVOSEM(&info), 0);
    }
}

TEST(SemTest, TryLockLockUnlock)
{
    NameGuard names;
    tavo_sem_info info = namedSem("");
    ASSERT_EQ(initTAVOSEM(names.sem("try").c_str(), &info, 1), 0);
    // 1 means taken and 0 means busy; -1 is kept for failures, as with a record that has no
    // handle.
    EXPECT_EQ(tryLockTAVOSEM(&info), 1);
    EXPECT_EQ(semValue(info.handle), 0);
    EXPECT_EQ(tryLockTAVOSEM(&info), 0); /* does not block */
    EXPECT_EQ(unlockTAVOSEM(&info), 0);
    EXPECT_EQ(unlockTAVOSEM(&info), 0);
    EXPECT_EQ(semValue(info.handle), 2); /* a plain semaphore counts on */
    // Returns 1 like the try-lock, and takes one of the two posts: 2 - 1 leaves 1.
    EXPECT_EQ(lockTAVOSEM(&info), 1);
    EXPECT_EQ(semValue(info.handle), 1);
    EXPECT_EQ(destroyTAVOSEM(&info), 0);
}

TEST(SemTest, FindOpensTheSameSemaphore)
{
    NameGuard names;
    std::string name = names.sem("find");
    tavo_sem_info owner = namedSem("");
    ASSERT_EQ(initTAVOSEM(name.c_str(), &owner, 0), 0);
    tavo_sem_info other = namedSem(name);
    Captured c = capture([&] { EXPECT_EQ(findTAVOSEM(&other), 0); });
    EXPECT_EQ(countOf(c.out, "Looking for share memory structure semaphore"), 1);
    ASSERT_NE((sem_t*)other.handle, nullptr);
    // The value began at 0, so the try-lock through the other record can succeed only if both
    // handles reach the same semaphore.
    EXPECT_EQ(unlockTAVOSEM(&owner), 0);
    EXPECT_EQ(tryLockTAVOSEM(&other), 1);
    // Giving up one record's handle leaves the other valid, so the owner can still be destroyed.
    EXPECT_EQ(destroyTAVOSEM(&other), 0);
    EXPECT_EQ(destroyTAVOSEM(&owner), 0);
}

TEST(SemTest, FindMissingLeavesHandle)
{
    NameGuard names;
    tavo_sem_info info = namedSem(names.sem("none"));
    // A non-null value tells a handle that was left alone from one that was reset to null.
    sem_t* marker = (sem_t*)&info; /* any recognisable value; never used */
    info.handle = marker;
    EXPECT_EQ(findTAVOSEM(&info), -1);
    EXPECT_EQ((sem_t*)info.handle, marker);
}

TEST(SemTest, DetachRemovesNameButHandleStaysUsable)
{
    NameGuard names;
    std::string name = names.sem("detach");
    tavo_sem_info info = namedSem("");
    ASSERT_EQ(initTAVOSEM(name.c_str(), &info, 0), 0);
    Captured c = capture([&] { EXPECT_EQ(detachTAVOSEM(&info), 0); });
    EXPECT_EQ(countOf(c.out, "Detaching share memory structure semaphore"), 1);
    tavo_sem_info other = namedSem(name);
    EXPECT_EQ(findTAVOSEM(&other), -1);
    // A semaphore without a name lives on until its handles are closed. The post has to come
    // first: the value is 0, and the lock would block.
    EXPECT_EQ(unlockTAVOSEM(&info), 0);
    EXPECT_EQ(lockTAVOSEM(&info), 1);
    EXPECT_EQ(destroyTAVOSEM(&info), 0);
}

TEST(SemTest, NullAndUnopenedRecords)
{
    TraceFilter trace(TAVO_TRACE_GENERAL);
    tavo_sem_info unopened = namedSem("/quilloipc_unopened");
    Captured c = capture([&] {
        EXPECT_EQ(detachTAVOSEM(NULL), -1);
        EXPECT_EQ(destroyTAVOSEM(NULL), -1);
    });
    // The record is written even for a NULL argument, so each refused call still leaves one.
    EXPECT_EQ(countOf(c.out, "Detaching share memory structure semaphore"), 1);
    EXPECT_EQ(countOf(c.out, "Destroying share memory structure semaphore"), 1);

    c = capture([&] {
        EXPECT_EQ(initTAVOSEM(NULL, &unopened, 1), -1);
        EXPECT_EQ(initTAVOSEM("/quilloipc_x", NULL, 1), -1);
        EXPECT_EQ(findTAVOSEM(NULL), -1);
        EXPECT_EQ(initTAVOSharedMutex(NULL, "/quilloipc_x"), -1);
        EXPECT_EQ(initTAVOSharedMutex(&unopened, NULL), -1);
        EXPECT_EQ(findTAVOSharedMutex(NULL), -1);
        EXPECT_EQ(detachTAVOSharedMutex(NULL), -1);
        EXPECT_EQ(destroyTAVOSharedMutex(NULL), -1);
        EXPECT_EQ(lockTAVOSharedMutex(NULL), -1);
        EXPECT_EQ(unlockTAVOSharedMutex(NULL), -1);
    });
    // One record for each of the ten calls above.
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 10);

    /* No handle: failures without a trace record. */
    c = capture([&] {
        EXPECT_EQ(tryLockTAVOSEM(NULL), -1);
        EXPECT_EQ(lockTAVOSEM(NULL), -1);
        EXPECT_EQ(unlockTAVOSEM(NULL), -1);
        EXPECT_EQ(tryLockTAVOSEM(&unopened), -1);
        EXPECT_EQ(lockTAVOSEM(&unopened), -1);
        EXPECT_EQ(unlockTAVOSEM(&unopened), -1);
        EXPECT_EQ(lockTAVOSharedMutex(&unopened), -1);
        EXPECT_EQ(unlockTAVOSharedMutex(&unopened), -1);
        EXPECT_EQ(destroyTAVOSharedMutex(&unopened), -1);
        // Detach goes by name, and no semaphore exists under this one.
        EXPECT_EQ(detachTAVOSEM(&unopened), -1);
    });
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 0);
}

TEST(SemTest, OverlongNamesAreRefused)
{
    TraceFilter trace(TAVO_TRACE_GENERAL);
    // A slash and 511 letters make 512 characters, one byte too many once the terminator is added.
    std::string tooLong = "/" + std::string(TAVO_SEM_NAME_SIZE - 1, 's'); /* 512 characters */
    tavo_sem_info info = namedSem("");
    tavo_sem_info full;
    // The field is filled to its last byte with no terminator, so the length check must stop at
    // the end of the field. The record is not zeroed here, hence the explicit null handle.
    memset(full.name, 'f', sizeof full.name);
    full.handle = NULL;
    Captured c = capture([&] {
        EXPECT_EQ(initTAVOSEM(tooLong.c_str(), &info, 1), -1);
        EXPECT_EQ(initTAVOSharedMutex(&info, tooLong.c_str()), -1);
        EXPECT_EQ(findTAVOSEM(&full), -1);
        EXPECT_EQ(findTAVOSharedMutex(&full), -1);
    });
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 4);
    EXPECT_EQ(countOf(c.out, "Initialization of share memory structure semaphore"), 0);
    EXPECT_EQ((sem_t*)info.handle, nullptr);
    EXPECT_EQ(info.name[0], '\0'); /* nothing was copied */
}

/* A crashed process leaves its semaphore behind, here while holding it:
 * creating the same name again gives a fresh, free mutex. */
TEST(SemTest, StaleSemaphoreIsReplaced)
{
    NameGuard names;
    std::string name = names.sem("stale");
    pid_t child = forkChild([&] {
        tavo_sem_info held = namedSem("");
        if (initTAVOSharedMutex(&held, name.c_str()) != 0 || lockTAVOSharedMutex(&held) != 0)
            return 1;
        return 0; /* exits holding the lock, without removing the name */
    });
    ASSERT_EQ(waitChild(child), 0);
    // Opened before the name is reused, so the old semaphore can still be watched afterwards. Its
    // value is 0 because the system does not release a semaphore when its holder exits.
    sem_t* stale = sem_open(name.c_str(), 0);
    ASSERT_NE(stale, SEM_FAILED);
    EXPECT_EQ(semValue(stale), 0);

    tavo_sem_info fresh = namedSem("");
    EXPECT_EQ(initTAVOSharedMutex(&fresh, name.c_str()), 0);
    // Opening an existing semaphore with O_CREAT ignores the requested value and would give 0
    // here, so 1 shows that the old one was removed first.
    EXPECT_EQ(semValue(fresh.handle), 1);
    EXPECT_EQ(lockTAVOSharedMutex(&fresh), 0);
    EXPECT_EQ(semValue(stale), 0); /* the old one is a different semaphore */
    sem_close(stale);

    /* Also for a plain semaphore with a value left over. */
    tavo_sem_info plain = namedSem("");
    // The name is taken over again while fresh is open; fresh keeps its own semaphore and is
    // destroyed separately below.
    EXPECT_EQ(initTAVOSEM(name.c_str(), &plain, 0), 0);
    EXPECT_EQ(semValue(plain.handle), 0);
    // Within a process, opening the same named semaphore twice yields the same address, so
    // different addresses mean different semaphores.
    EXPECT_NE((sem_t*)plain.handle, (sem_t*)fresh.handle);
    EXPECT_EQ(destroyTAVOSEM(&plain), 0);
    EXPECT_EQ(destroyTAVOSharedMutex(&fresh), 0);
}

TEST(SemTest, SharedMutexUnlockedThreeTimesHoldsOneHolder)
{
    NameGuard names;
    tavo_sem_info mutex = namedSem("");
    ASSERT_EQ(initTAVOSharedMutex(&mutex, names.sem("mtx").c_str()), 0);
    EXPECT_EQ(semValue(mutex.handle), 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(unlockTAVOSharedMutex(&mutex), 0);
    // Plain posts would have raised the value from 1 to 4 and let four holders in.
    EXPECT_EQ(semValue(mutex.handle), 1);
    EXPECT_EQ(lockTAVOSharedMutex(&mutex), 0);
    EXPECT_EQ(sem_trywait(mutex.handle), -1);
    EXPECT_EQ(errno, EAGAIN);

    /* Posted up beyond 1 by plain posts: one unlock brings it back to 1. */
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(unlockTAVOSEM(&mutex), 0);
    // Four posts took the value from 0 to 4; the unlock leaves 1, not 5.
    EXPECT_EQ(unlockTAVOSharedMutex(&mutex), 0);
    EXPECT_EQ(semValue(mutex.handle), 1);
    EXPECT_EQ(destroyTAVOSharedMutex(&mutex), 0);
}

TEST(SemTest, SharedMutexExcludesAnotherProcess)
{
    NameGuard names;
    std::string name = names.sem("xproc");
    tavo_sem_info mutex = namedSem("");
    ASSERT_EQ(initTAVOSharedMutex(&mutex, name.c_str()), 0);
    // Locked before the fork, so the child is certain to find it held.
    ASSERT_EQ(lockTAVOSharedMutex(&mutex), 0);
    pid_t child = forkChild([&] {
        tavo_sem_info mine = namedSem(name);
        if (findTAVOSharedMutex(&mine) != 0)
            return 1;
        // A try-lock rather than a lock, so that the child reports what it finds instead of
        // blocking while the parent waits for it.
        if (tryLockTAVOSEM(&mine) != 0) /* held by the parent */
            return 2;
        return 0;
    });
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(unlockTAVOSharedMutex(&mutex), 0);
    Captured c = capture([&] { EXPECT_EQ(detachTAVOSharedMutex(&mutex), 0); });
    EXPECT_EQ(countOf(c.out, "Detaching share memory structure semaphore"), 1);
    tavo_sem_info gone = namedSem(name);
    EXPECT_EQ(findTAVOSharedMutex(&gone), -1);
    // The name is gone, but the handle in this record is still open and can be given up normally.
    EXPECT_EQ(destroyTAVOSharedMutex(&mutex), 0);
}
