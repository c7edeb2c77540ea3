/*
 * QuilloSoundBuffer.h - the built-in sounds, kept in memory as device frames.
 *
 * The buffer is a sorted vector keyed by sound ID: each element holds one
 * sound already expanded to 4-byte stereo frames (left = file sample, right
 * silent), and its header carries the ID and the path it came from. It is
 * filled once on the main thread at start-up and only read afterwards (by
 * the playback thread), so it takes no lock.
 */
#ifndef EYESOUND_SOUND_QUILLOSOUNDBUFFER_H
#define EYESOUND_SOUND_QUILLOSOUNDBUFFER_H

#include <stdint.h>

#include "foundation/containers/TAVOMisc.h"

/* Element header of the wave buffer: length and offset belong to the
 * vector, which fills them when the sound is stored. */
typedef struct sound_buffer_info {
    int32_t length;
    int32_t offset;
    int32_t sound_id;
    char path[512];
} sound_buffer_info;

/* Sizes the buffer is created with: data area, headers, header bytes. */
#define QUILLO_WAVEBUFFER_DATA_CAPACITY 3000000
#define QUILLO_WAVEBUFFER_ELEMENT_CAPACITY 8
#define QUILLO_WAVEBUFFER_HEADER_SIZE 524

extern vsortedvector quillo_hwsnd_wavebuffer;

/* Orders two element headers by sound ID. */
int sortQuilloSoundBufferIDInfo(const void* a, const void* b);

int initQuilloSoundWaveBuffer(vsortedvector* buffer);
int destroyQuilloSoundWaveBuffer(vsortedvector* buffer);

/*
 * Loads the WAV file at path and stores its frames under id. Prints the load
 * line "Add Sound ID %x Name %s sz %d ret %d" once the file has been read.
 * A data size beyond the end of the file counts only the whole samples the
 * file holds; a file with none is refused. Result: 0 when stored, -1
 * otherwise (an ID already present keeps its first sound).
 */
int addQuilloSoundWaveToBuffer(vsortedvector* buffer, int id, const char* path);

/* The frames stored under id and their byte count, or NULL. */
void* getQuilloSoundWaveFromBuffer(vsortedvector* buffer, int id, int* size);

/* Buffered sounds live as long as the process; this removes nothing. */
int removeQuilloSoundWaveFromBuffer(vsortedvector* buffer, int id);

#endif
