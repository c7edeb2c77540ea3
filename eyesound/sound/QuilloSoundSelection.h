/*
 * QuilloSoundSelection.h - turns the control block's sound fields into work
 * for the playback thread, once per active pass of the watch loop.
 */
#ifndef EYESOUND_SOUND_QUILLOSOUNDSELECTION_H
#define EYESOUND_SOUND_QUILLOSOUNDSELECTION_H

#include "eyesound/driver/QuilloEyeSoundProcess.h"

/* Sound IDs below this one (unsigned) are played from the wave buffer. */
#define QUILLO_FIRST_SPEECH_ID 0x20000000u

/*
 * A changed sound ID stops what plays and hands the new sound over when
 * sound_ready was 1 (else it is dropped, counted as seen); sound_on exactly
 * 1.0 resumes, anything else pauses; a changed volume goes to the mixer at
 * once; sound_ready gets quilloSoundReadiness, 0 on the pass of a
 * hand-over.
 */
void runQuilloSoundControl(quillo_eyesnd_ctrl* hwctrl);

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
