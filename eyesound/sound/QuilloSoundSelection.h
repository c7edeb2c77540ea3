/*
 * QuilloSoundSelection.h - turns the control block's sound fields into work
 * for the playback thread, once per active pass of the watch loop.
 */
#ifndef EYESOUND_SOUND_QUILLOSOUNDSELECTION_H
#define EYESOUND_SOUND_QUILLOSOUNDSELECTION_H

#include <stdint.h>

#include <quillo/xcontrol.h>
#include "eyesound/sound/QuilloSoundState.h"

/* Sound IDs below this one (unsigned) are played from the wave buffer. */
#define QUILLO_FIRST_SPEECH_ID 0x20000000u

/* The sound fields of the block as the selection last acted on them. */
typedef struct quillo_hwsnd_selection {
    int32_t last_sound_id;
    float last_volume;
    float last_sound_on;
} quillo_hwsnd_selection;

/*
 * One pass over the block's sound fields, published to the playback thread
 * as one wish: a changed sound ID asks for the new sound when sound_ready
 * was 1 (else for nothing: the ID is dropped, counted as seen); sound_on
 * exactly 1.0 lets sound play, anything else pauses it; a changed volume
 * is passed on; sound_ready gets quilloSoundReadiness, 0 on the pass of a
 * hand-over. Nothing happens without a block.
 */
void runQuilloSoundSelection(quillo_hwsnd_selection* last, volatile quillo_xctrl_block* block,
                             quillo_hwsnd_state* snd);

/* Index among count listed files for a random fraction in [0, 1): always
 * below count (0 when count is below 2). */
int pickQuilloSoundVariant(float fraction, int count);

/*
 * The name handed over with id: "Buffered Sound %X" for a buffered ID,
 * else the path of one of the files listed for it, picked at random (the
 * pick line is printed). Empty when no file is found. name holds 512 bytes.
 */
void nameQuilloSound(int32_t id, char* name);

#endif
