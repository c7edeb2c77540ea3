/*
 * WaveCheck.h - the report of quillo-wavecheck.
 *
 * Builds the wave repository with the daemon's own code and default
 * directory rules, then reports which built-in sounds loaded, every sound ID
 * of the sound index with its meaning and files, and every file that is
 * missing or whose header is refused. Opens no audio device.
 */
#ifndef TOOLS_WAVECHECK_WAVECHECK_H
#define TOOLS_WAVECHECK_WAVECHECK_H

#include <stdint.h>
#include <stdio.h>

#include <string>

/* What a WAV file holds, as far as the sound subsystem is concerned. */
struct WaveFileVerdict {
    bool loads = false;       /* header accepted, samples to play */
    int dataSize = 0;         /* sample bytes the header announces */
    long fileSampleBytes = 0; /* sample bytes actually in the file */
    std::string reason;       /* why it does not load */
    std::string note;         /* what plays differently from the file */
};

/* Checks path with the header code the daemon uses. buffered: the file is
 * loaded into memory (its stereo size must stay an int). */
WaveFileVerdict checkWaveFile(const std::string& path, bool buffered);

/* The meaning of a sound ID: "speech 12", "Amputation, Dizzy, ...". */
std::string describeSoundID(int32_t id);

/*
 * Sets the wave directory as the daemon's -wavP option does (path + '/'),
 * when waveDir is not NULL; builds the repository; writes the report to out.
 * Result: 0 when everything listed loads, 1 otherwise, 2 when the directory
 * cannot be used at all.
 */
int runQuilloWaveCheck(const char* waveDir, FILE* out);

/* runQuilloWaveCheck with the daemon's own console output (its start-up
 * lines, log records and parser messages) silenced; out must therefore be
 * neither standard output nor standard error. */
int runQuilloWaveCheckQuietly(const char* waveDir, FILE* out);

#endif
