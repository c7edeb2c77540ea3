/*
 * WallClockStep.h - a stand-in for a step of the wall clock.
 *
 * The foundation test binary is linked with gettimeofday wrapped: every
 * reading the code under test makes is the real wall clock plus the shift
 * set here, while the kernel keeps timing waits on the real clock. A shift
 * of +S seconds looks, to a wait that read the clock and then blocked, like
 * the clock being stepped back by S right after it was read; -S like a step
 * forward. The machine's clock is never touched.
 */
#ifndef TESTS_FOUNDATION_WALLCLOCKSTEP_H
#define TESTS_FOUNDATION_WALLCLOCKSTEP_H

namespace wallclock {

/* Shifts the wall clock as the code under test reads it, for the life of
 * the object. */
class Step {
public:
    explicit Step(long seconds);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
};

/* Microseconds on the monotonic clock, for measuring what a wait took. */
long long monotonicUsec();

}  // namespace wallclock

#endif
