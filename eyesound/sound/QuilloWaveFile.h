/*
 * QuilloWaveFile.h - the one WAV layout the sound subsystem accepts, and the
 * conversion of its mono samples into the device's stereo frames.
 *
 * Accepted: RIFF/WAVE, a "fmt " chunk of 16 or 18 bytes (PCM, one channel,
 * 16 bits, block align 2) immediately followed by the "data" chunk. The
 * sample rate in the file is not looked at; samples go to the device as
 * they are.
 *
 * Sound files are opened only when they are regular files, and never in a
 * way that can block: a FIFO or a device given a sound file's name would
 * otherwise hang the process on its open or its first read.
 *
 * Calling order: zero a QUILLO_WAVE_HEADER_SIZE buffer, _readSoundWaveHeader,
 * then on a positive result _processSoundWaveHeader; a positive result of the
 * latter is the number of sample bytes that follow. Each run of samples read
 * goes through _monoToStereo before it is stored or written.
 */
#ifndef EYESOUND_SOUND_QUILLOWAVEFILE_H
#define EYESOUND_SOUND_QUILLOWAVEFILE_H

#include <stdio.h>

struct quillo_hwsnd_state;

/* Bytes of the header buffer handed to the two header operations. */
#define QUILLO_WAVE_HEADER_SIZE 64

/* Largest fmt chunk whose body and the next chunk header fit the buffer. */
#define QUILLO_WAVE_MAX_FMT_SIZE 36

/* openQuilloRegularFile's result for a path that is not a regular file. */
#define QUILLO_NOT_REGULAR (-2)

/*
 * Opens path for reading without blocking and keeps it only when it is a
 * regular file (a symbolic link is followed). Result: a blocking, close-on-
 * exec descriptor; -1 with errno set when it cannot be opened;
 * QUILLO_NOT_REGULAR (nothing left open) when it is a FIFO, device, socket
 * or directory.
 */
int openQuilloRegularFile(const char* path);

/* openQuilloRegularFile as a stream ("r"); NULL when it gives no
 * descriptor. */
FILE* openQuilloWaveFile(const char* path);

/*
 * Reads the header up to and including the data chunk's size field and
 * leaves the file at the first sample byte. Result: the header length in
 * bytes (44 or 46 for an accepted file), or -1.
 */
int _readSoundWaveHeader(FILE* file, void* header);

/*
 * Checks a header read by _readSoundWaveHeader. The state and the length
 * are not examined. Result: the data chunk's size in bytes, or -1.
 */
int _processSoundWaveHeader(quillo_hwsnd_state* state, const void* header, int length);

/*
 * Turns n bytes of mono samples into n / 2 frames of two samples each, the
 * right one silent. stereo must hold 2 * n bytes (size). Result: the number
 * of frames, or -1 (nothing written when n is odd).
 */
int _monoToStereo(const void* mono, int n, void* stereo, int size);

#endif
