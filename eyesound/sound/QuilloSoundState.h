/*
 * QuilloSoundState.h - the sound state record shared by the main thread and
 * the playback thread.
 *
 * The driver zero-fills the record (hwctrl.snd) at start-up. The device
 * members are filled by openSoundDevice/setSoundDeviceParameters and, once
 * the thread runs, by the playback thread alone: it is the only thread that
 * calls into the card (PCM, mixer and controls).
 *
 * Hand-over between the threads: the main thread says what it wants as one
 * whole record, the wish (which sound, whether sound is paused, the volume,
 * a request counter). It edits its own copy (wanted) during a pass and
 * publishes the whole of it at once (wish, under the wish lock, which is
 * never held across a card call); the playback thread copies the whole wish
 * at each check and brings the card to it. A later wish replaces an
 * earlier one as a whole, so no store of a pass can undo another: a new
 * sound is a new value of the counter, and pause and resume only set the
 * paused flag, which nothing else resets.
 */
#ifndef EYESOUND_SOUND_QUILLOSOUNDSTATE_H
#define EYESOUND_SOUND_QUILLOSOUNDSTATE_H

#include <alsa/asoundlib.h>
#include <stdint.h>

/* Holds a sound name with its NUL. */
#define QUILLO_SND_NAME_SIZE 512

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
/* The mixer's volume, or the element's switch read or set on the card. */
#define QUILLO_SND_CALL_MIXER 5

/*
 * What the main thread wants the sound output to do. request counts the
 * requests: each new value is a new sound to play (sound_id, sound_name), or
 * nothing when sound_id is -1, and cuts whatever breathing sound plays. A
 * scream or speech already started plays to its end. While paused is 1
 * nothing new starts and a breathing sound is cut (gurgling starts again
 * from its beginning when paused goes back to 0). volume is the percentage
 * the block asks for (breathing plays at 60 % of it). quit ends the thread.
 */
typedef struct quillo_hwsnd_wish {
    uint32_t request;
    int32_t sound_id;
    char sound_name[QUILLO_SND_NAME_SIZE];
    uint8_t paused;
    uint8_t quit;
    float volume;
} quillo_hwsnd_wish;

typedef struct quillo_hwsnd_state {
    char devname[256];
    snd_pcm_t* pcm;
    snd_pcm_hw_params_t* hwparams;
    snd_pcm_uframes_t period_frames;
    char mixername[256];
    snd_mixer_t* mixer;
    snd_mixer_selem_id_t* mixer_elem_id;
    snd_mixer_elem_t* mixer_elem;
    /* The main thread's wish as it builds it during a pass (main thread
     * only), and as last published (under the wish lock). */
    quillo_hwsnd_wish wanted;
    quillo_hwsnd_wish wish;
    /* The request the playback thread has taken (under the wish lock):
     * a request is pending while wish.request differs from it. */
    uint32_t taken_request;
    int8_t ready;
    unsigned long play_thread;
    unsigned char* mono_buffer;
    unsigned char* stereo_buffer;
    /* The sound the playback thread took last (-1: none): that thread
     * only. */
    char taken_name[QUILLO_SND_NAME_SIZE];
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
    /* When the pending request was handed over (under the wish lock),
     * and whether the stall under way was logged (main thread only). */
    uint32_t handed_ms;
    uint8_t stall_logged;
    /* Whether the mixer element's playback switch was reported found off
     * since the mixer was last opened: under the mixer lock. */
    uint8_t switch_reported;
    /* Playback thread only: the wish's volume it last followed, and the
     * percentage it last gave the mixer (mixer_known 0 before the first). */
    float followed_volume;
    float mixer_percent;
    uint8_t mixer_known;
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
