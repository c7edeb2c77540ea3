/*
 * QuilloSoundState.h - the sound state record shared by the main thread and
 * the playback thread.
 *
 * The driver zero-fills the record (hwctrl.snd) at start-up. The device
 * members are filled by openSoundDevice/setSoundDeviceParameters, the
 * request members by the four request operations (main thread) and the
 * playback thread.
 *
 * Hand-over between the threads: request_pending, command, ready, sound_id
 * and volume are single words accessed only through the atomic helpers
 * below. The main thread writes sound_name and sound_id before it stores
 * request_pending = 1 with release ordering; the thread loads
 * request_pending with acquire ordering before it reads them. The name and
 * ID are copied into taken_name/taken_id at the take, under the request
 * lock, so the thread never reads a name the main thread is rewriting for
 * the next request (which it may do while a respiratory sound plays, since
 * ready stays 1 then).
 */
#ifndef EYESOUND_SOUND_QUILLOSOUNDSTATE_H
#define EYESOUND_SOUND_QUILLOSOUNDSTATE_H

#include <alsa/asoundlib.h>
#include <stdint.h>

/* Commands handed to the playback thread. */
#define QUILLO_SND_CMD_NONE 0
#define QUILLO_SND_CMD_PAUSE 1
#define QUILLO_SND_CMD_RESUME 2
#define QUILLO_SND_CMD_STOP 3
#define QUILLO_SND_CMD_QUIT 4

/* Where the sound output stands, for status reports (device_state). */
#define QUILLO_SND_DEVICE_OFF 0     /* sound not asked for, or its start-up failed */
#define QUILLO_SND_DEVICE_UP 1      /* PCM device and mixer open */
#define QUILLO_SND_DEVICE_WAITING 2 /* no device: the playback thread retries */

/* The blocking device call the playback thread is in (busy_call). */
#define QUILLO_SND_CALL_NONE 0
#define QUILLO_SND_CALL_WRITE 1
#define QUILLO_SND_CALL_OPEN 2
#define QUILLO_SND_CALL_PREPARE 3
/* Not a device call: a request handed over and not taken yet. */
#define QUILLO_SND_CALL_TAKE 4

typedef struct quillo_hwsnd_state {
    char devname[256];
    snd_pcm_t* pcm;
    snd_pcm_hw_params_t* hwparams;
    snd_pcm_uframes_t period_frames;
    char mixername[256];
    snd_mixer_t* mixer;
    snd_mixer_selem_id_t* mixer_elem_id;
    snd_mixer_elem_t* mixer_elem;
    char sound_name[512];
    int32_t sound_id;
    float volume;
    uint8_t request_pending;
    int32_t command;
    int8_t ready;
    unsigned long play_thread;
    unsigned char* mono_buffer;
    unsigned char* stereo_buffer;
    /* The request as the playback thread took it: written only by that
     * thread, under the request lock, and read by it while playing. */
    char taken_name[512];
    int32_t taken_id;
    /* One of QUILLO_SND_DEVICE_*: written by whichever thread opens or
     * loses the device, read by the main thread for its status line. */
    int32_t device_state;
    /* The playback thread's own bookkeeping of a card that may go away:
     * set when a call showed the card gone (the thread closes it at its
     * next cycle), the error that showed it, snd_pcm_prepare failures in
     * a row, and whether the mixer elements were named since the card was
     * last up (so a retry names them once, not every second). */
    uint8_t device_lost;
    int32_t lost_error;
    int32_t prepare_failures;
    uint8_t mixer_elements_listed;
    /* Progress of the playback thread, watched by the main thread: the
     * device call under way (QUILLO_SND_CALL_*) and when it began, and
     * whether a sound is playing (1 also between the rounds of a
     * repeating one). Written by the playback thread only. Times are the
     * monotonic clock in milliseconds, kept to 32 bits so that every
     * build reads them whole; only differences of them are used. */
    int32_t busy_call;
    uint32_t busy_since_ms;
    int32_t playing;
    /* The PCM's state as the playback thread last saw it (an
     * snd_pcm_state_t; DISCONNECTED while none is open). The main thread
     * reads this instead of asking the PCM: the PCM's own lock is held
     * through a write, and a write that does not return would hold the
     * main thread's pass with it. */
    int32_t pcm_state;
    /* When the pending request was handed over, and whether the stall
     * under way was logged: main thread only. */
    uint32_t handed_ms;
    uint8_t stall_logged;
    /* Whether the mixer element's playback switch was reported found off
     * since the mixer was last opened: under the mixer lock. */
    uint8_t switch_reported;
} quillo_hwsnd_state;

/*
 * Atomic access to the words the two threads share. Plain members keep
 * the record a zero-fillable C record; every cross-thread access goes
 * through these.
 */
static inline int8_t loadSndReady(const quillo_hwsnd_state* s)
{
    return __atomic_load_n(&s->ready, __ATOMIC_ACQUIRE);
}
static inline void storeSndReady(quillo_hwsnd_state* s, int8_t v)
{
    __atomic_store_n(&s->ready, v, __ATOMIC_RELEASE);
}
static inline int32_t loadSndCommand(const quillo_hwsnd_state* s)
{
    return __atomic_load_n(&s->command, __ATOMIC_ACQUIRE);
}
static inline void storeSndCommand(quillo_hwsnd_state* s, int32_t v)
{
    __atomic_store_n(&s->command, v, __ATOMIC_RELEASE);
}
static inline uint8_t loadSndRequestPending(const quillo_hwsnd_state* s)
{
    return __atomic_load_n(&s->request_pending, __ATOMIC_ACQUIRE);
}
static inline void storeSndRequestPending(quillo_hwsnd_state* s, uint8_t v)
{
    __atomic_store_n(&s->request_pending, v, __ATOMIC_RELEASE);
}
static inline int32_t loadSndSoundId(const quillo_hwsnd_state* s)
{
    return __atomic_load_n(&s->sound_id, __ATOMIC_RELAXED);
}
static inline void storeSndSoundId(quillo_hwsnd_state* s, int32_t v)
{
    __atomic_store_n(&s->sound_id, v, __ATOMIC_RELAXED);
}
static inline float loadSndVolume(const quillo_hwsnd_state* s)
{
    float v;
    __atomic_load(&s->volume, &v, __ATOMIC_RELAXED);
    return v;
}
static inline void storeSndVolume(quillo_hwsnd_state* s, float v)
{
    __atomic_store(&s->volume, &v, __ATOMIC_RELAXED);
}
static inline int32_t loadSndBusyCall(const quillo_hwsnd_state* s)
{
    return __atomic_load_n(&s->busy_call, __ATOMIC_ACQUIRE);
}
static inline uint32_t loadSndBusySince(const quillo_hwsnd_state* s)
{
    return __atomic_load_n(&s->busy_since_ms, __ATOMIC_RELAXED);
}
static inline int32_t loadSndPlaying(const quillo_hwsnd_state* s)
{
    return __atomic_load_n(&s->playing, __ATOMIC_RELAXED);
}
static inline void storeSndPlaying(quillo_hwsnd_state* s, int32_t v)
{
    __atomic_store_n(&s->playing, v, __ATOMIC_RELAXED);
}
static inline int32_t loadSndPcmState(const quillo_hwsnd_state* s)
{
    return __atomic_load_n(&s->pcm_state, __ATOMIC_RELAXED);
}
static inline void storeSndPcmState(quillo_hwsnd_state* s, int32_t v)
{
    __atomic_store_n(&s->pcm_state, v, __ATOMIC_RELAXED);
}
static inline int32_t loadSndDeviceState(const quillo_hwsnd_state* s)
{
    return __atomic_load_n(&s->device_state, __ATOMIC_ACQUIRE);
}
static inline void storeSndDeviceState(quillo_hwsnd_state* s, int32_t v)
{
    __atomic_store_n(&s->device_state, v, __ATOMIC_RELEASE);
}

#endif
