/*
 * CSMutex.h - the small lock class that serialises whole log lines.
 *
 * com_vyx::utils::Mutex wraps one default pthread mutex. lock() answers
 * 0 (locked), 1 (busy) or 2 (any other error); unlock() answers 0 or 2.
 * Failures are reported as error records of the log.
 */
#ifndef FOUNDATION_LOG_CSMUTEX_H
#define FOUNDATION_LOG_CSMUTEX_H

#include <pthread.h>

namespace com_vyx {
namespace utils {

class Mutex {
public:
    Mutex();
    virtual ~Mutex();

    int lock();
    int unlock();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

private:
    pthread_mutex_t mMutex;
};

}  // namespace utils
}  // namespace com_vyx

#endif
