/*
 * CSMutex.cpp - the lock behind whole log lines.
 *
 * Failures are reported as error records, except for the log's own lock:
 * writing an error record takes that very lock, so its failures go straight
 * to standard error instead of recursing into the log.
 */
#include "foundation/log/CSMutex.h"

#include <errno.h>
#include <stdio.h>

#include "foundation/log/CSLog.h"

namespace com_vyx {
namespace utils {

namespace {

bool isLogLock(const Mutex* m) { return m == CSLog::sMutex; }

void reportFailure(const Mutex* m, const char* what, int err, bool withNumber, bool unknownTag) {
    if (isLogLock(m)) {
        if (unknownTag)
            fprintf(stderr, "%s ERR_UNKNOWN (%d)\n", what, err);
        else if (withNumber)
            fprintf(stderr, "%s%d\n", what, err);
        else
            fprintf(stderr, "%s ERR_BUSY\n", what);
        return;
    }
    if (unknownTag)
        LOG_ERROR << what << " ERR_UNKNOWN (" << err << ")";
    else if (withNumber)
        LOG_ERROR << what << err;
    else
        LOG_ERROR << what << " ERR_BUSY";
}

}  // namespace

Mutex::Mutex() {
    int err = pthread_mutex_init(&mMutex, nullptr);
    if (err != 0) reportFailure(this, "Mutex initialization failed, ERROR code: ", err, true, false);
}

Mutex::~Mutex() {
    int err = pthread_mutex_destroy(&mMutex);
    if (err != 0) reportFailure(this, "Mutex destructor failed, ERROR code: ", err, true, false);
}

int Mutex::lock() {
    int err = pthread_mutex_lock(&mMutex);
    if (err == 0) return 0;
    if (err == EBUSY) {
        reportFailure(this, "Mutex lock failed, ERROR code:", err, false, false);
        return 1;
    }
    reportFailure(this, "Mutex lock failed, ERROR code:", err, true, true);
    return 2;
}

int Mutex::unlock() {
    int err = pthread_mutex_unlock(&mMutex);
    if (err == 0) return 0;
    reportFailure(this, "Mutex unlock failed, ERROR code:", err, true, true);
    return 2;
}

}  // namespace utils
}  // namespace com_vyx
