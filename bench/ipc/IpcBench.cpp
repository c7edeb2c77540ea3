/*
 * Messages per second between two processes: the shared queue (in a
 * shared-memory segment, reader waiting for signals) side by side with a
 * POSIX message queue, for 64- and 1024-byte messages.
 *
 * Usage: ipc_bench [messages per run]
 */
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ipc/TAVOIPC.h"

namespace {

// Seconds on the monotonic clock, which adjustments of the system time do not set back. Only
// differences between two calls mean anything.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The process ID keeps concurrent runs apart. The parent must build the names before forking,
// since getpid() in the child would give a different one; that is why readShared receives them as
// arguments.
std::string benchName(const char* tag) { return "/quilloipcbench_" + std::to_string(getpid()) + "_" + tag; }

/* Waits for the reader; true when it got every message. */
bool readerSucceeded(pid_t pid)
{
    int status = 0;
    // The status is examined only once waitpid has returned this child. A reader killed by a
    // signal counts as failed, just like one with a nonzero exit code.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Body of the reader process. It finds the segment and the mutex pair by name, takes count
// messages, and returns its exit code: 0 on success, 1 at the first failure.
int readShared(const std::string& segment, const std::string& queueName, long size, int count, int msgSize)
{
    tavo_shm_info shm;
    memset(&shm, 0, sizeof shm);
    strcpy(shm.name, segment.c_str());
    // Zero from the memset would be a valid descriptor, standard input; -1 is none.
    shm.fd = -1;
    shm.size = size;
    if (findTAVOSHM(&shm) == -1 || attachTAVOSHM(&shm) == NULL)
        return 1;
    tavo_shared_queue* q = (tavo_shared_queue*)shm.map;
    tavo_shared_mtxcond pair;
    memset(&pair, 0, sizeof pair);
    strcpy(pair.name, queueName.c_str());
    if (findTAVOSharedCondMutexPair(&pair) != 0)
        return 1;
    std::vector<char> buf((size_t)msgSize);
    for (int i = 0; i < count; i++) {
        // Set again for each message, because its address is passed and the call may change it.
        int len = msgSize;
        if (dequeTAVOSharedQueue(q, &len, buf.data(), &pair) != msgSize)
            return 1;
    }
    destroyTAVOSharedCondMutexPair(&pair);
    detachTAVOSHM(&shm);
    return 0;
}

/* Messages per second through the shared queue, or -1. */
double runShared(int count, int msgSize)
{
    std::string segment = benchName("seg");
    std::string queueName = benchName("queue");
    long size = (long)getTAVOSharedQueueBlockSize(TAVO_SHQ_DEFAULT_DATA, TAVO_SHQ_DEFAULT_MESSAGES, 4);
    tavo_shm_info shm;
    if (createTAVOSHM(segment.c_str(), size, &shm) == -1 || attachTAVOSHM(&shm) == NULL)
        return -1;
    tavosharedqueinitarg arg;
    memset(&arg, 0, sizeof arg);
    arg.memory = shm.map;
    arg.waitMode = TAVO_SHQ_WAIT_SIGNAL;
    strcpy(arg.name, queueName.c_str());
    tavo_shared_queue* q = createTAVOSharedQueue(&arg);
    if (q == NULL) {
        destroyTAVOSHM(&shm);
        return -1;
    }
    std::vector<char> msg((size_t)msgSize, 'm');
    // The clock starts before the fork, so process creation and the reader's attaching are
    // included; they weigh more the fewer messages are sent.
    double start = now();
    pid_t reader = fork();
    // _exit skips the exit handlers and stdio flushing inherited from the parent, so buffered
    // output is not written twice.
    if (reader == 0)
        _exit(readShared(segment, queueName, size, count, msgSize));
    for (int i = 0; i < count; i++) {
        while (enqueTAVOSharedQueue(q, msgSize, msg.data(), NULL) == -1)
            sched_yield(); /* full: enque never waits for room */
    }
    // Waiting before reading the clock makes the time cover delivery of the last message, not
    // merely its queueing.
    bool ok = readerSucceeded(reader);
    double elapsed = now() - start;
    // The queue lives in the mapped segment, so its pair and the queue itself must be dealt with
    // before the mapping is detached.
    detachTAVOSharedCondMutexPair(&q->pair);
    destroyTAVOSharedQueue(q);
    detachTAVOSHM(&shm);
    destroyTAVOSHM(&shm);
    close(shm.fd);
    return ok ? count / elapsed : -1;
}

/* Messages per second through a POSIX message queue, or -1. */
double runPosix(int count, int msgSize)
{
    std::string name = benchName("mq");
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = 10; /* the system's default limit for unprivileged queues */
    attr.mq_msgsize = msgSize;
    // O_EXCL makes an existing name an error, rather than opening a queue that may have other
    // attributes.
    mqd_t mq = mq_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
    if (mq == (mqd_t)-1) {
        perror("mq_open");
        return -1;
    }
    std::vector<char> msg((size_t)msgSize, 'm');
    double start = now();
    pid_t reader = fork();
    if (reader == 0) {
        // mq_receive rejects a buffer smaller than the queue's mq_msgsize; this one is exactly
        // that size. The descriptor mq is inherited through the fork.
        std::vector<char> buf((size_t)msgSize);
        for (int i = 0; i < count; i++) {
            if (mq_receive(mq, buf.data(), buf.size(), NULL) != msgSize)
                _exit(1);
        }
        _exit(0);
    }
    for (int i = 0; i < count; i++) {
        // The descriptor is blocking, so a full queue holds the sender here and no retry loop is
        // needed.
        if (mq_send(mq, msg.data(), msg.size(), 0) != 0)
            break;
    }
    bool ok = readerSucceeded(reader);
    double elapsed = now() - start;
    mq_close(mq);
    // Without the unlink the name would outlive this run, and the next message size, which uses
    // the same name, would fail on O_EXCL.
    mq_unlink(name.c_str());
    return ok ? count / elapsed : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 100000;
    // atoi gives 0 for text that is not a number, so that ends here too.
    if (count <= 0) {
        fprintf(stderr, "usage: %s [messages per run]\n", argv[0]);
        return 2;
    }
    // A negative rate marks a failed run.
    struct Row {
        int size;
        double shared;
        double posix;
    } rows[] = {{64, 0, 0}, {1024, 0, 0}};
    for (Row& r : rows) {
        r.shared = runShared(count, r.size);
        r.posix = runPosix(count, r.size);
    }
    printf("\n%d messages per run, writer and reader in two processes\n", count);
    printf("%10s %20s %20s %8s\n", "bytes", "shared queue msg/s", "POSIX mq msg/s", "ratio");
    int failures = 0;
    for (const Row& r : rows) {
        // One failed side leaves no ratio to print. The remaining sizes are still reported, and
        // the exit code becomes 1.
        if (r.shared < 0 || r.posix < 0) {
            printf("%10d %20s %20s %8s\n", r.size, r.shared < 0 ? "failed" : "", r.posix < 0 ? "failed" : "", "-");
            failures++;
            continue;
        }
        printf("%10d %20.0f %20.0f %8.2f\n", r.size, r.shared, r.posix, r.shared / r.posix);
    }
    return failures == 0 ? 0 : 1;
}
