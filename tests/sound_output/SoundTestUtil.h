// The sound output tests and benchmarks reach the shared file, sample and
// waiting helpers of tests/support under their old names.
#ifndef TESTS_SOUND_OUTPUT_SOUNDTESTUTIL_H
#define TESTS_SOUND_OUTPUT_SOUNDTESTUTIL_H

#include "tests/support/TestFiles.h"

namespace sndtest {

using qtest::fileSize;
using qtest::makeSamples;
using qtest::nowUs;
using qtest::readFile;
using qtest::stereoOf;
using qtest::waitFor;
using qtest::writeWav;

}  // namespace sndtest

#endif
