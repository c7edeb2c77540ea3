/*
 * A parent and a child exchange messages through a queue placed in a
 * shared-memory segment: the child finds and maps the segment by name and
 * opens its own pair record by the queue's name, as any other process of
 * the simulator would.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "IpcTestSupport.h"

using namespace ipctest;

namespace {

const int MESSAGES = 10000;
const int MAX_LENGTH = 300;
const unsigned SEED = 20240611u;
/* Deliberately 4- but not 8-aligned within the segment. */
const long QUEUE_AT = 4;

/* Message n: its length from a seeded sequence both sides replay, its
 * number in the first four bytes and a pattern derived from it. */
struct MessageSource {
    unsigned state = SEED;
    int nextLength()
    {
        state = state * 1103515245u + 12345u;
        return 4 + (int)((state >> 8) % (MAX_LENGTH - 4 + 1));
    }
};

void fillMessage(std::vector<unsigned char>& buf, int n, int len)
{
    buf.resize((size_t)len);
    memcpy(buf.data(), &n, sizeof n);
    for (int i = 4; i < len; i++)
        buf[(size_t)i] = (unsigned char)(n * 31 + i * 7);
}

tavo_shm_info namedHandle(const std::string& name, long size)
{
    tavo_shm_info info;
    memset(&info, 0, sizeof info);
    strcpy(info.name, name.c_str());
    info.fd = -1;
    info.size = size;
    return info;
}

/* The reading process: 0 when every message arrived once, in order, intact. */
int readAll(const std::string& segment, const std::string& queueName, long size)
{
    tavo_shm_info shm = namedHandle(segment, size);
    if (findTAVOSHM(&shm) == -1 || attachTAVOSHM(&shm) == NULL)
        return 10;
    tavo_shared_queue* q = (tavo_shared_queue*)((char*)shm.map + QUEUE_AT);
    tavo_shared_mtxcond pair;
    memset(&pair, 0, sizeof pair);
    strcpy(pair.name, queueName.c_str());
    if (findTAVOSharedCondMutexPair(&pair) != 0)
        return 11;
    MessageSource source;
    std::vector<unsigned char> expected;
    unsigned char buf[MAX_LENGTH];
    for (int n = 0; n < MESSAGES; n++) {
        fillMessage(expected, n, source.nextLength());
        int len = sizeof buf;
        int got = dequeTAVOSharedQueue(q, &len, buf, &pair);
        if (got != (int)expected.size() || len != got)
            return 12;
        if (memcmp(buf, expected.data(), expected.size()) != 0)
            return 13;
    }
    int leftover = q->messageCount;
    destroyTAVOSharedCondMutexPair(&pair);
    detachTAVOSHM(&shm);
    return leftover == 0 ? 0 : 14;
}

}  // namespace

TEST(QueueForkTest, TenThousandMessagesBetweenProcesses)
{
    NameGuard names;
    std::string segment = names.shm("queueseg");
    std::string queueName = names.pair("queue");
    long blockSize = (long)getTAVOSharedQueueBlockSize(4096, 16, 4);
    long size = QUEUE_AT + blockSize;

    tavo_shm_info shm;
    ASSERT_GE(createTAVOSHM(segment.c_str(), size, &shm), 0);
    ASSERT_NE(attachTAVOSHM(&shm), nullptr);
    tavosharedqueinitarg arg;
    memset(&arg, 0, sizeof arg);
    arg.dataCapacity = 4096;
    arg.maxMessages = 16;
    arg.memory = (char*)shm.map + QUEUE_AT;
    arg.waitMode = TAVO_SHQ_WAIT_SIGNAL;
    strcpy(arg.name, queueName.c_str());
    tavo_shared_queue* q = createTAVOSharedQueue(&arg);
    ASSERT_NE(q, nullptr);

    pid_t reader = forkChild([&] { return readAll(segment, queueName, size); });
    ASSERT_GT(reader, 0);

    MessageSource source;
    std::vector<unsigned char> msg;
    int refusals = 0;
    for (int n = 0; n < MESSAGES; n++) {
        fillMessage(msg, n, source.nextLength());
        /* Enque never waits for room: retry while the reader catches up. */
        while (enqueTAVOSharedQueue(q, (int)msg.size(), msg.data(), NULL) == -1) {
            refusals++;
            usleep(200);
        }
    }
    EXPECT_EQ(waitChild(reader), 0);
    EXPECT_EQ(q->messageCount, 0);
    EXPECT_EQ(q->dataUsed, 0);
    RecordProperty("refusedWhileFull", refusals);

    EXPECT_EQ(detachTAVOSharedCondMutexPair(&q->pair), 0);
    EXPECT_EQ(destroyTAVOSharedQueue(q), 0);
    EXPECT_EQ(detachTAVOSHM(&shm), 0);
    EXPECT_EQ(destroyTAVOSHM(&shm), 0);
    close(shm.fd);
}
