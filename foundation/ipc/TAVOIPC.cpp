/*
 * TAVOIPC.cpp - shared-memory segments, named semaphores, shared mutexes,
 * shared condition pairs and the shared queue.
 */
#include "foundation/ipc/TAVOIPC.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/CSLog.h"

namespace {

const mode_t SHM_MODE = 0660;

/* A name that does not fit the handle's field (with its terminator). */
bool nameFits(const char* name, size_t field) { return strnlen(name, field) < field; }

/* Opens name read-write, creating it when it does not exist; *created says
 * which. An object removed between the two opens is created afresh. */
int openOrCreateShm(const char* name, bool* created)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, SHM_MODE);
        if (fd != -1) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = shm_open(name, O_RDWR, SHM_MODE);
        if (fd != -1 || errno != ENOENT) {
            *created = false;
            return fd;
        }
    }
    return -1;
}

}  // namespace

int createTAVOSHM(const char* name, long size, tavo_shm_info* info)
{
    LOG_INFO << "Creating share memory structure";
    if (size <= 0 || name == NULL || info == NULL || !nameFits(name, sizeof info->name)) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    bool created = false;
    int fd = openOrCreateShm(name, &created);
    if (fd == -1)
        return -1;
    /* shm_open narrows the mode by the umask (0640 under the usual 022),
     * which locks out a peer of the group running as another user. An
     * object that already existed keeps the mode its creator gave it. */
    if (created && fchmod(fd, SHM_MODE) != 0) {
        /* Still usable by this user; only the group's access is narrower. */
    }
    if (ftruncate(fd, size) != 0) {
        /* Not fatal here: a reader checks the size before it maps. */
    }
    strcpy(info->name, name);
    info->size = size;
    info->fd = fd;
    info->map = NULL;
    return fd;
}

int findTAVOSHM(tavo_shm_info* info)
{
    if (info == NULL || !nameFits(info->name, sizeof info->name)) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int fd = shm_open(info->name, O_RDWR, SHM_MODE);
    if (fd == -1)
        return -1;
    info->fd = fd;
    info->map = NULL;
    return fd;
}

void* attachTAVOSHM(tavo_shm_info* info)
{
    LOG_INFO << "Attaching share memory structure";
    if (info == NULL || info->fd == -1 || info->size <= 0) {
        TAVO_TRACE_INVALID_ARG();
        return NULL;
    }
    /* The creator may not have sized the object yet; touching a mapping
     * beyond the object's end would raise SIGBUS in the reader. */
    struct stat st;
    if (fstat(info->fd, &st) != 0 || st.st_size < (off_t)info->size) {
        LOG_ERROR << "Fail to map the share memory data";
        return NULL;
    }
    void* map = mmap(info->map, (size_t)info->size, PROT_READ | PROT_WRITE, MAP_SHARED, info->fd, 0);
    if (map == MAP_FAILED) {
        LOG_ERROR << "Fail to map the share memory data";
        return NULL;
    }
    info->map = map;
    return map;
}

int detachTAVOSHM(tavo_shm_info* info)
{
    if (info == NULL || info->fd == -1 || info->map == NULL || info->size <= 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    LOG_INFO << "Detaching share memory structure";
    return munmap(info->map, (size_t)info->size);
}

int destroyTAVOSHM(tavo_shm_info* info)
{
    if (info == NULL || info->fd == -1 || !nameFits(info->name, sizeof info->name)) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    LOG_INFO << "Destroying share memory structure";
    return shm_unlink(info->name);
}

/* ------------------------------------------------------------------ */
/* Named semaphores                                                   */
/* ------------------------------------------------------------------ */

namespace {

const mode_t SEM_MODE = 0660;

/* sem_open narrows the mode by the umask, and a semaphore has no descriptor
 * to fchmod. On Linux a named semaphore is the file "sem.<name>" (leading
 * slashes dropped) in /dev/shm, so the mode is set on that file, just
 * created by this process. Changing the umask around sem_open instead would
 * change it for every thread of the process for that moment, and a file
 * another thread creates then would get modes nobody asked for. */
void setSemaphoreMode(const char* name)
{
    while (*name == '/')
        ++name;
    char path[sizeof "/dev/shm/sem." + TAVO_SEM_NAME_SIZE];
    snprintf(path, sizeof path, "/dev/shm/sem.%s", name);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return;
    if (fchmod(fd, SEM_MODE) != 0) {
        /* Still usable by this user; only the group's access is narrower. */
    }
    close(fd);
}

sem_t* openExclusive(const char* name, int value)
{
    sem_t* sem = sem_open(name, O_CREAT | O_EXCL | O_RDWR, SEM_MODE, (unsigned)value);
    if (sem != SEM_FAILED)
        setSemaphoreMode(name);
    return sem;
}

}  // namespace

int initTAVOSEM(const char* name, tavo_sem_info* info, int value)
{
    if (info == NULL || name == NULL || !nameFits(name, sizeof info->name)) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    LOG_INFO << "Initialization of share memory structure semaphore";
    if (value < 0)
        value = 1;
    int result = 0;
    sem_t* sem = openExclusive(name, value);
    if (sem == SEM_FAILED && errno == EEXIST) {
        /* Left over by a process that did not remove it: start afresh. */
        result = sem_unlink(name);
        sem = openExclusive(name, value);
    }
    if (sem == SEM_FAILED)
        return -1;
    memmove(info->name, name, strlen(name) + 1);
    info->handle = sem;
    return result;
}

int findTAVOSEM(tavo_sem_info* info)
{
    if (info == NULL || !nameFits(info->name, sizeof info->name)) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    LOG_INFO << "Looking for share memory structure semaphore";
    sem_t* sem = sem_open(info->name, O_RDWR);
    if (sem == SEM_FAILED)
        return -1;
    info->handle = sem;
    return 0;
}

int detachTAVOSEM(tavo_sem_info* info)
{
    LOG_INFO << "Detaching share memory structure semaphore";
    if (info == NULL || info->handle == NULL)
        return -1;
    return sem_unlink(info->name);
}

int destroyTAVOSEM(tavo_sem_info* info)
{
    LOG_INFO << "Destroying share memory structure semaphore";
    if (info == NULL || info->handle == NULL)
        return -1;
    return sem_close(info->handle);
}

int tryLockTAVOSEM(tavo_sem_info* info)
{
    if (info == NULL || info->handle == NULL)
        return -1;
    if (sem_trywait(info->handle) == 0)
        return 1;
    return errno == EAGAIN ? 0 : -1;
}

int lockTAVOSEM(tavo_sem_info* info)
{
    if (info == NULL || info->handle == NULL)
        return -1;
    return sem_wait(info->handle) == 0 ? 1 : -1;
}

int unlockTAVOSEM(tavo_sem_info* info)
{
    if (info == NULL || info->handle == NULL)
        return -1;
    return sem_post(info->handle);
}

/* ------------------------------------------------------------------ */
/* Shared mutexes                                                     */
/* ------------------------------------------------------------------ */

int initTAVOSharedMutex(tavo_sem_info* info, const char* name)
{
    if (info == NULL || name == NULL || !nameFits(name, sizeof info->name)) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    memmove(info->name, name, strlen(name) + 1);
    return initTAVOSEM(info->name, info, 1) == -1 ? -1 : 0;
}

int findTAVOSharedMutex(tavo_sem_info* info)
{
    if (info == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (findTAVOSEM(info) == 0)
        return 0;
    return errno == ENOSYS ? 0 : -1;
}

int detachTAVOSharedMutex(tavo_sem_info* info)
{
    if (info == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    LOG_INFO << "Detaching share memory structure semaphore";
    if (info->handle != NULL && sem_unlink(info->name) == 0)
        return 0;
    return errno == ENOSYS ? 0 : -1;
}

int destroyTAVOSharedMutex(tavo_sem_info* info)
{
    if (info == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    LOG_INFO << "Destroying share memory structure semaphore";
    if (info->handle == NULL)
        return -1;
    return sem_close(info->handle);
}

int lockTAVOSharedMutex(tavo_sem_info* info)
{
    if (info == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (info->handle == NULL)
        return -1;
    return sem_wait(info->handle) == 0 ? 0 : -1;
}

int unlockTAVOSharedMutex(tavo_sem_info* info)
{
    if (info == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    /* Bring the value down to 0 before the one post, so that unlocking a
     * free mutex never lets two holders in. */
    for (;;) {
        if (info->handle == NULL)
            return -1;
        if (sem_trywait(info->handle) != 0)
            break;
    }
    return sem_post(info->handle);
}

/* ------------------------------------------------------------------ */
/* Shared condition pairs                                             */
/* ------------------------------------------------------------------ */

namespace {

bool baseNameFits(const char* name) { return strnlen(name, TAVO_PAIR_BASE_NAME_MAX + 1) <= TAVO_PAIR_BASE_NAME_MAX; }

/* The base name has been checked to leave room for the longest suffix. */
void deriveName(char* out, const char* base, const char* suffix)
{
    size_t baseLen = strnlen(base, TAVO_PAIR_BASE_NAME_MAX);
    size_t suffixLen = strlen(suffix);
    memmove(out, base, baseLen);
    memcpy(out + baseLen, suffix, suffixLen + 1);
}

/* sem_unlink of one of the pair's semaphores; ENOSYS counts as done. */
int unlinkPairSem(tavo_sem_info* sem)
{
    LOG_INFO << "Detaching share memory structure semaphore";
    if (sem->handle != NULL && sem_unlink(sem->name) == 0)
        return 0;
    return errno == ENOSYS ? 0 : -1;
}

}  // namespace

int initTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc, const char* name)
{
    if (mc == NULL || (name != NULL && !baseNameFits(name)) || (name == NULL && !baseNameFits(mc->name))) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (name != NULL)
        memmove(mc->name, name, strlen(name) + 1);
    char derived[TAVO_SEM_NAME_SIZE];
    deriveName(derived, mc->name, "Access");
    if (initTAVOSEM(derived, &mc->accessSem, 1) == -1)
        return -1;
    deriveName(derived, mc->name, "Resource");
    return initTAVOSEM(derived, &mc->resourceSem, 0);
}

int findTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc)
{
    if (mc == NULL || !baseNameFits(mc->name)) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    deriveName(mc->accessSem.name, mc->name, "Access");
    if (findTAVOSEM(&mc->accessSem) == -1)
        return -1;
    deriveName(mc->resourceSem.name, mc->name, "Resource");
    return findTAVOSEM(&mc->resourceSem);
}

int detachTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc)
{
    if (mc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (unlinkPairSem(&mc->accessSem) == -1)
        return -1;
    return unlinkPairSem(&mc->resourceSem);
}

int destroyTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc)
{
    if (mc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    LOG_INFO << "Destroying share memory structure semaphore";
    int accessResult = mc->accessSem.handle == NULL ? -1 : sem_close(mc->accessSem.handle);
    LOG_INFO << "Destroying share memory structure semaphore";
    if (mc->resourceSem.handle == NULL)
        return -1;
    int resourceResult = sem_close(mc->resourceSem.handle);
    return (accessResult == -1 || resourceResult == -1) ? -1 : 0;
}

int lockTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc)
{
    if (mc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return lockTAVOSharedMutex(&mc->accessSem);
}

int unlockTAVOSharedCondMutexPair(tavo_shared_mtxcond* mc)
{
    if (mc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return unlockTAVOSharedMutex(&mc->accessSem);
}

int waitTAVOSharedCond(tavo_shared_mtxcond* mc)
{
    if (mc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    /* The condition counts its posts, so a signal given between this
     * release and the wait below is not lost. */
    unlockTAVOSharedMutex(&mc->accessSem);
    if (mc->resourceSem.handle == NULL)
        return -1;
    if (sem_wait(mc->resourceSem.handle) != 0)
        return -1;
    return lockTAVOSharedMutex(&mc->accessSem);
}

int signalTAVOSharedCond(tavo_shared_mtxcond* mc)
{
    if (mc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (mc->resourceSem.handle == NULL)
        return -1;
    return sem_post(mc->resourceSem.handle);
}

/* ------------------------------------------------------------------ */
/* IP resources: the pair under the names of a counted resource        */
/* ------------------------------------------------------------------ */

int initTAVOSharedIPResource(tavo_shared_mtxcond* mc, const char* name)
{
    return initTAVOSharedCondMutexPair(mc, name);
}

int findTAVOSharedIPResource(tavo_shared_mtxcond* mc) { return findTAVOSharedCondMutexPair(mc); }

int detachTAVOSharedIPResource(tavo_shared_mtxcond* mc) { return detachTAVOSharedCondMutexPair(mc); }

int destroyTAVOSharedIPResource(tavo_shared_mtxcond* mc) { return destroyTAVOSharedCondMutexPair(mc); }

int lockTAVOSharedIPResource(tavo_shared_mtxcond* mc)
{
    if (mc == NULL)
        return 0;
    return lockTAVOSharedMutex(&mc->accessSem);
}

int unlockTAVOSharedIPResource(tavo_shared_mtxcond* mc)
{
    if (mc == NULL)
        return 0;
    return unlockTAVOSharedMutex(&mc->accessSem);
}

int postTAVOSharedIPResource(tavo_shared_mtxcond* mc) { return signalTAVOSharedCond(mc); }

int acquireTAVOSharedIPResource(tavo_shared_mtxcond* mc) { return waitTAVOSharedCond(mc); }

/* ------------------------------------------------------------------ */
/* Shared queue                                                       */
/* ------------------------------------------------------------------ */

namespace {

/* The index table starts 1568 bytes after maxMessages (byte 516), i.e.
 * right after the header; the data area right after the index table. */
const int32_t INDEX_OFFSET = TAVO_SHQ_HEADER_SIZE - (int32_t)offsetof(tavo_shared_queue, maxMessages);
const int32_t DATA_OFFSET_BASE = TAVO_SHQ_HEADER_SIZE - (int32_t)offsetof(tavo_shared_queue, dataCapacity);

unsigned char* indexEntry(tavo_shared_queue* q, int32_t i)
{
    return (unsigned char*)&q->maxMessages + q->indexOffset + (ptrdiff_t)i * q->indexEntrySize;
}

unsigned char* dataArea(tavo_shared_queue* q) { return (unsigned char*)&q->dataCapacity + q->dataOffset; }

/* Entries may sit at any byte offset when the entry size is not a
 * multiple of 4. */
int32_t readEntryLength(tavo_shared_queue* q, int32_t i)
{
    int32_t len;
    memcpy(&len, indexEntry(q, i), sizeof len);
    return len;
}

void writeEntryLength(tavo_shared_queue* q, int32_t i, int32_t len) { memcpy(indexEntry(q, i), &len, sizeof len); }

tavo_shared_mtxcond* choosePair(tavo_shared_queue* q, tavo_shared_mtxcond* pair)
{
    if (pair != NULL)
        return pair;
    return q->noLock ? NULL : &q->pair;
}

int32_t orDefault(int32_t value, int32_t fallback) { return value <= 0 ? fallback : value; }

void fillQueueHeader(tavo_shared_queue* q, const tavosharedqueinitarg* arg, int32_t data, int32_t messages, int32_t entry)
{
    q->timeout = orDefault(arg->timeout, TAVO_SHQ_DEFAULT_TIMEOUT);
    q->waitMode = arg->waitMode;
    q->noLock = arg->noLock;
    memcpy(q->name, arg->name, strlen(arg->name) + 1);
    q->messageCount = 0;
    q->dataCapacity = data;
    q->dataUsed = 0;
    q->dataOffset = messages * entry + DATA_OFFSET_BASE;
    q->entrySize = entry;
    q->maxMessages = messages;
    q->indexCount = 0;
    q->indexEntrySize = entry;
    q->indexOffset = INDEX_OFFSET;
}

/* Releases the lock taken for a failed deque and reports the failure. */
int failDeque(tavo_shared_mtxcond* pair, int* len)
{
    if (pair != NULL)
        unlockTAVOSharedMutex(&pair->accessSem);
    *len = 0;
    return -1;
}

}  // namespace

long long getTAVOSharedQueueBlockSize(int32_t dataCapacity, int32_t maxMessages, int32_t indexEntrySize)
{
    long long size = TAVO_SHQ_HEADER_SIZE + (long long)maxMessages * indexEntrySize + dataCapacity;
    return size > INT32_MAX ? -1 : size;
}

tavo_shared_queue* createTAVOSharedQueue(tavosharedqueinitarg* arg)
{
    if (arg == NULL)
        return NULL;
    int32_t data = orDefault(arg->dataCapacity, TAVO_SHQ_DEFAULT_DATA);
    int32_t messages = orDefault(arg->maxMessages, TAVO_SHQ_DEFAULT_MESSAGES);
    int32_t entry = orDefault(arg->indexEntrySize, TAVO_SHQ_DEFAULT_ENTRY);
    long long blockSize = getTAVOSharedQueueBlockSize(data, messages, entry);
    /* An entry holds an int32 length; a smaller one would overlap the next. */
    bool aligned = ((uintptr_t)arg->memory % alignof(tavo_shared_queue)) == 0;
    if (blockSize < 0 || entry < (int32_t)sizeof(int32_t) || !aligned || !nameFits(arg->name, TAVO_SHQ_NAME_SIZE)) {
        TAVO_TRACE_INVALID_ARG();
        return NULL;
    }
    tavo_shared_queue* q = (tavo_shared_queue*)arg->memory;
    if (q == NULL) {
        q = (tavo_shared_queue*)calloc(1, (size_t)blockSize);
        if (q == NULL)
            return NULL;
    }
    q->ownsMemory = arg->memory == NULL ? 1 : 0;
    fillQueueHeader(q, arg, data, messages, entry);
    if (!q->noLock && initTAVOSharedCondMutexPair(&q->pair, q->name) == -1) {
        if (q->ownsMemory)
            free(q);
        return NULL;
    }
    q->blockSize = (int32_t)blockSize;
    return q;
}

int destroyTAVOSharedQueue(tavo_shared_queue* q)
{
    if (q == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int result = q->noLock ? -1 : destroyTAVOSharedCondMutexPair(&q->pair);
    if (q->ownsMemory == 1)
        free(q);
    return result;
}

int enqueTAVOSharedQueue(tavo_shared_queue* q, int len, const void* data, tavo_shared_mtxcond* pair)
{
    if (len <= 0 || q == NULL || data == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    pair = choosePair(q, pair);
    if (pair != NULL && lockTAVOSharedMutex(&pair->accessSem) == -1)
        return -1;
    /* One byte of the data area always stays free. */
    if ((long long)q->dataUsed + len >= q->dataCapacity || q->indexCount >= q->maxMessages) {
        if (pair != NULL)
            unlockTAVOSharedMutex(&pair->accessSem);
        return -1;
    }
    writeEntryLength(q, q->indexCount, len);
    q->indexCount++;
    memcpy(dataArea(q) + q->dataUsed, data, (size_t)len);
    q->dataUsed += len;
    q->messageCount++;
    if (pair == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return len;
    }
    signalTAVOSharedCond(pair);
    unlockTAVOSharedMutex(&pair->accessSem);
    return len;
}

int dequeTAVOSharedQueue(tavo_shared_queue* q, int* len, void* buffer, tavo_shared_mtxcond* pair)
{
    if (len == NULL || q == NULL || buffer == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    pair = choosePair(q, pair);
    if (pair != NULL && lockTAVOSharedMutex(&pair->accessSem) == -1) {
        *len = 0;
        return -1;
    }
    bool waited = false;
    if (q->waitMode == TAVO_SHQ_WAIT_SIGNAL) {
        if (pair == NULL) {
            TAVO_TRACE_INVALID_ARG();
            *len = 0;
            return -1;
        }
        if (waitTAVOSharedCond(pair) == -1) {
            *len = 0;
            return -1;
        }
        waited = true;
    } else if (q->waitMode == TAVO_SHQ_TAKE_NOTHING) {
        return failDeque(pair, len);
    }
    if (q->messageCount == 0 || q->indexCount == 0)
        return failDeque(pair, len);
    int32_t m = readEntryLength(q, 0);
    /* Other processes write this block too: never trust a length that
     * does not fit the bytes in use. */
    if (m <= 0 || m > q->dataUsed)
        return failDeque(pair, len);
    if (*len < m) {
        /* The message stays queued: hand its signal back so the next
         * waiting deque with room enough finds it without a new enque. */
        if (waited)
            signalTAVOSharedCond(pair);
        return failDeque(pair, len);
    }
    unsigned char* area = dataArea(q);
    memcpy(buffer, area, (size_t)m);
    int32_t rest = q->dataUsed - m;
    if (rest > 0)
        memmove(area, area + m, (size_t)rest);
    *len = m;
    q->messageCount--;
    q->dataUsed = rest;
    if (q->indexCount > 1)
        memmove(indexEntry(q, 0), indexEntry(q, 1), (size_t)(q->indexCount - 1) * (size_t)q->indexEntrySize);
    q->indexCount--;
    if (pair != NULL)
        unlockTAVOSharedMutex(&pair->accessSem);
    return m;
}
