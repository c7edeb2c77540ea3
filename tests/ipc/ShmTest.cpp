/*
 * Drives the create, find, attach, detach and destroy calls of a shared memory wrapper. One
 * tavo_shm_info handle travels through them: create or find gives it a descriptor, attach uses
 * that descriptor and the size to map the object, detach undoes the mapping and destroy removes
 * the name. The tests check return values, handle fields and the lines printed inside capture.
 * Handles that tests prepare by hand or leave open pass through the two local helpers.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "IpcTestSupport.h"

using namespace ipctest;

namespace {

/* A handle as a caller prepares it: name set, no descriptor. */
tavo_shm_info namedHandle(const std::string& name, long size)
{
    tavo_shm_info info;
    memset(&info, 0, sizeof info);
    strcpy(info.name, name.c_str());
    info.fd = -1;
    info.size = size;
    info.map = NULL;
    return info;
}

void closeHandle(tavo_shm_info* info)
{
    // Descriptor 0 counts as open; only -1 means there is nothing to close.
    if (info->fd != -1)
        close(info->fd);
    // Resetting the field makes a second call on the same handle harmless.
    info->fd = -1;
}

}  // namespace

TEST(ShmTest, CreateFindAttachShareTheBytes)
{
    NameGuard names;
    std::string name = names.shm("seg");
    tavo_shm_info owner;
    // Filled with junk so that the checks below pass only if create itself writes the name, the
    // size and the null map.
    memset(&owner, 0x5a, sizeof owner);
    Captured c = capture([&] { EXPECT_GE(createTAVOSHM(name.c_str(), 4096, &owner), 0); });
    EXPECT_NE(c.out.find("Creating share memory structure"), std::string::npos);
    EXPECT_STREQ(owner.name, name.c_str());
    EXPECT_EQ(owner.size, 4096);
    EXPECT_EQ(owner.map, nullptr);
    char* w = (char*)attachTAVOSHM(&owner);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(owner.map, w);

    tavo_shm_info reader = namedHandle(name, 4096);
    int fd = findTAVOSHM(&reader);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(reader.fd, fd);
    char* r = (char*)attachTAVOSHM(&reader);
    ASSERT_NE(r, nullptr);
    // The text takes 20 bytes with its terminator, so it ends at offset 4019, inside the 4096
    // mapped bytes.
    strcpy(w + 4000, "through the segment");
    EXPECT_STREQ(r + 4000, "through the segment");

    // Destroy refuses a handle whose fd is -1, so closeHandle has to come after it.
    EXPECT_EQ(detachTAVOSHM(&reader), 0);
    EXPECT_EQ(detachTAVOSHM(&owner), 0);
    EXPECT_EQ(destroyTAVOSHM(&owner), 0);
    closeHandle(&reader);
    closeHandle(&owner);
}

TEST(ShmTest, FindMissingNameLeavesHandle)
{
    NameGuard names;
    tavo_shm_info info = namedHandle(names.shm("missing"), 64);
    EXPECT_EQ(findTAVOSHM(&info), -1);
    EXPECT_EQ(info.fd, -1);
}

TEST(ShmTest, AttachDetachAttachAgainMapsAnewWithRecords)
{
    NameGuard names;
    tavo_shm_info info;
    ASSERT_GE(createTAVOSHM(names.shm("again").c_str(), 8192, &info), 0);
    Captured c = capture([&] {
        // An ASSERT inside the lambda leaves only the lambda; the record counts after capture are
        // still checked.
        char* first = (char*)attachTAVOSHM(&info);
        ASSERT_NE(first, nullptr);
        first[8191] = 42;
        EXPECT_EQ(detachTAVOSHM(&info), 0);
        char* second = (char*)attachTAVOSHM(&info);
        ASSERT_NE(second, nullptr);
        // Byte 8191 is the last of the 8192. It keeps its value because unmapping does not discard
        // the object's contents.
        EXPECT_EQ(second[8191], 42);
        EXPECT_EQ(detachTAVOSHM(&info), 0);
    });
    EXPECT_EQ(countOf(c.out, "Attaching share memory structure"), 2);
    EXPECT_EQ(countOf(c.out, "Detaching share memory structure"), 2);
    closeHandle(&info);
}

TEST(ShmTest, ArgumentErrors)
{
    // The INVALID_ARG lines counted below appear only with this trace on; the next test sees none
    // without it.
    TraceFilter trace(TAVO_TRACE_GENERAL);
    NameGuard names;
    std::string name = names.shm("args");
    tavo_shm_info info = namedHandle(name, 0);
    tavo_shm_info unopened = namedHandle(name, 64);
    unopened.map = &info; /* set, but never mapped through this handle */
    tavo_shm_info neverAttached = namedHandle(name, 64);
    neverAttached.fd = 0; /* looks open; only its missing map matters */
    // As many characters as TAVO_SHM_NAME_SIZE, which leaves no room for the terminating zero.
    std::string tooLong(TAVO_SHM_NAME_SIZE, 'n');
    struct Case {
        const char* what;
        // Results are cast to long so that calls returning int and pointers fit one table: a
        // failed attach gives 0, the null pointer, the others -1.
        std::function<long()> call;
        long failure;
        bool traced;
    } cases[] = {
        {"create size 0", [&] { return (long)createTAVOSHM(name.c_str(), 0, &info); }, -1, true},
        {"create size -1", [&] { return (long)createTAVOSHM(name.c_str(), -1, &info); }, -1, true},
        {"create null name", [&] { return (long)createTAVOSHM(NULL, 64, &info); }, -1, true},
        {"create null info", [&] { return (long)createTAVOSHM(name.c_str(), 64, NULL); }, -1, true},
        {"create 512-char name", [&] { return (long)createTAVOSHM(tooLong.c_str(), 64, &info); }, -1, true},
        {"find null", [&] { return (long)findTAVOSHM(NULL); }, -1, true},
        {"attach null", [&] { return (long)(intptr_t)attachTAVOSHM(NULL); }, 0, true},
        {"attach size 0", [&] { return (long)(intptr_t)attachTAVOSHM(&info); }, 0, true},
        {"attach fd -1", [&] { return (long)(intptr_t)attachTAVOSHM(&unopened); }, 0, true},
        {"detach never attached", [&] { return (long)detachTAVOSHM(&neverAttached); }, -1, true},
        {"detach null", [&] { return (long)detachTAVOSHM(NULL); }, -1, true},
        {"destroy fd -1", [&] { return (long)destroyTAVOSHM(&unopened); }, -1, true},
        {"destroy null", [&] { return (long)destroyTAVOSHM(NULL); }, -1, true},
    };
    for (const Case& k : cases) {
        long result = 0;
        // Captured per case, so the count covers this one call and must be exactly 1.
        Captured c = capture([&] { result = k.call(); });
        EXPECT_EQ(result, k.failure) << k.what;
        EXPECT_EQ(countOf(c.out, INVALID_ARG), k.traced ? 1 : 0) << k.what;
    }
    /* Nothing was created by any of the refused calls. */
    EXPECT_EQ(findTAVOSHM(&unopened), -1);
    EXPECT_EQ(unopened.fd, -1);
}

TEST(ShmTest, AttachWithSizeZeroStillWritesInfo)
{
    tavo_shm_info info = namedHandle("/unused", 0);
    // Gets past the check for an open descriptor, which leaves the size of 0 as the reason to
    // refuse.
    info.fd = 0;
    Captured c = capture([&] { EXPECT_EQ(attachTAVOSHM(&info), nullptr); });
    EXPECT_NE(c.out.find("Attaching share memory structure"), std::string::npos);
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 0); /* trace off by default */
}

TEST(ShmTest, FindRefusesUnterminatedName)
{
    TraceFilter trace(TAVO_TRACE_GENERAL);
    tavo_shm_info info;
    // No zero byte anywhere in the array: find must look for the terminator within the field's
    // bounds before using the name as a string.
    memset(info.name, 'x', sizeof info.name);
    info.fd = -1;
    Captured c = capture([&] { EXPECT_EQ(findTAVOSHM(&info), -1); });
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 1);
    EXPECT_EQ(info.fd, -1);
}

/* The control process creates the object first and sizes it later: a
 * reader that finds it in between must not map it (its first read would
 * die with SIGBUS) but get a mapping failure and retry. */
TEST(ShmTest, SegmentIsAttachedOnlyOnceBigEnough)
{
    NameGuard names;
    std::string name = names.shm("late");
    // Opened directly rather than through create, because the object must exist with a size of 0.
    int creatorFd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_GE(creatorFd, 0);

    tavo_shm_info reader = namedHandle(name, 4096);
    ASSERT_GE(findTAVOSHM(&reader), 0);
    Captured c = capture([&] { EXPECT_EQ(attachTAVOSHM(&reader), nullptr); });
    EXPECT_NE(c.err.find("Fail to map the share memory data"), std::string::npos);
    EXPECT_EQ(reader.map, nullptr);

    // 100 bytes are still short of the 4096 the handle asks for. mmap alone would not object, so
    // the refusal depends on comparing the object's size with the requested one.
    ASSERT_EQ(ftruncate(creatorFd, 100), 0);
    capture([&] { EXPECT_EQ(attachTAVOSHM(&reader), nullptr); });

    ASSERT_EQ(ftruncate(creatorFd, 4096), 0);
    // The same handle succeeds without another find, so a failed attach must leave its descriptor
    // usable. volatile keeps the compiler from dropping the read of the last byte.
    volatile char* map = (volatile char*)attachTAVOSHM(&reader);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[4095], 0); /* the last byte is readable */
    EXPECT_EQ(detachTAVOSHM(&reader), 0);
    closeHandle(&reader);
    close(creatorFd);
}

TEST(ShmTest, DestroyRemovesNameWhileMapped)
{
    NameGuard names;
    std::string name = names.shm("gone");
    tavo_shm_info info;
    ASSERT_GE(createTAVOSHM(name.c_str(), 4096, &info), 0);
    char* map = (char*)attachTAVOSHM(&info);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(destroyTAVOSHM(&info), 0);
    // Removing the name ends new lookups only; the pages live on until the last mapping and
    // descriptor are gone.
    map[0] = 1; /* still mapped */
    tavo_shm_info other = namedHandle(name, 4096);
    EXPECT_EQ(findTAVOSHM(&other), -1);
    EXPECT_EQ(destroyTAVOSHM(&info), -1); /* the name is already gone */
    // Detach works on the mapping, not the name, so it still succeeds after destroy.
    EXPECT_EQ(detachTAVOSHM(&info), 0);
    closeHandle(&info);
}
