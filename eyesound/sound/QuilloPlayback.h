/*
 * QuilloPlayback.h - the playback thread and the requests the main thread
 * hands to it.
 *
 * The main thread publishes what it wants (the wish of QuilloSoundState.h);
 * at each check (every 60 ms, at once when a new wish is published) and
 * between the periods of a sound, the thread compares the wish with what it
 * is doing and brings the card to it.
 * A new sound is handed over only while ready is 1. Respiratory sounds
 * (class 0) leave ready at 1 and are cut by a pause or by the next request;
 * screams (class 1) and speech (other classes) clear ready until the device
 * has run dry, been prepared and 360 ms have passed, and play to their end.
 *
 * The main thread never calls into the card: the thread sets the volume,
 * publishes the stream's state, announces each blocking device call, and
 * the main thread judges from these whether the thread still makes
 * progress (quilloSoundProgress) and what the control process is told
 * (quilloSoundReadiness).
 */
#ifndef EYESOUND_SOUND_QUILLOPLAYBACK_H
#define EYESOUND_SOUND_QUILLOPLAYBACK_H

#include "eyesound/sound/QuilloSoundState.h"

/* Longest time between two checks of the wish while no sound is written. */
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
 * Progress deadlines. A write of one period, an open, a prepare or the
 * take of a request handed over is done within a fraction of a second on a
 * working card. One that has not come back after QUILLO_PLAY_STALL_MS
 * means the sound side is lost: sound_ready reads -1, the status line says
 * where the thread is stuck, and once the call does come back the card is
 * closed and opened again. After QUILLO_PLAY_WEDGED_MS (longer than a
 * card driver's own write time-out of about 10 s, after which the write
 * fails with EIO and the thread recovers by itself) the thread is taken
 * for lost: the service watchdog is no longer fed, so that the service
 * manager restarts the daemon.
 */
#define QUILLO_PLAY_STALL_MS 3000u
#define QUILLO_PLAY_WEDGED_MS 15000u

/* How the playback thread is getting on (quilloSoundProgress). */
#define QUILLO_SND_PROGRESS_OK 0
#define QUILLO_SND_PROGRESS_STALLED 1
#define QUILLO_SND_PROGRESS_WEDGED 2

/*
 * Test probe: when set, called at these points of the hand-over, so that a
 * test can act exactly there. QUILLO_PROBE_HANDED_OVER: main thread, right
 * after a wish with a new request was published. QUILLO_PROBE_REPEAT:
 * playback thread, just before it replays a repeating sound.
 * QUILLO_PROBE_VOLUME: playback thread, the volume to set was worked out
 * from the wish, the mixer not set yet. QUILLO_PROBE_TAKEN: playback
 * thread, right after it took a request. QUILLO_PROBE_PLAYED: playback
 * thread, every frame of a play written, before it looks at the wish
 * again. NULL in the daemon.
 */
#define QUILLO_PROBE_HANDED_OVER 1
#define QUILLO_PROBE_REPEAT 2
#define QUILLO_PROBE_VOLUME 3
#define QUILLO_PROBE_TAKEN 4
#define QUILLO_PROBE_PLAYED 5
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

/*
 * Building the wish (main thread): each changes the wanted record only;
 * publishSoundWish hands the whole of it to the thread at once.
 * wantSoundRequest makes a new request for id (-1: nothing) and name.
 */
void wantSoundRequest(quillo_hwsnd_state* state, int32_t id, const char* name);
void wantSoundPaused(quillo_hwsnd_state* state, int paused);
void wantSoundVolume(quillo_hwsnd_state* state, float percent);
void publishSoundWish(quillo_hwsnd_state* state);
/* A copy of the wish as last published. */
void readSoundWish(const quillo_hwsnd_state* state, quillo_hwsnd_wish* out);
/* 1 while a request for a sound was published and not taken yet. */
int isSoundRequestPending(const quillo_hwsnd_state* state);

/*
 * Requests, each published at once. Pause, resume and stop (a request for
 * nothing) are wishes: they hold whatever the thread is doing, and a
 * scream or speech already started plays to its end. prepareSoundWave
 * gives -1 without a change unless ready is 1. quitSoundPlayback ends the
 * thread at its next check.
 */
int pauseSoundWave(quillo_hwsnd_state* state, void* unused);
int resumeSoundWave(quillo_hwsnd_state* state, void* unused);
int stopSoundWave(quillo_hwsnd_state* state);
int prepareSoundWave(quillo_hwsnd_state* state, int id, const char* name);
void quitSoundPlayback(quillo_hwsnd_state* state);

/*
 * Main thread, watching the playback thread. quilloSoundProgress: one of
 * QUILLO_SND_PROGRESS_*, and in *call (when given) what the thread is at
 * (QUILLO_SND_CALL_*). watchQuilloSoundProgress: the same, once a pass,
 * logging the start of a stall, the point where the watchdog is given up
 * and the return, once each.
 */
int quilloSoundProgress(const quillo_hwsnd_state* state, int32_t* call);
int watchQuilloSoundProgress(quillo_hwsnd_state* state);

/*
 * sound_ready as the control process sees it: -1 while no card is open or
 * the thread is stuck (a request is not taken then); 0 while a request is
 * pending (handed over, not taken yet) or a scream or speech plays; 1 when
 * the next request will be handed over.
 */
int quilloSoundReadiness(const quillo_hwsnd_state* state);

/* The sound side for the status line: "idle", "playing" (breathing too),
 * "waiting for its device", or where the thread is stuck. */
const char* describeQuilloSound(const quillo_hwsnd_state* state);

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
