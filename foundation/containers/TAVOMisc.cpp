/*
 * TAVOMisc.cpp - random helpers over the process-wide rand() state.
 */
#include "foundation/containers/TAVOMisc.h"

#include <stdlib.h>

namespace {
/* 2^-31: rand() returns at most 2^31 - 1 on this platform. */
const double RAND_SCALE = 4.656613e-10;
/* The largest float below 1. */
const float BELOW_ONE = 0x1.fffffep-1f;
}  // namespace

/* Values of rand() near its maximum round to 1.0 when narrowed to float;
 * callers index with nextFloat() * count, so 1.0 would step past the end. */
float nextFloat() {
    float r = static_cast<float>(rand() * RAND_SCALE);
    return r < 1.0f ? r : BELOW_ONE;
}

int inprob(float percent) {
    if (percent <= 0) return 0;
    if (percent >= 100) return 1;
    double r = rand() * RAND_SCALE * 100.0;
    return static_cast<double>(percent) > r ? 1 : 0;
}

float ufunc(float x) { return x >= 0 ? x : 0; }
