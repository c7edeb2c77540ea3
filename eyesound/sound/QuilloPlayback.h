/*
 * QuilloPlayback.h - the playback thread and the requests the main thread
 * hands to it.
 *
 * The main thread asks for work only while ready is 1; the thread takes a
 * request at its next 60 ms check, plays it with blocking writes, and sets
 * ready. Respiratory sounds (class 0) leave ready at 1 and can be cut by a
 * pause or stop; screams (class 1) and speech (other classes) clear ready
 * until the device has run dry, been prepared and 360 ms have passed.
 */
#ifndef EYESOUND_SOUND_QUILLOPLAYBACK_H
#define EYESOUND_SOUND_QUILLOPLAYBACK_H

#include "eyesound/sound/QuilloSoundState.h"

/* Time between two checks of the record while no sound is written. */
#define QUILLO_PLAY_POLL_USEC 60000
/* ready comes back this long after a scream or speech was taken, at the
 * earliest. */
#define QUILLO_PLAY_SETTLE_USEC 360000
/* A card that is away is looked for again this often. */
#define QUILLO_PLAY_REOPEN_USEC 1000000
/* This many failed snd_pcm_prepare calls in a row mean the card is gone. */
#define QUILLO_PLAY_PREPARE_FAILURES 3
/* snd_pcm_resume answering -EAGAIN is asked again after this wait, at most
 * this many times in all, before the stream is prepared instead. */
#define QUILLO_PLAY_RESUME_WAIT_USEC 50000
#define QUILLO_PLAY_RESUME_TRIES 100

/*
 * Test probe: when set, called at two points of the hand-over, so that a
 * test can act exactly there. QUILLO_PROBE_HANDED_OVER: main thread, in
 * prepareSoundWave, right after request_pending was raised.
 * QUILLO_PROBE_REPEAT: playback thread, just before it replays a repeating
 * sound. NULL in the daemon.
 */
#define QUILLO_PROBE_HANDED_OVER 1
#define QUILLO_PROBE_REPEAT 2
extern void (*quillo_hwsnd_probe)(quillo_hwsnd_state* state, int point);

/* Class of a sound ID: its top four bits taken as unsigned. */
static inline unsigned quilloSoundClass(int32_t id)
{
    return (unsigned)((uint32_t)id >> 28);
}

/* The thread body; arg is the quillo_hwsnd_state. NULL when it ends. */
void* playMonoSoundWave(void* arg);

/* Plays the taken request (taken_id, taken_name) once: buffered IDs from
 * the wave buffer, others streamed from the named WAV file. The last
 * snd_pcm_writei result, or -1. */
int _playSoundWave(quillo_hwsnd_state* state);

/* Requests; each gives -1 without a change unless ready is 1. */
int pauseSoundWave(quillo_hwsnd_state* state, void* unused);
int resumeSoundWave(quillo_hwsnd_state* state, void* unused);
int stopSoundWave(quillo_hwsnd_state* state);
int prepareSoundWave(quillo_hwsnd_state* state, int id, const char* name);

/*
 * Sound start-up on the main thread: unmute, wave repository, PCM and
 * mixer, the two sample buffers sized by the granted period, the playback
 * thread. A device or mixer that is not there yet is closed again and
 * left to the playback thread, which tries about once a second and, once
 * it succeeds, takes the buffers from the period granted then
 * (device_state WAITING until then). -1 when sound must be switched off
 * for the run (the thread could not be started, or a buffer could not be
 * had); the thread is started in every case.
 */
int startQuilloSoundOutput(quillo_hwsnd_state* snd);

#endif
