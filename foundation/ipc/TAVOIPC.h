/*
 * TAVOIPC.h - inter-process primitives.
 *
 * Named shared-memory segments, named semaphores and shared mutexes,
 * shared condition pairs and a shared message queue whose block can sit in
 * a segment mapped by several processes.
 *
 * Every function reports failure through its result (-1 or NULL); argument
 * errors also write the trace record "Invalid or null argument/variable"
 * under trace bit 0x80.
 */
#ifndef FOUNDATION_IPC_TAVOIPC_H
#define FOUNDATION_IPC_TAVOIPC_H

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

/* ------------------------------------------------------------------ */
/* Shared-memory segments                                             */
/* ------------------------------------------------------------------ */

#define TAVO_SHM_NAME_SIZE 512

/*
 * Handle of one named shared-memory segment. The caller fills `name`
 * (and `size` unless it creates the segment) and sets `fd` to -1 first.
 * The operations never clear `fd` or `map`; the owner does that (and
 * closes the descriptor) when done with the handle.
 */
typedef struct tavo_shm_info {
    char name[TAVO_SHM_NAME_SIZE];
    int fd;
    long size;
    void* map;
} tavo_shm_info;

/* Creates (or opens) the object read-write and sizes it. A new object gets
 * mode 0660 whatever the umask; an existing one keeps its mode. Returns the
 * descriptor, or -1. */
int createTAVOSHM(const char* name, long size, tavo_shm_info* info);
/* Opens an existing object; returns the descriptor, or -1 (info untouched). */
int findTAVOSHM(tavo_shm_info* info);
/* Maps info->size bytes shared read-write; NULL when the object is smaller
 * than that (it may not be sized yet: retry later) or the mapping fails. */
void* attachTAVOSHM(tavo_shm_info* info);
/* Unmaps; result of munmap, or -1. */
int detachTAVOSHM(tavo_shm_info* info);
/* Removes the name; result of shm_unlink, or -1. */
int destroyTAVOSHM(tavo_shm_info* info);

/* ------------------------------------------------------------------ */
/* Named semaphores and shared mutexes                                */
/* ------------------------------------------------------------------ */

#define TAVO_SEM_NAME_SIZE 512

/*
 * The record is embedded in the shared queue's block, which processes of
 * a 32-bit and a 64-bit build may map at any 4-aligned address: it is 520
 * bytes with 4-byte alignment on both. On a 64-bit build the handle takes
 * bytes 512-519 itself and is declared with 4-byte alignment.
 */
#if UINTPTR_MAX > 0xffffffffu
#define TAVO_HANDLE_ALIGN4 __attribute__((packed, aligned(4)))
#else
#define TAVO_HANDLE_ALIGN4
#endif

typedef struct tavo_sem_info {
    char name[TAVO_SEM_NAME_SIZE];
    sem_t* handle TAVO_HANDLE_ALIGN4; /* valid only in the process that opened it */
#if UINTPTR_MAX <= 0xffffffffu
    int32_t reserved;
#endif
} tavo_sem_info;

/* Plain semaphores. Creation replaces a semaphore left over under the name;
 * a created semaphore has mode 0660 whatever the umask. */
int initTAVOSEM(const char* name, tavo_sem_info* info, int value);
int findTAVOSEM(tavo_sem_info* info);
int detachTAVOSEM(tavo_sem_info* info);  /* removes the name */
int destroyTAVOSEM(tavo_sem_info* info); /* closes this process's handle */
int tryLockTAVOSEM(tavo_sem_info* info); /* 1 taken, 0 not available, -1 error */
int lockTAVOSEM(tavo_sem_info* info);    /* 1 taken, -1 error */
int unlockTAVOSEM(tavo_sem_info* info);

/* Shared mutexes: a semaphore created with the value 1 whose unlock never
 * lets the value rise above 1. */
int initTAVOSharedMutex(tavo_sem_info* info, const char* name);
int findTAVOSharedMutex(tavo_sem_info* info);
int detachTAVOSharedMutex(tavo_sem_info* info);
int destroyTAVOSharedMutex(tavo_sem_info* info);
int lockTAVOSharedMutex(tavo_sem_info* info); /* 0 taken, -1 error */
int unlockTAVOSharedMutex(tavo_sem_info* info);

/* ------------------------------------------------------------------ */
/* Shared condition pairs and IP resources                            */
/* ------------------------------------------------------------------ */

/* Longest base name whose derived semaphore names still fit their field. */
#define TAVO_PAIR_BASE_NAME_MAX 503

/* A mutex (base name + "Access", value 1) and a counting condition
 * (base name + "Resource", value 0) between processes. */
typedef struct tavo_shared_mtxcond {
    char name[TAVO_SEM_NAME_SIZE];
    tavo_sem_info accessSem;
    tavo_sem_info resourceSem;
} tavo_shared_mtxcond;

int initTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc, const char* name);
int findTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc);
int detachTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc);
int destroyTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc);
int lockTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc);
int unlockTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc);
/* 0: one signal consumed and the mutex held again; -1: the mutex is not held. */
int waitTAVOSharedCond(tavo_shared_mtxcond* mc);
int signalTAVOSharedCond(tavo_shared_mtxcond* mc);

int initTAVOSharedIPResource(tavo_shared_mtxcond* mc, const char* name);
int findTAVOSharedIPResource(tavo_shared_mtxcond* mc);
int detachTAVOSharedIPResource(tavo_shared_mtxcond* mc);
int destroyTAVOSharedIPResource(tavo_shared_mtxcond* mc);
int lockTAVOSharedIPResource(tavo_shared_mtxcond* mc);
int unlockTAVOSharedIPResource(tavo_shared_mtxcond* mc);
int postTAVOSharedIPResource(tavo_shared_mtxcond* mc);
int acquireTAVOSharedIPResource(tavo_shared_mtxcond* mc);

/* ------------------------------------------------------------------ */
/* Shared queue                                                       */
/* ------------------------------------------------------------------ */

#define TAVO_SHQ_NAME_SIZE 480
#define TAVO_SHQ_HEADER_SIZE 2084
#define TAVO_SHQ_DEFAULT_DATA 64000
#define TAVO_SHQ_DEFAULT_MESSAGES 64
#define TAVO_SHQ_DEFAULT_ENTRY 4
#define TAVO_SHQ_DEFAULT_TIMEOUT 1000000

/* How a deque waits. */
#define TAVO_SHQ_WAIT_SIGNAL 1
#define TAVO_SHQ_TAKE_NOTHING 2

typedef struct tavosharedqueinitarg {
    int32_t dataCapacity;   /* <= 0: 64000 */
    int32_t maxMessages;    /* <= 0: 64 */
    int32_t indexEntrySize; /* <= 0: 4; 1 to 3 are refused */
    void* memory;           /* NULL: the queue allocates its block */
    int32_t waitMode;
    uint8_t noLock;
    int32_t timeout;        /* <= 0: 1000000; stored, not read */
    char name[TAVO_SEM_NAME_SIZE]; /* at most 479 characters */
} tavosharedqueinitarg;

/*
 * The queue's block header; the index table and the data area follow it.
 * The block keeps offsets only, never pointers into itself, so processes
 * of either build can map it anywhere 4-aligned.
 */
typedef struct tavo_shared_queue {
    int32_t blockSize;
    char name[TAVO_SHQ_NAME_SIZE];
    int32_t waitMode;
    int32_t timeout;
    uint8_t ownsMemory;
    uint8_t noLock;
    uint8_t padding[2];
    int32_t dataCapacity;
    int32_t messageCount;
    int32_t dataUsed;
    int32_t dataOffset;  /* from dataCapacity (byte 496) to the data area */
    int32_t entrySize;
    int32_t maxMessages;
    int32_t indexCount;
    int32_t indexEntrySize;
    int32_t indexOffset; /* from maxMessages (byte 516) to the index table */
    tavo_shared_mtxcond pair;
} tavo_shared_queue;

/* The block size a queue with these (already defaulted) sizes needs;
 * -1 when it does not fit in 32 bits. */
long long getTAVOSharedQueueBlockSize(int32_t dataCapacity, int32_t maxMessages, int32_t indexEntrySize);

tavo_shared_queue* createTAVOSharedQueue(tavosharedqueinitarg* arg);
int destroyTAVOSharedQueue(tavo_shared_queue* q);
/* pair NULL: the queue's own pair, or no lock at all for a noLock queue. */
int enqueTAVOSharedQueue(tavo_shared_queue* q, int len, const void* data, tavo_shared_mtxcond* pair);
/* *len: room in buffer on entry, the message length (0 on failure) on return. */
int dequeTAVOSharedQueue(tavo_shared_queue* q, int* len, void* buffer, tavo_shared_mtxcond* pair);

/* ------------------------------------------------------------------ */
/* Fixed layouts                                                      */
/* ------------------------------------------------------------------ */

static_assert(sizeof(tavo_sem_info) == 520, "tavo_sem_info is 520 bytes");
static_assert(offsetof(tavo_sem_info, handle) == 512, "handle at byte 512");
static_assert(alignof(tavo_sem_info) == 4, "tavo_sem_info needs only 4-byte alignment");
static_assert(sizeof(tavo_shared_mtxcond) == 1552, "tavo_shared_mtxcond is 1552 bytes");
static_assert(offsetof(tavo_shared_mtxcond, accessSem) == 512, "accessSem at byte 512");
static_assert(offsetof(tavo_shared_mtxcond, resourceSem) == 1032, "resourceSem at byte 1032");
static_assert(alignof(tavo_shared_mtxcond) == 4, "pair needs only 4-byte alignment");
static_assert(offsetof(tavo_shared_queue, blockSize) == 0, "queue layout");
static_assert(offsetof(tavo_shared_queue, name) == 4, "queue layout");
static_assert(offsetof(tavo_shared_queue, waitMode) == 484, "queue layout");
static_assert(offsetof(tavo_shared_queue, timeout) == 488, "queue layout");
static_assert(offsetof(tavo_shared_queue, ownsMemory) == 492, "queue layout");
static_assert(offsetof(tavo_shared_queue, noLock) == 493, "queue layout");
static_assert(offsetof(tavo_shared_queue, dataCapacity) == 496, "queue layout");
static_assert(offsetof(tavo_shared_queue, messageCount) == 500, "queue layout");
static_assert(offsetof(tavo_shared_queue, dataUsed) == 504, "queue layout");
static_assert(offsetof(tavo_shared_queue, dataOffset) == 508, "queue layout");
static_assert(offsetof(tavo_shared_queue, entrySize) == 512, "queue layout");
static_assert(offsetof(tavo_shared_queue, maxMessages) == 516, "queue layout");
static_assert(offsetof(tavo_shared_queue, indexCount) == 520, "queue layout");
static_assert(offsetof(tavo_shared_queue, indexEntrySize) == 524, "queue layout");
static_assert(offsetof(tavo_shared_queue, indexOffset) == 528, "queue layout");
static_assert(offsetof(tavo_shared_queue, pair) == 532, "queue layout");
static_assert(sizeof(tavo_shared_queue) == TAVO_SHQ_HEADER_SIZE, "queue header is 2084 bytes");
static_assert(alignof(tavo_shared_queue) == 4, "queue block needs only 4-byte alignment");

#endif
