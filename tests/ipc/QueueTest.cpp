/*
 * Checks a message queue kept in one contiguous block: a header, an index with one length entry
 * per message, then the message bytes packed without gaps. Enque appends at the end; deque takes
 * the first entry and moves the rest forward, so the oldest message stays at the start. The header
 * embeds a semaphore pair whose mutex guards the queue and whose second semaphore gets a signal
 * per message, unless the queue is made with noLock, when a pair can be passed to each call
 * instead. The pair lives inside the block, so its names are detached before the queue is
 * destroyed.
 */
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "IpcTestSupport.h"

using namespace ipctest;

namespace {

// Zeros select defaults: 64000 data bytes, 64 messages and 4-byte index entries. A zeroed memory
// pointer makes the queue allocate its own block, and a zeroed noLock gives it its own pair.
tavosharedqueinitarg queueArgs(const std::string& name, int32_t data = 0, int32_t messages = 0, int32_t entry = 0)
{
    tavosharedqueinitarg arg;
    memset(&arg, 0, sizeof arg);
    arg.dataCapacity = data;
    arg.maxMessages = messages;
    arg.indexEntrySize = entry;
    strcpy(arg.name, name.c_str());
    return arg;
}

/* Owns a created queue: destroys it and its names whatever the test does. */
struct QueueHolder {
    // Stays null when creation fails, and then the destructor has nothing to release.
    tavo_shared_queue* q = nullptr;
    ~QueueHolder()
    {
        if (q == nullptr)
            return;
        // A noLock queue creates no semaphores, so there are no names to remove. Otherwise this
        // must come before destroy, which may free the block holding the pair record.
        if (!q->noLock)
            detachTAVOSharedCondMutexPair(&q->pair);
        destroyTAVOSharedQueue(q);
    }
};

// Reads the length at the start of index entry i, stepping by the entry size, which may be larger
// than the length itself. i must be below maxMessages. Copying the bytes puts no alignment demand
// on the entry.
int32_t entryLength(tavo_shared_queue* q, int i)
{
    int32_t len;
    memcpy(&len, (unsigned char*)q + TAVO_SHQ_HEADER_SIZE + (size_t)i * q->indexEntrySize, sizeof len);
    return len;
}

// The data begins after room for maxMessages entries, however many are in use. With the defaults
// that is 2084 + 64 * 4 = byte 2340.
const unsigned char* dataArea(tavo_shared_queue* q)
{
    return (const unsigned char*)q + TAVO_SHQ_HEADER_SIZE + (size_t)q->maxMessages * q->indexEntrySize;
}

}  // namespace

TEST(QueueTest, DefaultsGiveTheDocumentedBlock)
{
    NameGuard names;
    tavosharedqueinitarg arg = queueArgs(names.pair("defaults"));
    QueueHolder h;
    h.q = createTAVOSharedQueue(&arg);
    ASSERT_NE(h.q, nullptr);
    tavo_shared_queue* q = h.q;
    // 2084 header bytes + 64 * 4 index bytes + 64000 data bytes = 66340.
    EXPECT_EQ(q->blockSize, 66340);
    EXPECT_EQ(q->dataCapacity, 64000);
    EXPECT_EQ(q->maxMessages, 64);
    EXPECT_EQ(q->indexEntrySize, 4);
    EXPECT_EQ(q->entrySize, 4);
    EXPECT_EQ(q->timeout, 1000000);
    EXPECT_EQ(q->ownsMemory, 1);
    // The offsets do not count from the start of the block. 1568 added to byte 516, where
    // maxMessages lies, gives 2084, the start of the index; 1844 added to byte 496, where
    // dataCapacity lies, gives 2340, the start of the data.
    EXPECT_EQ(q->indexOffset, 1568);
    EXPECT_EQ(q->dataOffset, 64 * 4 + 1588);
    EXPECT_EQ(q->messageCount, 0);
    EXPECT_EQ(q->dataUsed, 0);
    EXPECT_EQ(q->indexCount, 0);
    EXPECT_STREQ(q->name, arg.name);
    EXPECT_EQ(std::string(q->pair.accessSem.name), std::string(arg.name) + "Access");
    EXPECT_EQ(semValue(q->pair.accessSem.handle), 1);
    EXPECT_EQ(semValue(q->pair.resourceSem.handle), 0);
    EXPECT_EQ(getTAVOSharedQueueBlockSize(64000, 64, 4), 66340);
}

TEST(QueueTest, LayoutOffsetsAreTheByteTable)
{
    /* Written through the record, read at the fixed byte offsets. */
    std::vector<uint32_t> storage(TAVO_SHQ_HEADER_SIZE / 4 + 1);
    tavo_shared_queue* q = (tavo_shared_queue*)storage.data();
    // Twelve different values, so two fields that trade places cannot go unnoticed.
    q->blockSize = 1;
    q->waitMode = 2;
    q->timeout = 3;
    q->dataCapacity = 4;
    q->messageCount = 5;
    q->dataUsed = 6;
    q->dataOffset = 7;
    q->entrySize = 8;
    q->maxMessages = 9;
    q->indexCount = 10;
    q->indexEntrySize = 11;
    q->indexOffset = 12;
    const unsigned char* b = (const unsigned char*)q;
    struct {
        size_t at;
        int32_t value;
    } table[] = {{0, 1}, {484, 2}, {488, 3}, {496, 4}, {500, 5}, {504, 6}, {508, 7}, {512, 8}, {516, 9}, {520, 10}, {524, 11}, {528, 12}};
    for (const auto& t : table) {
        int32_t v;
        memcpy(&v, b + t.at, 4);
        EXPECT_EQ(v, t.value) << "byte " << t.at;
    }
    // The twelfth field ends at 528 + 4 = 532, so the pair follows without padding.
    EXPECT_EQ((const unsigned char*)&q->pair - b, 532);
    // 1032 covers the pair's 512-byte name and the access record of 512 name bytes plus an 8-byte
    // handle; the second 512 is the resource name. The handle at 2076 ends at 2084, exactly the
    // header size.
    EXPECT_EQ((const unsigned char*)&q->pair.resourceSem.handle - b, 532 + 1032 + 512);
}

TEST(QueueTest, ThreeMessagesInOrderWithCompaction)
{
    NameGuard names;
    tavosharedqueinitarg arg = queueArgs(names.pair("order"), 100, 8);
    QueueHolder h;
    h.q = createTAVOSharedQueue(&arg);
    ASSERT_NE(h.q, nullptr);
    const char* msgs[] = {"abc", "defgh", "ijklmno"};
    for (const char* m : msgs)
        EXPECT_EQ(enqueTAVOSharedQueue(h.q, (int)strlen(m), m, NULL), (int)strlen(m));
    EXPECT_EQ(h.q->messageCount, 3);
    EXPECT_EQ(h.q->dataUsed, 15);
    EXPECT_EQ(semValue(h.q->pair.resourceSem.handle), 3); /* one signal each */
    // 3 + 5 + 7 = 15 bytes lie back to back, with no terminators, because only strlen bytes were
    // sent.
    EXPECT_EQ(memcmp(dataArea(h.q), "abcdefghijklmno", 15), 0);

    // What the data area must start with after each deque: 12, then 7, then 0 bytes, moved to the
    // front.
    const char* rest[] = {"defghijklmno", "ijklmno", ""};
    for (int i = 0; i < 3; i++) {
        char buf[16] = {0};
        int len = sizeof buf;
        EXPECT_EQ(dequeTAVOSharedQueue(h.q, &len, buf, NULL), (int)strlen(msgs[i]));
        EXPECT_EQ(len, (int)strlen(msgs[i]));
        EXPECT_EQ(std::string(buf, len), msgs[i]);
        EXPECT_EQ(h.q->dataUsed, (int)strlen(rest[i]));
        EXPECT_EQ(memcmp(dataArea(h.q), rest[i], strlen(rest[i])), 0);
        // The index moves up as well, so entry 0 now holds the next message's length. After the
        // last deque there is no next message to compare.
        if (i < 2) {
            EXPECT_EQ(entryLength(h.q, 0), (int)strlen(msgs[i + 1]));
        }
    }
    EXPECT_EQ(h.q->messageCount, 0);
    EXPECT_EQ(h.q->indexCount, 0);
    EXPECT_EQ(semValue(h.q->pair.accessSem.handle), 1);
}

TEST(QueueTest, FullChecks)
{
    NameGuard names;
    // A message fits only while used bytes plus its length stay below the capacity: 50 + 49 = 99
    // is accepted in 100, one more byte would make 100 and is refused. In the last row the
    // two-entry index is full long before the 1000 data bytes are. A message count of 0 means the
    // default.
    struct Case {
        const char* what;
        int32_t data, messages;
        std::vector<int> lengths;
        std::vector<int> results;
    } cases[] = {
        {"99 of 100 fits", 100, 0, {99}, {99}},
        {"100 of 100 refused", 100, 0, {100}, {-1}},
        {"last byte stays free", 100, 0, {50, 49, 1}, {50, 49, -1}},
        {"index full first", 1000, 2, {1, 1, 1}, {1, 1, -1}},
    };
    for (const Case& k : cases) {
        tavosharedqueinitarg arg = queueArgs(names.pair("full"), k.data, k.messages);
        // Declared inside the loop so that each queue and its semaphores are gone before the next
        // case begins.
        QueueHolder h;
        h.q = createTAVOSharedQueue(&arg);
        ASSERT_NE(h.q, nullptr) << k.what;
        std::vector<char> payload(200, 'p');
        for (size_t i = 0; i < k.lengths.size(); i++)
            EXPECT_EQ(enqueTAVOSharedQueue(h.q, k.lengths[i], payload.data(), NULL), k.results[i]) << k.what;
        EXPECT_EQ(semValue(h.q->pair.accessSem.handle), 1) << k.what; /* refusal released the mutex */
    }
}

TEST(QueueTest, SmallBufferLeavesMessageAtHead)
{
    NameGuard names;
    tavosharedqueinitarg arg = queueArgs(names.pair("small"));
    QueueHolder h;
    h.q = createTAVOSharedQueue(&arg);
    ASSERT_NE(h.q, nullptr);
    ASSERT_EQ(enqueTAVOSharedQueue(h.q, 5, "hello", NULL), 5);
    char buf[8];
    // On entry len is the room in the buffer, on return the number of bytes delivered. 4 is one
    // short of "hello", so nothing is taken and len becomes 0.
    int len = 4;
    EXPECT_EQ(dequeTAVOSharedQueue(h.q, &len, buf, NULL), -1);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(h.q->messageCount, 1);
    // The failed call cleared len, so it has to be set again. A buffer of exactly the message
    // length is enough.
    len = 5;
    EXPECT_EQ(dequeTAVOSharedQueue(h.q, &len, buf, NULL), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(QueueTest, EmptyAndTakeNothingModes)
{
    NameGuard names;
    // Modes 0 and 7 behave alike: they take a message if there is one and fail at once if not.
    // Mode 2 takes nothing even when a message is present.
    for (int mode : {0, 2, 7}) {
        tavosharedqueinitarg arg = queueArgs(names.pair("empty"));
        arg.waitMode = mode;
        QueueHolder h;
        h.q = createTAVOSharedQueue(&arg);
        ASSERT_NE(h.q, nullptr);
        char buf[8];
        int len = sizeof buf;
        EXPECT_EQ(dequeTAVOSharedQueue(h.q, &len, buf, NULL), -1) << "mode " << mode;
        EXPECT_EQ(len, 0);
        ASSERT_EQ(enqueTAVOSharedQueue(h.q, 2, "ok", NULL), 2);
        // The empty deque set len to 0; without this reset the next one would fail for lack of
        // room, whatever the mode.
        len = sizeof buf;
        EXPECT_EQ(dequeTAVOSharedQueue(h.q, &len, buf, NULL), mode == 2 ? -1 : 2) << "mode " << mode;
        EXPECT_EQ(semValue(h.q->pair.accessSem.handle), 1);
    }
}

TEST(QueueTest, WaitModeBlocksUntilSignalled)
{
    NameGuard names;
    tavosharedqueinitarg arg = queueArgs(names.pair("wait"));
    arg.waitMode = TAVO_SHQ_WAIT_SIGNAL;
    QueueHolder h;
    h.q = createTAVOSharedQueue(&arg);
    ASSERT_NE(h.q, nullptr);
    /* Two enques before any deque: two deques pass without blocking. */
    ASSERT_EQ(enqueTAVOSharedQueue(h.q, 1, "a", NULL), 1);
    // In this mode a deque uses up one signal, and the two enques have left two.
    ASSERT_EQ(enqueTAVOSharedQueue(h.q, 1, "b", NULL), 1);
    char buf[4];
    for (const char* want : {"a", "b"}) {
        int len = sizeof buf;
        EXPECT_EQ(dequeTAVOSharedQueue(h.q, &len, buf, NULL), 1);
        EXPECT_EQ(buf[0], want[0]);
    }
    // 0 means the reader is still blocked, 1 that it got "c", and -1 that it returned with
    // anything else.
    std::atomic<int> got{0};
    std::thread reader([&] {
        char b[4];
        int len = sizeof b;
        got = dequeTAVOSharedQueue(h.q, &len, b, NULL) == 1 && b[0] == 'c' ? 1 : -1;
    });
    // Gives the reader time to enter its wait; if it is slower, got is still 0 and the check
    // holds.
    usleep(100 * 1000);
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(enqueTAVOSharedQueue(h.q, 1, "c", NULL), 1);
    reader.join();
    EXPECT_EQ(got.load(), 1);
}

TEST(QueueTest, WaitingDequeWithSmallBufferGivesSignalBack)
{
    NameGuard names;
    tavosharedqueinitarg arg = queueArgs(names.pair("giveback"));
    arg.waitMode = TAVO_SHQ_WAIT_SIGNAL;
    QueueHolder h;
    h.q = createTAVOSharedQueue(&arg);
    ASSERT_NE(h.q, nullptr);
    ASSERT_EQ(enqueTAVOSharedQueue(h.q, 6, "sixsix", NULL), 6);
    char buf[8];
    int len = 3;
    EXPECT_EQ(dequeTAVOSharedQueue(h.q, &len, buf, NULL), -1);
    // The deque had already used up the signal before finding the buffer too small, so it posts it
    // back. Otherwise the message would stay queued with a count of 0 and the next deque would
    // block.
    EXPECT_EQ(semValue(h.q->pair.resourceSem.handle), 1);
    len = sizeof buf;
    EXPECT_EQ(dequeTAVOSharedQueue(h.q, &len, buf, NULL), 6); /* does not block */
}

TEST(QueueTest, CallerBlockIsKeptOnFailureAndDestroy)
{
    NameGuard names;
    std::string name = names.pair("caller");
    /* A pair semaphore that cannot be created makes creation fail. */
    std::string tooLong = "/" + std::string(300, 'q');
    // 2084 + 16 + 100 = 2200 bytes, so 551 words, one to spare. Words give the 4-byte alignment
    // the queue needs, and the non-zero filling means creation cannot rely on cleared memory.
    std::vector<uint32_t> block(getTAVOSharedQueueBlockSize(100, 4, 4) / 4 + 1, 0xabababab);
    tavosharedqueinitarg arg = queueArgs(tooLong, 100, 4, 4);
    arg.memory = block.data();
    EXPECT_EQ(createTAVOSharedQueue(&arg), nullptr);

    arg = queueArgs(name, 100, 4, 4);
    arg.memory = block.data();
    tavo_shared_queue* q = createTAVOSharedQueue(&arg);
    // The queue is placed at the very start of the caller's block, the same one that the failed
    // creation was given.
    ASSERT_EQ((void*)q, (void*)block.data());
    EXPECT_EQ(q->ownsMemory, 0);
    EXPECT_EQ(q->blockSize, 2084 + 16 + 100);
    EXPECT_EQ(enqueTAVOSharedQueue(q, 3, "abc", NULL), 3);
    EXPECT_EQ(detachTAVOSharedCondMutexPair(&q->pair), 0);
    // With ownsMemory 0, destroy gives up the two semaphores but does not free the block, which is
    // why q may still be read below.
    Captured c = capture([&] { EXPECT_EQ(destroyTAVOSharedQueue(q), 0); });
    EXPECT_EQ(countOf(c.out, "Destroying share memory structure semaphore"), 2);
    EXPECT_EQ(q->messageCount, 1); /* the block is still there, untouched */
}

TEST(QueueTest, NoLockQueueWithoutPair)
{
    TraceFilter trace(TAVO_TRACE_GENERAL);
    tavosharedqueinitarg arg = queueArgs("/quilloipc_nolock_never_created");
    arg.noLock = 1;
    tavo_shared_queue* q = createTAVOSharedQueue(&arg);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->noLock, 1);
    EXPECT_EQ((sem_t*)q->pair.accessSem.handle, nullptr);
    // The message is stored and its length returned although there is no pair to signal; the
    // single record comes from that missing pair.
    Captured c = capture([&] { EXPECT_EQ(enqueTAVOSharedQueue(q, 4, "data", NULL), 4); });
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 1);
    char buf[8];
    int len = sizeof buf;
    EXPECT_EQ(dequeTAVOSharedQueue(q, &len, buf, NULL), 4);
    EXPECT_EQ(std::string(buf, 4), "data");

    // Changed directly in the header after creation: deque reads the mode on each call.
    q->waitMode = TAVO_SHQ_WAIT_SIGNAL; /* nobody could signal */
    len = sizeof buf;
    // Waiting needs a pair, so the call is refused instead of blocking.
    c = capture([&] { EXPECT_EQ(dequeTAVOSharedQueue(q, &len, buf, NULL), -1); });
    EXPECT_EQ(len, 0);
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 1);
    EXPECT_EQ(destroyTAVOSharedQueue(q), -1); /* no pair of its own; freed anyway */
}

TEST(QueueTest, NoLockQueueWithGivenPair)
{
    NameGuard names;
    tavo_shared_mtxcond pair;
    memset(&pair, 0, sizeof pair);
    ASSERT_EQ(initTAVOSharedCondMutexPair(&pair, names.pair("given").c_str()), 0);
    tavosharedqueinitarg arg = queueArgs("/quilloipc_given_queue");
    arg.noLock = 1;
    tavo_shared_queue* q = createTAVOSharedQueue(&arg);
    ASSERT_NE(q, nullptr);
    // The pair passed in takes the place of the queue's own: its resource semaphore receives the
    // signal.
    EXPECT_EQ(enqueTAVOSharedQueue(q, 2, "xy", &pair), 2);
    EXPECT_EQ(semValue(pair.resourceSem.handle), 1);
    char buf[4];
    int len = sizeof buf;
    EXPECT_EQ(dequeTAVOSharedQueue(q, &len, buf, &pair), 2);
    EXPECT_EQ(semValue(pair.accessSem.handle), 1);
    // The result is not checked, because a queue without its own pair returns -1 here even though
    // it is freed. The given pair is not touched and remains the caller's to destroy.
    destroyTAVOSharedQueue(q);
    EXPECT_EQ(destroyTAVOSharedCondMutexPair(&pair), 0);
}

TEST(QueueTest, ArgumentErrors)
{
    TraceFilter trace(TAVO_TRACE_GENERAL);
    NameGuard names;
    tavosharedqueinitarg arg = queueArgs(names.pair("args"));
    QueueHolder h;
    h.q = createTAVOSharedQueue(&arg);
    ASSERT_NE(h.q, nullptr);
    char buf[4];
    int len = sizeof buf;
    EXPECT_EQ(createTAVOSharedQueue(NULL), nullptr);
    // Eight calls, each with one bad argument and each leaving one record. The NULL creation above
    // is outside the capture and not counted.
    Captured c = capture([&] {
        EXPECT_EQ(enqueTAVOSharedQueue(h.q, 0, "x", NULL), -1);
        EXPECT_EQ(enqueTAVOSharedQueue(h.q, -3, "x", NULL), -1);
        EXPECT_EQ(enqueTAVOSharedQueue(NULL, 1, "x", NULL), -1);
        EXPECT_EQ(enqueTAVOSharedQueue(h.q, 1, NULL, NULL), -1);
        EXPECT_EQ(dequeTAVOSharedQueue(h.q, NULL, buf, NULL), -1);
        EXPECT_EQ(dequeTAVOSharedQueue(NULL, &len, buf, NULL), -1);
        EXPECT_EQ(dequeTAVOSharedQueue(h.q, &len, NULL, NULL), -1);
        EXPECT_EQ(destroyTAVOSharedQueue(NULL), -1);
    });
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 8);
    // Unlike a deque that finds no message or too little room, which sets len to 0.
    EXPECT_EQ(len, (int)sizeof buf); /* untouched by the argument check */
    EXPECT_EQ(h.q->messageCount, 0);
}

TEST(QueueTest, RefusedCreations)
{
    TraceFilter trace(TAVO_TRACE_GENERAL);
    // 480 characters leave no room for the terminator in a name field of that size; 479 are the
    // longest that fit.
    std::string name480(TAVO_SHQ_NAME_SIZE, 'n');
    name480[0] = '/';
    // The sizes must be computed in more than 32 bits: (1 << 20) * (1 << 12) is 2^32, which would
    // wrap to 0 and look small. An entry of 2 bytes cannot hold the 4-byte length.
    struct Case {
        const char* what;
        tavosharedqueinitarg arg;
    } cases[] = {
        {"480-character name", queueArgs(name480)},
        {"block over 2 GiB by data", queueArgs("/quilloipc_big", INT32_MAX - 100, 64, 4)},
        {"block over 2 GiB by index", queueArgs("/quilloipc_big", 100, 1 << 20, 1 << 12)},
        {"block over 4 GiB", queueArgs("/quilloipc_big", INT32_MAX, INT32_MAX, INT32_MAX)},
        {"entry below 4 bytes", queueArgs("/quilloipc_tiny", 100, 4, 2)},
    };
    std::vector<uint32_t> block(1024, 0xcdcdcdcd);
    for (Case& k : cases) {
        k.arg.memory = block.data();
        tavo_shared_queue* q = (tavo_shared_queue*)block.data(); /* anything but NULL */
        Captured c = capture([&] { q = createTAVOSharedQueue(&k.arg); });
        EXPECT_EQ(q, nullptr) << k.what;
        EXPECT_EQ(countOf(c.out, INVALID_ARG), 1) << k.what;
        // No semaphore is attempted, so the arguments are checked before anything is created in
        // the system.
        EXPECT_EQ(countOf(c.out, "Initialization of share memory structure semaphore"), 0) << k.what;
        // The first word is where blockSize would go, so it shows a header that was begun.
        EXPECT_EQ(block[0], 0xcdcdcdcdu) << k.what; /* the block is not written */
    }
    /* A caller's block must be 4-aligned. */
    tavosharedqueinitarg arg = queueArgs("/quilloipc_odd");
    arg.noLock = 1;
    // The vector's storage is 4-aligned, so 2 bytes further on is not.
    arg.memory = (unsigned char*)block.data() + 2;
    Captured c = capture([&] { EXPECT_EQ(createTAVOSharedQueue(&arg), nullptr); });
    EXPECT_EQ(countOf(c.out, INVALID_ARG), 1);
    /* 479 characters are fine. */
    std::string name479 = name480.substr(0, TAVO_SHQ_NAME_SIZE - 1);
    arg = queueArgs(name479);
    arg.noLock = 1;
    tavo_shared_queue* q = createTAVOSharedQueue(&arg);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->name, name479.c_str());
    destroyTAVOSharedQueue(q);
}
