/*
 * FuzzWaves.h - small valid WAV files made on the spot, and a scratch wave
 * directory holding the six built-in sounds, for the targets that build
 * the wave repository.
 */
#ifndef FUZZ_FUZZWAVES_H
#define FUZZ_FUZZWAVES_H

#include <stdint.h>

#include <string>

namespace quillofuzz {

/* A canonical mono 16-bit PCM file (fmt chunk of 16 bytes, or 18 with the
 * extra parameter size) holding `samples` samples of a ramp. */
std::string makeWave(int samples, bool extraParameter = false);

struct BuiltinWaveDir {
    std::string path;   /* ends with '/' */
    int dataBytes[6];   /* data chunk size of each built-in file, table order */
};

/* Created on first use, removed when the process ends. */
const BuiltinWaveDir& builtinWaveDir();

}  // namespace quillofuzz

#endif
