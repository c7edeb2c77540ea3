/*
 * ConcurrentAccess.cpp - time arithmetic, sleeping, thread wrappers.
 *
 * Seconds and microseconds are 32-bit signed on the board. Every sum that
 * could leave 32 bits is formed in 64 bits and then either saturated (the
 * microsecond spans) or wrapped to 32 bits (the millisecond and second
 * spans, which the board computes in plain 32-bit arithmetic), so both
 * builds give the same defined result.
 *
 * Durations this file waits out itself (tavoUSleep, waitTAVOCondForDuration)
 * run on the monotonic clock: a step of the wall clock, set by hand or
 * corrected by time synchronisation on a board without a battery-backed
 * clock, must neither freeze a 100 ms tick for the length of the step nor
 * cut it short. Times a caller hands in (timeval arguments, the deadline of
 * waitTAVOCondTill) stay wall-clock times, since that is what callers and
 * peers write.
 */
#include "foundation/concurrency/ConcurrentAccess.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>

#include "foundation/log/CSLog.h"

namespace {

const int64_t USEC_PER_SEC = 1000000;

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

int32_t saturate32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t secOf(const struct timeval* t) { return wrap32(static_cast<int64_t>(t->tv_sec)); }
int32_t usecOf(const struct timeval* t) { return wrap32(static_cast<int64_t>(t->tv_usec)); }

/* The seconds difference is a 32-bit one, as on the board. */
int32_t secDiff(const struct timeval* from, const struct timeval* to) {
    return wrap32(static_cast<int64_t>(secOf(to)) - secOf(from));
}

int64_t usecDiff64(const struct timeval* from, const struct timeval* to) {
    int32_t du = wrap32(static_cast<int64_t>(usecOf(to)) - usecOf(from));
    return static_cast<int64_t>(secDiff(from, to)) * USEC_PER_SEC + du;
}

int32_t msecDiff32(const struct timeval* from, const struct timeval* to) {
    int32_t du = wrap32(static_cast<int64_t>(usecOf(to)) - usecOf(from));
    return wrap32(static_cast<int64_t>(secDiff(from, to)) * 1000 + du / 1000);
}

int32_t secDiff32(const struct timeval* from, const struct timeval* to) {
    int32_t du = wrap32(static_cast<int64_t>(usecOf(to)) - usecOf(from));
    return wrap32(static_cast<int64_t>(du / USEC_PER_SEC) + secDiff(from, to));
}

/* Normalise sec/usec so 0 <= usec <= 999999 (borrowing or carrying whole
 * seconds); the seconds keep the board's 32-bit wrap. */
void normalise(int64_t sec, int64_t usec, struct timeval* out) {
    if (usec < 0) {
        int64_t borrow = (-usec + USEC_PER_SEC - 1) / USEC_PER_SEC;
        sec -= borrow;
        usec += borrow * USEC_PER_SEC;
    }
    if (usec > USEC_PER_SEC - 1) {
        sec += usec / USEC_PER_SEC;
        usec %= USEC_PER_SEC;
    }
    out->tv_sec = wrap32(sec);
    out->tv_usec = static_cast<suseconds_t>(usec);
}

void addUsec(const struct timeval* src, int usec, struct timeval* dst) {
    normalise(secOf(src), static_cast<int64_t>(usecOf(src)) + usec, dst);
}

void nowPlus(int usec, struct timespec* out) {
    struct timeval now, deadline;
    gettimeofday(&now, nullptr);
    addUsec(&now, usec, &deadline);
    out->tv_sec = deadline.tv_sec;
    out->tv_nsec = static_cast<long>(deadline.tv_usec) * 1000;
}

/* Now on the monotonic clock plus usec (which may be negative). A deadline
 * before the clock's origin is clamped to it: it has passed either way. */
void monotonicPlus(int usec, struct timespec* out) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(usec) * 1000;
    int64_t sec = static_cast<int64_t>(now.tv_sec) + ns / 1000000000;
    ns %= 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        sec -= 1;
    }
    if (sec < 0) {
        sec = 0;
        ns = 0;
    }
    out->tv_sec = static_cast<time_t>(sec);
    out->tv_nsec = static_cast<long>(ns);
}

int traceDataLock(const char* what, pthread_rwlock_t* lock) {
    LOG_TRACE(TAVO_TRACE_DATALOCK) << what << static_cast<void*>(lock);
    return 0;
}

}  // namespace

/* ---- time utilities ---- */

int timeremain(struct timeval* base, int usec, int* out) {
    if (out == nullptr || base == nullptr) return -1;
    struct timeval deadline, now;
    addUsec(base, usec, &deadline);
    if (gettimeofday(&now, nullptr) != 0) return -1;
    *out = saturate32(usecDiff64(&now, &deadline));
    return 0;
}

int timediff(struct timeval* from, struct timeval* to, int* out) {
    if (from == nullptr || to == nullptr || out == nullptr) return -1;
    *out = saturate32(usecDiff64(from, to));
    return 0;
}

int timediffms(struct timeval* from, struct timeval* to, int* out) {
    if (from == nullptr || to == nullptr || out == nullptr) return -1;
    *out = msecDiff32(from, to);
    return 0;
}

int timediffsec(struct timeval* from, struct timeval* to, int* out) {
    if (from == nullptr || to == nullptr || out == nullptr) return -1;
    *out = secDiff32(from, to);
    return 0;
}

int timepast(struct timeval* since, int* out) {
    if (out == nullptr || since == nullptr) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    *out = saturate32(usecDiff64(since, &now));
    return 0;
}

int timepastms(struct timeval* since, int* out) {
    if (out == nullptr || since == nullptr) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    *out = msecDiff32(since, &now);
    return 0;
}

int timepastsec(struct timeval* since, int* out) {
    if (out == nullptr || since == nullptr) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    *out = secDiff32(since, &now);
    return 0;
}

int incrtime(struct timeval* src, int usec, struct timeval* dst) {
    if (dst == nullptr || src == nullptr) return -1;
    addUsec(src, usec, dst);
    return 0;
}

int futuretime(struct timeval* out, int usec) {
    if (usec < 0 || out == nullptr) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    addUsec(&now, usec, out);
    return 0;
}

int futurecondtime(struct timespec* out, int usec) {
    if (usec < 0 || out == nullptr) return -1;
    nowPlus(usec, out);
    return 0;
}

int timeup(struct timeval* since, int usec) {
    if (usec < 0 || since == nullptr) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    return usecDiff64(since, &now) >= usec ? 1 : 0;
}

int timeupms(struct timeval* since, int ms) {
    if (ms < 0 || since == nullptr) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    return msecDiff32(since, &now) >= ms ? 1 : 0;
}

int timeupsec(struct timeval* since, int sec) {
    if (sec < 0 || since == nullptr) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    return secDiff32(since, &now) >= sec ? 1 : 0;
}

/* A timed wait on a condition nobody signals. The condition measures its
 * deadline on the monotonic clock, so the sleep lasts usec whatever the
 * wall clock does meanwhile. */
int tavoUSleep(int usec) {
    if (usec < 0) return -1;
    struct timespec deadline;
    monotonicPlus(usec, &deadline);
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_condattr_t attr;
    if (pthread_mutex_init(&mutex, nullptr) != 0) return -1;
    if (pthread_condattr_init(&attr) != 0) {
        pthread_mutex_destroy(&mutex);
        return -1;
    }
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(&mutex);
        return -1;
    }
    pthread_mutex_lock(&mutex);
    do {
        rc = pthread_cond_timedwait(&cond, &mutex, &deadline);
    } while (rc != 0 && rc != ETIMEDOUT && rc != EINVAL);
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
    pthread_cond_destroy(&cond);
    return rc == ETIMEDOUT ? 0 : -1;
}

/* ---- threads ---- */

/* A stop request (SIGTERM, SIGINT) is for the thread that started the
 * process: a thread started here begins with both blocked, whatever the
 * caller's mask, so a stop never lands on a worker (cutting one of its
 * waits short) while the thread that acts on it sleeps on. */
int createTAVOThread(unsigned long* thread, void* (*fn)(void*), void* arg) {
    if (fn == nullptr) return -1;
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (rc == 0 && thread != nullptr) *thread = static_cast<unsigned long>(tid);
    return rc;
}

void exitTAVOThread(void* result) { pthread_exit(result); }

unsigned long getTAVOThread(void*) { return static_cast<unsigned long>(pthread_self()); }

unsigned long getTAVOThreadID(void*) { return static_cast<unsigned long>(pthread_self()); }

int joinTAVOThread(unsigned long thread, void** result) {
    if (thread == 0) return 0;
    pthread_t tid = static_cast<pthread_t>(thread);
    // A thread cannot join itself; it lets go of itself instead.
    if (pthread_equal(tid, pthread_self())) return pthread_detach(tid);
    return pthread_join(tid, result);
}

int detachTAVOThread(unsigned long thread, void**) {
    if (thread == 0) return 0;
    return pthread_detach(static_cast<pthread_t>(thread));
}

int destroyTAVOThread(unsigned long, void*) { return 0; }

int setTAVOThreadHighPrioritySchedule() {
    int prio = sched_get_priority_max(SCHED_FIFO);
    if (prio == -1) return -1;
    struct sched_param param;
    param.sched_priority = prio;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 0 : -1;
}

/* ---- mutexes ---- */

int initTAVOMutex(pthread_mutex_t* mutex) { return pthread_mutex_init(mutex, nullptr); }

int initTAVORecursiveMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        return -1;
    }
    int rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int destroyTAVOMutex(pthread_mutex_t* mutex) { return pthread_mutex_destroy(mutex); }
int lockTAVOMutex(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
int unlockTAVOMutex(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }

/* ---- conditions ---- */

int initTAVOCond(pthread_cond_t* cond) { return pthread_cond_init(cond, nullptr) == 0 ? 0 : -1; }
int destroyTAVOCond(pthread_cond_t* cond) { return pthread_cond_destroy(cond); }
int broadcastTAVOCond(pthread_cond_t* cond) { return pthread_cond_broadcast(cond); }

/* ---- mutex and condition pairs ---- */

int initTAVOCondMutexPair(mtxcondpair* p) {
    if (p == nullptr) return -1;
    p->mark = -1;
    if (pthread_mutex_init(&p->mutex, nullptr) != 0) return -1;
    if (pthread_cond_init(&p->cond, nullptr) != 0) {
        pthread_mutex_destroy(&p->mutex);
        return -1;
    }
    return 0;
}

int destroyTAVOCondMutexPair(mtxcondpair* p) {
    if (p == nullptr) return -1;
    if (pthread_mutex_destroy(&p->mutex) != 0) return -1;
    return pthread_cond_destroy(&p->cond);
}

int lockTAVOCondMutexPair(mtxcondpair* p) { return p == nullptr ? -1 : pthread_mutex_lock(&p->mutex); }
int unlockTAVOCondMutexPair(mtxcondpair* p) { return p == nullptr ? -1 : pthread_mutex_unlock(&p->mutex); }
int checkTAVOCondMutexPair(mtxcondpair* p) { return p == nullptr ? -1 : p->mark; }

int markTAVOCondMutexPair(mtxcondpair* p, int value) {
    if (p == nullptr) return -1;
    p->mark = value;
    return 0;
}

int waitTAVOCond(mtxcondpair* p) { return pthread_cond_wait(&p->cond, &p->mutex); }

int waitTAVOCondTill(mtxcondpair* p, struct timespec* deadline) {
    return pthread_cond_timedwait(&p->cond, &p->mutex, deadline);
}

/* The pair's condition keeps the realtime clock for waitTAVOCondTill; this
 * wait names the monotonic clock for itself instead. */
int waitTAVOCondForDuration(mtxcondpair* p, int usec) {
    struct timespec deadline;
    monotonicPlus(usec, &deadline);
    return pthread_cond_clockwait(&p->cond, &p->mutex, CLOCK_MONOTONIC, &deadline);
}

int signalTAVOCondMutex(mtxcondpair* p) { return p == nullptr ? -1 : pthread_cond_signal(&p->cond); }
int broadcastTAVOCondMutex(mtxcondpair* p) { return p == nullptr ? -1 : pthread_cond_broadcast(&p->cond); }

/* ---- data locks ---- */

int initDataLock(pthread_rwlock_t* lock) {
    traceDataLock("Mutex initialization ", lock);
    return pthread_rwlock_init(lock, nullptr);
}

int destroyDataLock(pthread_rwlock_t* lock) {
    traceDataLock("Mutex destroy ", lock);
    return pthread_rwlock_destroy(lock);
}

int lockForWrite(pthread_rwlock_t* lock) {
    traceDataLock("Mutex lock for write ", lock);
    return pthread_rwlock_wrlock(lock);
}

int unlockFromWrite(pthread_rwlock_t* lock) {
    traceDataLock("Mutex unlock for write ", lock);
    return pthread_rwlock_unlock(lock);
}

int lockForRead(pthread_rwlock_t* lock) {
    traceDataLock("Mutex lock for read ", lock);
    return pthread_rwlock_rdlock(lock);
}

int unlockFromRead(pthread_rwlock_t* lock) {
    traceDataLock("Mutex unlock for read ", lock);
    return pthread_rwlock_unlock(lock);
}
