/*
 * ConcurrentAccess.h - time arithmetic, sleeping, and thin wrappers over
 * POSIX threads, mutexes, conditions and reader-writer data locks.
 *
 * Times are wall-clock values from gettimeofday(); spans are microseconds
 * unless the name says ms or sec. The sleep and the wait for a duration
 * measure their span on the monotonic clock, so a step of the wall clock
 * does not change how long they last. Functions return 0 on success and -1 on a
 * null pointer or bad span; the thread wrappers pass the thread library's
 * result (0 or an error number) through. None of them logs a failure; the
 * data locks trace each call under trace bit 0x2.
 */
#ifndef FOUNDATION_CONCURRENCY_CONCURRENTACCESS_H
#define FOUNDATION_CONCURRENCY_CONCURRENTACCESS_H

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

/* A mutex with its condition variable and a marker the owner may use. */
typedef struct mtxcondpair {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int mark; /* -1 after initialisation */
} mtxcondpair;

/* Time utilities */
int timeremain(struct timeval* base, int usec, int* out);
int timediff(struct timeval* from, struct timeval* to, int* out);
int timediffms(struct timeval* from, struct timeval* to, int* out);
int timediffsec(struct timeval* from, struct timeval* to, int* out);
int timepast(struct timeval* since, int* out);
int timepastms(struct timeval* since, int* out);
int timepastsec(struct timeval* since, int* out);
int incrtime(struct timeval* src, int usec, struct timeval* dst);
int futuretime(struct timeval* out, int usec);
int futurecondtime(struct timespec* out, int usec);
int timeup(struct timeval* since, int usec);
int timeupms(struct timeval* since, int ms);
int timeupsec(struct timeval* since, int sec);
int tavoUSleep(int usec);

/* Threads. A thread started by createTAVOThread begins with SIGTERM and
 * SIGINT blocked: stop requests stay with the process's first thread. */
int createTAVOThread(unsigned long* thread, void* (*fn)(void*), void* arg);
void exitTAVOThread(void* result);
unsigned long getTAVOThread(void* unused);
unsigned long getTAVOThreadID(void* unused);
int joinTAVOThread(unsigned long thread, void** result);
int detachTAVOThread(unsigned long thread, void** unused);
int destroyTAVOThread(unsigned long thread, void* unused);
int setTAVOThreadHighPrioritySchedule();

/* Mutexes */
int initTAVOMutex(pthread_mutex_t* mutex);
int initTAVORecursiveMutex(pthread_mutex_t* mutex);
int destroyTAVOMutex(pthread_mutex_t* mutex);
int lockTAVOMutex(pthread_mutex_t* mutex);
int unlockTAVOMutex(pthread_mutex_t* mutex);

/* Conditions */
int initTAVOCond(pthread_cond_t* cond);
int destroyTAVOCond(pthread_cond_t* cond);
int broadcastTAVOCond(pthread_cond_t* cond);

/* Mutex and condition pairs */
int initTAVOCondMutexPair(mtxcondpair* p);
int destroyTAVOCondMutexPair(mtxcondpair* p);
int lockTAVOCondMutexPair(mtxcondpair* p);
int unlockTAVOCondMutexPair(mtxcondpair* p);
int checkTAVOCondMutexPair(mtxcondpair* p);
int markTAVOCondMutexPair(mtxcondpair* p, int value);
int waitTAVOCond(mtxcondpair* p);
int waitTAVOCondTill(mtxcondpair* p, struct timespec* deadline);
int waitTAVOCondForDuration(mtxcondpair* p, int usec);
int signalTAVOCondMutex(mtxcondpair* p);
int broadcastTAVOCondMutex(mtxcondpair* p);

/* Data locks: reader-writer locks traced under bit 0x2 */
int initDataLock(pthread_rwlock_t* lock);
int destroyDataLock(pthread_rwlock_t* lock);
int lockForWrite(pthread_rwlock_t* lock);
int unlockFromWrite(pthread_rwlock_t* lock);
int lockForRead(pthread_rwlock_t* lock);
int unlockFromRead(pthread_rwlock_t* lock);

#endif
