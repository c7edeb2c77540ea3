/*
 * QuilloSoundSelection.cpp - the per-pass choice of what to play.
 */
#include "eyesound/sound/QuilloSoundSelection.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "eyesound/sound/QuilloPlayback.h"
#include "eyesound/sound/QuilloSoundDevice.h"
#include "eyesound/sound/QuilloWaveRepository.h"
#include "foundation/containers/TAVOMisc.h"
#include "foundation/log/CSLog.h"

#define QUILLO_SOUND_NAME_SIZE QUILLO_SND_NAME_SIZE

int pickQuilloSoundVariant(float fraction, int count)
{
    if (count < 2) return 0;
    /* Rounded to single precision before the floor, also where the FPU
     * keeps more bits. */
    volatile float product = fraction * (float)count;
    int i = (int)floorf(product);
    /* A fraction just below 1 can round up to count itself. */
    if (i >= count) i = count - 1;
    if (i < 0) i = 0;
    return i;
}

/* The entry listed for a speech ID, or NULL (also when the index was never
 * built or has been released). */
static sound_index_entry* findSoundEntry(int32_t id)
{
    vsarray* index = &quillo_hwsnd_waveindex_array;
    if (index->get == NULL) return NULL;
    sound_index_entry probe;
    memset(&probe, 0, sizeof(probe));
    probe.sound_id = id;
    return (sound_index_entry*)index->get(index, &probe);
}

/* The wave ID at position i of an entry's list, or -1. */
static int32_t listedWave(sound_index_entry* e, int i)
{
    vsarray* waves = &e->waves;
    if (waves->getAll == NULL || waves->getSize == NULL) return -1;
    if (i >= waves->getSize(waves)) return -1;
    const int32_t* ids = (const int32_t*)waves->getAll(waves);
    return ids ? ids[i] : -1;
}

static const wave_index_info* findWave(int32_t waveId)
{
    tavorcarray* index = &quillo_hwsnd_waveindex;
    if (index->get == NULL || waveId < 0) return NULL;
    return (const wave_index_info*)index->get(index, waveId);
}

static void pickSpeechFile(int32_t id, char* name)
{
    sound_index_entry* e = findSoundEntry(id);
    if (e == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return;
    }
    int i = e->count < 2 ? 0 : pickQuilloSoundVariant(nextFloat(), e->count);
    int32_t w = listedWave(e, i);
    const wave_index_info* r = findWave(w);
    if (r == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return;
    }
    snprintf(name, QUILLO_SOUND_NAME_SIZE, "%s", r->path);
    printf("Pick Sound: sndid %X count %d picked %d waveid %d\n", (unsigned)id, e->count, i, w);
}

void nameQuilloSound(int32_t id, char* name)
{
    memset(name, 0, QUILLO_SOUND_NAME_SIZE);
    if ((uint32_t)id < QUILLO_FIRST_SPEECH_ID) {
        snprintf(name, QUILLO_SOUND_NAME_SIZE, "Buffered Sound %X", (unsigned)id);
        return;
    }
    pickSpeechFile(id, name);
}

/*
 * A new ID is handed over only when sound_ready said so (readiness 1):
 * while a request is pending or a scream or speech plays (0) it is
 * dropped, and while no card is open or the thread is stuck (-1) it is not
 * taken; either way it counts as seen and is never played later. Any new
 * ID, -1 and a dropped one included, ends what was asked before: the wish
 * gets a new request, for the sound or for nothing. A dropped ID picks no
 * file. 1 when a sound was handed over.
 */
static int handOverNewSound(quillo_hwsnd_state* snd, int32_t id, int readiness)
{
    if (id == -1) {
        wantSoundRequest(snd, -1, "");
        return 0;
    }
    printf("Sound Input different ID Enabled ID %x\n", (unsigned)id);
    if (readiness != 1) {
        printf("Sound ID %x not played: %s\n", (unsigned)id, readiness == 0 ? "busy" : "no sound device");
        wantSoundRequest(snd, -1, "");
        return 0;
    }
    char name[QUILLO_SOUND_NAME_SIZE];
    nameQuilloSound(id, name);
    wantSoundRequest(snd, id, name);
    printf("Prepare to play %x %s %d\n", (unsigned)id, name, 1);
    return 1;
}

void runQuilloSoundSelection(quillo_hwsnd_selection* last, volatile quillo_xctrl_block* block,
                             quillo_hwsnd_state* snd)
{
    if (last == NULL || block == NULL || snd == NULL) return;
    /* The control process writes the block without a lock: one read each. */
    const int32_t id = block->sound_id;
    const float volume = block->sound_volume;
    const float on = block->sound_on;

    /* What sound_ready said before this pass decides whether a new ID is
     * handed over. */
    int readiness = quilloSoundReadiness(snd);
    int handed = 0;
    if (id != last->last_sound_id) handed = handOverNewSound(snd, id, readiness);
    wantSoundPaused(snd, on == 1.0f ? 0 : 1);
    if (!(volume == last->last_volume)) wantSoundVolume(snd, volume);
    /* Everything this pass decided reaches the thread as one wish. */
    publishSoundWish(snd);
    /* The pass that hands a request over reports 0 even when the thread
     * has taken it already: a breathing sound leaves the thread ready, and
     * the control process must see its request leave the idle state. */
    block->sound_ready = handed ? 0.0f : (float)quilloSoundReadiness(snd);
    last->last_sound_id = id;
    last->last_volume = volume;
    last->last_sound_on = on;
}
