/*
 * shared_queue.cpp - fuzz target: the bytes are the creation arguments of a
 * shared queue built in private memory and a program of enques and deques,
 * run against a std::deque model.
 *
 * The block is either allocated by the queue or handed in by the caller
 * (exactly its size, or larger with guard bytes behind it). Most queues
 * take no lock; one in eight gets its own pair of named semaphores (named
 * after this process and removed again), so the locking and the waiting
 * deque run too; a waiting deque is only issued when a message is queued.
 * After every operation the block header must describe the model: message
 * and index counts, bytes used, the length of every queued message in its
 * index entry and the messages back to back in the data area.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/ipc/TAVOIPC.h"
#include "foundation/log/CSLog.h"

namespace {

using quillofuzz::Reader;

const int kMaxOps = 400;
const int kGuardBytes = 64;
const unsigned char kFill = 0xCD;
const unsigned char kGuard = 0x5A;

struct QueueModel {
    int32_t dataCapacity;
    int32_t maxMessages;
    int32_t entrySize;
    int32_t waitMode;
    bool locked;
    std::deque<std::string> messages;
    int32_t used = 0;
};

int32_t orDefault(int32_t v, int32_t fallback) { return v <= 0 ? fallback : v; }

int32_t readInt(const unsigned char* p)
{
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void compareBlock(tavo_shared_queue* q, const QueueModel& m)
{
    int32_t count = (int32_t)m.messages.size();
    FUZZ_CHECK(q->messageCount == count && q->indexCount == count);
    FUZZ_CHECK(q->dataUsed == m.used && q->dataUsed < q->dataCapacity);
    const unsigned char* block = (const unsigned char*)q;
    const unsigned char* index = block + TAVO_SHQ_HEADER_SIZE;
    const unsigned char* data = index + (size_t)m.maxMessages * (size_t)m.entrySize;
    size_t at = 0;
    for (int32_t i = 0; i < count; ++i) {
        const std::string& msg = m.messages[(size_t)i];
        FUZZ_CHECK(readInt(index + (size_t)i * (size_t)m.entrySize) == (int32_t)msg.size());
        FUZZ_CHECK(memcmp(data + at, msg.data(), msg.size()) == 0);
        at += msg.size();
    }
}

void checkCreated(tavo_shared_queue* q, const QueueModel& m, const tavosharedqueinitarg& arg, int32_t blockSize)
{
    FUZZ_CHECK(q->blockSize == blockSize);
    FUZZ_CHECK(strcmp(q->name, arg.name) == 0);
    FUZZ_CHECK(q->waitMode == arg.waitMode && q->noLock == arg.noLock);
    FUZZ_CHECK(q->timeout == orDefault(arg.timeout, TAVO_SHQ_DEFAULT_TIMEOUT));
    FUZZ_CHECK(q->ownsMemory == (arg.memory == NULL ? 1 : 0));
    FUZZ_CHECK(q->dataCapacity == m.dataCapacity && q->maxMessages == m.maxMessages);
    FUZZ_CHECK(q->indexEntrySize == m.entrySize && q->entrySize == m.entrySize);
    FUZZ_CHECK(q->dataOffset == m.maxMessages * m.entrySize + 1588 && q->indexOffset == 1568);
    compareBlock(q, m);
}

int enqueModel(QueueModel& m, int len, const std::string* data)
{
    if (len <= 0 || data == NULL)
        return -1;
    if ((long long)m.used + len >= m.dataCapacity || (int32_t)m.messages.size() >= m.maxMessages)
        return -1;
    m.messages.push_back(data->substr(0, (size_t)len));
    m.used += len;
    return len;
}

/* The result and the length a deque must give. */
int dequeModel(QueueModel& m, int room, bool havePair, std::string* out, int* len)
{
    *len = 0;
    if (m.waitMode == TAVO_SHQ_WAIT_SIGNAL && !havePair)
        return -1;
    if (m.waitMode == TAVO_SHQ_TAKE_NOTHING || m.messages.empty())
        return -1;
    if (room < (int)m.messages.front().size())
        return -1;
    *out = m.messages.front();
    m.messages.pop_front();
    m.used -= (int32_t)out->size();
    *len = (int)out->size();
    return *len;
}

void runProgram(Reader& r, tavo_shared_queue* q, QueueModel& m)
{
    for (int n = 0; n < kMaxOps && !r.empty(); ++n) {
        tavo_shared_mtxcond* pair = m.locked && r.u8() % 4 == 0 ? &q->pair : NULL;
        if (r.u8() % 2 == 0) {
            int len = r.u8() % 8 == 0 ? r.range(-1, 400) : r.range(-1, 40);
            std::string data = r.bytes(len > 0 ? (size_t)len : 0);
            data.resize(len > 0 ? (size_t)len : 0, '\0');
            bool given = r.u8() % 16 != 0;
            int expect = enqueModel(m, len, given ? &data : NULL);
            FUZZ_CHECK(enqueTAVOSharedQueue(q, len, given ? data.data() : NULL, pair) == expect);
        } else {
            int room = r.range(0, 90);
            /* A waiting deque on an empty queue would wait for ever. */
            if (m.waitMode == TAVO_SHQ_WAIT_SIGNAL && m.locked && m.messages.empty())
                continue;
            std::vector<char> buffer((size_t)room + 1, 'x');
            bool given = r.u8() % 16 != 0;
            int len = room;
            if (!given) {
                FUZZ_CHECK(dequeTAVOSharedQueue(q, &len, NULL, pair) == -1 && len == room);
                continue;
            }
            std::string want;
            int wantLen;
            int expect = dequeModel(m, room, m.locked, &want, &wantLen);
            FUZZ_CHECK(dequeTAVOSharedQueue(q, &len, buffer.data(), pair) == expect);
            FUZZ_CHECK(len == wantLen);
            if (expect > 0)
                FUZZ_CHECK(memcmp(buffer.data(), want.data(), want.size()) == 0);
            FUZZ_CHECK(buffer[(size_t)room] == 'x');
        }
        compareBlock(q, m);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r(data, size);
    uint8_t flags = r.u8();
    com_vyx::CSLog::setTraceFilter(flags & 0x80 ? TAVO_TRACE_GENERAL : 0);
    int memoryMode = flags % 3;
    bool locked = (flags & 0x1C) == 0x1C;

    tavosharedqueinitarg arg;
    memset(&arg, 0, sizeof arg);
    arg.dataCapacity = r.range(-1, 300);
    arg.maxMessages = r.range(-1, 16);
    arg.indexEntrySize = r.range(-1, 12);
    arg.waitMode = r.range(0, 3);
    arg.timeout = r.i32();
    arg.noLock = locked ? 0 : (uint8_t)(r.u8() | 1);
    if (locked) {
        snprintf(arg.name, sizeof arg.name, "quillofuzzq%ld", (long)getpid());
    } else {
        int sel = r.u8();
        size_t length = sel < 250 ? (size_t)(sel % 40) : (size_t)(478 + sel % 4);
        memset(arg.name, 'q', length);
    }

    QueueModel m;
    m.dataCapacity = orDefault(arg.dataCapacity, TAVO_SHQ_DEFAULT_DATA);
    m.maxMessages = orDefault(arg.maxMessages, TAVO_SHQ_DEFAULT_MESSAGES);
    m.entrySize = orDefault(arg.indexEntrySize, TAVO_SHQ_DEFAULT_ENTRY);
    m.waitMode = arg.waitMode;
    m.locked = locked;
    int32_t blockSize = TAVO_SHQ_HEADER_SIZE + m.maxMessages * m.entrySize + m.dataCapacity;
    FUZZ_CHECK(getTAVOSharedQueueBlockSize(m.dataCapacity, m.maxMessages, m.entrySize) == blockSize);
    bool refused = m.entrySize < 4 || strlen(arg.name) >= TAVO_SHQ_NAME_SIZE;

    unsigned char* memory = NULL;
    size_t memorySize = 0;
    if (memoryMode != 0) {
        memorySize = (size_t)blockSize + (memoryMode == 2 ? kGuardBytes : 0);
        memory = (unsigned char*)malloc(memorySize);
        FUZZ_CHECK(memory != NULL);
        memset(memory, kFill, memorySize);
        memset(memory + blockSize, kGuard, memorySize - (size_t)blockSize);
        arg.memory = memory;
    }
    tavo_shared_queue* q = createTAVOSharedQueue(&arg);
    FUZZ_CHECK((q == NULL) == refused);
    if (q != NULL) {
        FUZZ_CHECK(memory == NULL || (unsigned char*)q == memory);
        checkCreated(q, m, arg, blockSize);
        runProgram(r, q, m);
        if (locked)
            FUZZ_CHECK(detachTAVOSharedCondMutexPair(&q->pair) == 0);
        FUZZ_CHECK(destroyTAVOSharedQueue(q) == (locked ? 0 : -1));
    }
    for (size_t i = (size_t)blockSize; i < memorySize; ++i)
        FUZZ_CHECK(memory[i] == kGuard);
    if (memory != NULL && q == NULL) {
        for (size_t i = 0; i < (size_t)blockSize; ++i)
            FUZZ_CHECK(memory[i] == kFill);
    }
    free(memory);
    return 0;
}
