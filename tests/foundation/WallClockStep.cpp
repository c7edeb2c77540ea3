// The gettimeofday wrapper behind wallclock::Step (linked with
// -Wl,--wrap=gettimeofday).
#include "tests/foundation/WallClockStep.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

// Adds a process-wide shift to each successful gettimeofday reading; a Step sets it and clears it
// when destroyed, and monotonicUsec stays unaffected.
std::atomic<long> gShiftSeconds{0};

}  // namespace

extern "C" int __real_gettimeofday(struct timeval* tv, void* tz);

extern "C" int __wrap_gettimeofday(struct timeval* tv, void* tz) {
    int rc = __real_gettimeofday(tv, tz);
    if (rc == 0 && tv != nullptr) tv->tv_sec += gShiftSeconds.load();
    return rc;
}

namespace wallclock {

// Stores the shift instead of adding it: nested Steps do not add up, and the first to end clears
// it.
Step::Step(long seconds) { gShiftSeconds.store(seconds); }
Step::~Step() { gShiftSeconds.store(0); }

long long monotonicUsec() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace wallclock
