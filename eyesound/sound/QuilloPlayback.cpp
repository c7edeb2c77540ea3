/*
 * QuilloPlayback.cpp - the playback thread and its request operations.
 */
#include "eyesound/sound/QuilloPlayback.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "eyesound/sound/QuilloSoundBuffer.h"
#include "eyesound/sound/QuilloSoundDevice.h"
#include "eyesound/sound/QuilloWaveFile.h"
#include "eyesound/sound/QuilloWaveRepository.h"
#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/log/CSLog.h"

/*
 * Guards the published wish, the request taken and the hand-over time
 * between the main thread, which publishes, and the playback thread, which
 * copies. Held only to copy: never across a card call, so the main thread
 * never waits on the card through it.
 */
static pthread_mutex_t quillo_hwsnd_wish_lock = PTHREAD_MUTEX_INITIALIZER;
/* Signalled with each wish published, so that the thread's wait between
 * two checks ends as soon as there is something new to do. */
static pthread_cond_t quillo_hwsnd_wish_cond = PTHREAD_COND_INITIALIZER;

void (*quillo_hwsnd_probe)(quillo_hwsnd_state* state, int point) = NULL;

static void probe(quillo_hwsnd_state* state, int point)
{
    if (quillo_hwsnd_probe != NULL) quillo_hwsnd_probe(state, point);
}

/* Spans are measured on the monotonic clock, so that a step of the wall
 * clock neither holds ready at 0 nor cuts the settle time short. */
static long long monotonicUs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static uint32_t monotonicMs(void)
{
    return (uint32_t)(monotonicUs() / 1000);
}

static bool isRespiratory(int32_t id)
{
    return quilloSoundClass(id) == 0;
}

static bool isGurgling(int32_t id)
{
    return isRespiratory(id) && (id & 0xFF) == 2;
}

/* ---- the wish (main thread) -------------------------------------------- */

void wantSoundRequest(quillo_hwsnd_state* state, int32_t id, const char* name)
{
    quillo_hwsnd_wish* w = &state->wanted;
    w->request++;
    w->sound_id = id;
    snprintf(w->sound_name, sizeof(w->sound_name), "%s", id != -1 && name ? name : "");
}

void wantSoundPaused(quillo_hwsnd_state* state, int paused)
{
    state->wanted.paused = paused ? 1 : 0;
}

void wantSoundVolume(quillo_hwsnd_state* state, float percent)
{
    state->wanted.volume = percent;
}

void publishSoundWish(quillo_hwsnd_state* state)
{
    pthread_mutex_lock(&quillo_hwsnd_wish_lock);
    bool handed = state->wanted.request != state->wish.request && state->wanted.sound_id != -1;
    if (handed) state->handed_ms = monotonicMs();
    state->wish = state->wanted;
    pthread_cond_broadcast(&quillo_hwsnd_wish_cond);
    pthread_mutex_unlock(&quillo_hwsnd_wish_lock);
    if (handed) probe(state, QUILLO_PROBE_HANDED_OVER);
}

void readSoundWish(const quillo_hwsnd_state* state, quillo_hwsnd_wish* out)
{
    pthread_mutex_lock(&quillo_hwsnd_wish_lock);
    *out = state->wish;
    pthread_mutex_unlock(&quillo_hwsnd_wish_lock);
}

/* A request for a sound published and not taken; *handed gets its time. */
static bool pendingRequest(const quillo_hwsnd_state* state, uint32_t* handed)
{
    pthread_mutex_lock(&quillo_hwsnd_wish_lock);
    bool pending = state->wish.request != state->taken_request && state->wish.sound_id != -1;
    if (handed != NULL) *handed = state->handed_ms;
    pthread_mutex_unlock(&quillo_hwsnd_wish_lock);
    return pending;
}

int isSoundRequestPending(const quillo_hwsnd_state* state)
{
    return state != NULL && pendingRequest(state, NULL) ? 1 : 0;
}

int pauseSoundWave(quillo_hwsnd_state* state, void* /*unused*/)
{
    if (state == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    wantSoundPaused(state, 1);
    publishSoundWish(state);
    return 0;
}

int resumeSoundWave(quillo_hwsnd_state* state, void* /*unused*/)
{
    if (state == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    wantSoundPaused(state, 0);
    publishSoundWish(state);
    return 0;
}

int stopSoundWave(quillo_hwsnd_state* state)
{
    if (state == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    wantSoundRequest(state, -1, "");
    publishSoundWish(state);
    return 0;
}

int prepareSoundWave(quillo_hwsnd_state* state, int id, const char* name)
{
    if (state == NULL || loadSndReady(state) != 1) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    wantSoundRequest(state, id, name);
    publishSoundWish(state);
    printf("Prepare to play %x %s %d\n", (unsigned)id, name ? name : "", 1);
    return 0;
}

void quitSoundPlayback(quillo_hwsnd_state* state)
{
    if (state == NULL) return;
    state->wanted.quit = 1;
    publishSoundWish(state);
}

/* ---- progress of the playback thread ------------------------------------ */

/* The thread announces each blocking device call, so that the main thread
 * can tell a call that does not come back from a slow one. */
static void beginDeviceCall(quillo_hwsnd_state* state, int32_t call)
{
    __atomic_store_n(&state->busy_since_ms, monotonicMs(), __ATOMIC_RELAXED);
    __atomic_store_n(&state->busy_call, call, __ATOMIC_RELEASE);
}

/* Milliseconds the call took. */
static uint32_t endDeviceCall(quillo_hwsnd_state* state)
{
    uint32_t took = monotonicMs() - loadSndBusySince(state);
    __atomic_store_n(&state->busy_call, QUILLO_SND_CALL_NONE, __ATOMIC_RELEASE);
    return took;
}

/* What the thread has been at for how long: a device call under way, or
 * else a request it has not taken. QUILLO_SND_CALL_NONE when neither. */
static int32_t pendingWork(const quillo_hwsnd_state* state, uint32_t* ageMs)
{
    uint32_t now = monotonicMs();
    int32_t call = loadSndBusyCall(state);
    if (call != QUILLO_SND_CALL_NONE) {
        *ageMs = now - loadSndBusySince(state);
        return call;
    }
    uint32_t handed = 0;
    if (pendingRequest(state, &handed)) {
        *ageMs = now - handed;
        return QUILLO_SND_CALL_TAKE;
    }
    *ageMs = 0;
    return QUILLO_SND_CALL_NONE;
}

int quilloSoundProgress(const quillo_hwsnd_state* state, int32_t* call)
{
    uint32_t age = 0;
    int32_t what = pendingWork(state, &age);
    if (call != NULL) *call = what;
    if (what == QUILLO_SND_CALL_NONE || age < QUILLO_PLAY_STALL_MS) return QUILLO_SND_PROGRESS_OK;
    return age < QUILLO_PLAY_WEDGED_MS ? QUILLO_SND_PROGRESS_STALLED : QUILLO_SND_PROGRESS_WEDGED;
}

static const char* stalledAt(int32_t call)
{
    switch (call) {
    case QUILLO_SND_CALL_WRITE:
        return "writing to its device";
    case QUILLO_SND_CALL_OPEN:
        return "opening its device";
    case QUILLO_SND_CALL_PREPARE:
        return "preparing its device";
    case QUILLO_SND_CALL_MIXER:
        return "setting the mixer of";
    default:
        return "taking a request";
    }
}

int watchQuilloSoundProgress(quillo_hwsnd_state* state)
{
    int32_t call = QUILLO_SND_CALL_NONE;
    int progress = quilloSoundProgress(state, &call);
    if (progress == QUILLO_SND_PROGRESS_OK) {
        if (state->stall_logged) LOG_INFO << "Sound playback thread is back from its stall";
        state->stall_logged = 0;
        return progress;
    }
    if (state->stall_logged == 0) {
        state->stall_logged = 1;
        LOG_ERROR << "Sound playback thread stuck " << stalledAt(call) << " " << state->devname << " for "
                  << QUILLO_PLAY_STALL_MS / 1000 << " s: sound counts as lost until it is back";
    }
    if (progress == QUILLO_SND_PROGRESS_WEDGED && state->stall_logged == 1) {
        state->stall_logged = 2;
        LOG_ERROR << "Sound playback thread still stuck after " << QUILLO_PLAY_WEDGED_MS / 1000
                  << " s: the service watchdog is no longer fed";
    }
    return progress;
}

int quilloSoundReadiness(const quillo_hwsnd_state* state)
{
    if (loadSndDeviceState(state) != QUILLO_SND_DEVICE_UP) return -1;
    if (quilloSoundProgress(state, NULL) != QUILLO_SND_PROGRESS_OK) return -1;
    if (pendingRequest(state, NULL)) return 0;
    return loadSndReady(state) == 1 ? 1 : 0;
}

const char* describeQuilloSound(const quillo_hwsnd_state* state)
{
    int32_t call = QUILLO_SND_CALL_NONE;
    if (quilloSoundProgress(state, &call) != QUILLO_SND_PROGRESS_OK) {
        switch (call) {
        case QUILLO_SND_CALL_WRITE:
            return "stuck writing to its device";
        case QUILLO_SND_CALL_OPEN:
            return "stuck opening its device";
        case QUILLO_SND_CALL_PREPARE:
            return "stuck preparing its device";
        case QUILLO_SND_CALL_MIXER:
            return "stuck setting its mixer";
        default:
            return "stuck, a request not taken";
        }
    }
    if (loadSndDeviceState(state) == QUILLO_SND_DEVICE_WAITING) return "waiting for its device";
    if (loadSndReady(state) == 0 || loadSndPlaying(state)) return "playing";
    return "idle";
}

/* ---- writing to the device (playback thread) --------------------------- */

/* The card is gone for this handle: only closing and reopening helps. The
 * thread closes it at its next cycle; until then nothing more is written. */
static void markDeviceLost(quillo_hwsnd_state* state, int err)
{
    if (state->device_lost) return;
    state->device_lost = 1;
    state->lost_error = err;
}

static bool isGoneError(long err)
{
    return err == -ENODEV || err == -EBADFD;
}

/* snd_pcm_prepare, counting the failures in a row: a card that refuses to
 * be prepared that often is treated as gone. */
static int prepareDevice(quillo_hwsnd_state* state)
{
    beginDeviceCall(state, QUILLO_SND_CALL_PREPARE);
    int rc = snd_pcm_prepare(state->pcm);
    /* A prepare that hung belongs to a wedged stream, as a write that hung
     * does: reopened even when it got through in the end. */
    if (endDeviceCall(state) >= QUILLO_PLAY_STALL_MS) markDeviceLost(state, -ETIMEDOUT);
    if (rc >= 0) {
        state->prepare_failures = 0;
        return rc;
    }
    state->prepare_failures++;
    if (isGoneError(rc) || state->prepare_failures >= QUILLO_PLAY_PREPARE_FAILURES) markDeviceLost(state, rc);
    return rc;
}

/* After a system suspend: resume while the card asks to be asked again,
 * then prepare when resuming failed (most cards cannot resume). A stream
 * that can be neither resumed nor prepared belongs to a card that is gone. */
static void recoverSuspended(quillo_hwsnd_state* state)
{
    int rc = snd_pcm_resume(state->pcm);
    for (int tries = 1; rc == -EAGAIN && tries < QUILLO_PLAY_RESUME_TRIES; ++tries) {
        tavoUSleep(QUILLO_PLAY_RESUME_WAIT_USEC);
        rc = snd_pcm_resume(state->pcm);
    }
    if (rc >= 0 && snd_pcm_state(state->pcm) != SND_PCM_STATE_SUSPENDED) return;
    if (prepareDevice(state) < 0) markDeviceLost(state, rc < 0 ? rc : -ESTRPIPE);
}

/* Reports a write result; an underrun leaves the device prepared, a
 * suspended stream is resumed or prepared, a card that went away is marked
 * lost. */
static void checkWrite(quillo_hwsnd_state* state, snd_pcm_sframes_t r, long frames,
                       const char* errorFormat)
{
    if (r == -EPIPE) {
        printf("%sunderrun occurred\n", TAVO_CONSOLE_ERROR);
        prepareDevice(state);
    } else if (r < 0) {
        flockfile(stdout);
        fputs(TAVO_CONSOLE_ERROR, stdout);
        printf(errorFormat, snd_strerror((int)r));
        funlockfile(stdout);
        if (r == -ESTRPIPE) recoverSuspended(state);
        /* EIO is what a card whose stream has wedged answers (after its
         * driver's own time-out): only reopening helps there too. */
        if (isGoneError(r) || r == -EIO) markDeviceLost(state, (int)r);
    } else if (r != frames) {
        printf("short write, write %d frames (%d)\n", (int)r, (int)frames);
    }
}

/* Playback thread, after each of its calls that may change the PCM's
 * state: what the main thread's pause and resume decide on. */
static void publishPcmState(quillo_hwsnd_state* state)
{
    storeSndPcmState(state, state->pcm ? snd_pcm_state(state->pcm) : SND_PCM_STATE_DISCONNECTED);
}

/* One blocking write. A write that takes far longer than a period can
 * belongs to a stream that has wedged: even when it gets through in the
 * end, the card is closed and opened again. */
static snd_pcm_sframes_t writeFrames(quillo_hwsnd_state* state, const void* frames, snd_pcm_uframes_t count)
{
    beginDeviceCall(state, QUILLO_SND_CALL_WRITE);
    snd_pcm_sframes_t r = snd_pcm_writei(state->pcm, frames, count);
    if (endDeviceCall(state) >= QUILLO_PLAY_STALL_MS) markDeviceLost(state, -ETIMEDOUT);
    publishPcmState(state);
    return r;
}

/* Playback thread: a copy of the wish as published now. */
static void currentWish(const quillo_hwsnd_state* state, quillo_hwsnd_wish* w)
{
    readSoundWish(state, w);
}

static bool sameFloat(float a, float b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

/*
 * The mixer follows the wish's volume: 60 % of it while a breathing sound
 * is the sound taken, all of it otherwise. Set when a sound starts (forced)
 * and whenever the wish's volume changed, also in the middle of a sound.
 * The call is announced like every other card call, so a mixer or switch
 * that does not answer is seen by the main thread as a stall; one that
 * answered only after the stall deadline has the card reopened.
 */
static void followVolume(quillo_hwsnd_state* state, const quillo_hwsnd_wish* w, bool forced)
{
    if (!forced && sameFloat(w->volume, state->followed_volume)) return;
    state->followed_volume = w->volume;
    float percent = w->volume;
    if (state->taken_id != -1 && isRespiratory(state->taken_id)) percent = (float)(percent * 0.6);
    if (state->mixer_elem == NULL) return;
    probe(state, QUILLO_PROBE_VOLUME);
    beginDeviceCall(state, QUILLO_SND_CALL_MIXER);
    setSoundVolume(state, percent);
    if (endDeviceCall(state) >= QUILLO_PLAY_STALL_MS) markDeviceLost(state, -ETIMEDOUT);
    state->mixer_percent = percent;
    state->mixer_known = 1;
}

/* Between two periods of any sound: a changed volume is followed. true
 * when the wish no longer holds the sound taken (a newer request, a pause,
 * the end of the thread): a breathing sound is then cut, a scream or
 * speech plays on. */
static bool followDuringSound(quillo_hwsnd_state* state)
{
    quillo_hwsnd_wish w;
    currentWish(state, &w);
    followVolume(state, &w, false);
    return w.request != state->taken_request || w.paused || w.quit;
}

static int playBufferedSound(quillo_hwsnd_state* state, int32_t id)
{
    int size = 0;
    const unsigned char* p =
        (const unsigned char*)getQuilloSoundWaveFromBuffer(&quillo_hwsnd_wavebuffer, id, &size);
    if (p == NULL || size <= 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    const bool interruptible = isRespiratory(id);
    const long slice = (long)state->period_frames * 4;
    long left = size;
    snd_pcm_sframes_t r = 0;
    while (left > 0) {
        if (followDuringSound(state) && interruptible) {
            snd_pcm_drop(state->pcm);
            prepareDevice(state);
            publishPcmState(state);
            return (int)r;
        }
        long n = left < slice ? left : slice;
        r = writeFrames(state, p, (snd_pcm_uframes_t)(n / 4));
        checkWrite(state, r, n / 4, "error from writei: %s\n");
        if (state->device_lost) return (int)r;
        p += n;
        left -= n;
    }
    return (int)r;
}

/* Header of a speech file; the sample bytes that follow, or -1. */
static int openSpeechFile(quillo_hwsnd_state* state, FILE* file)
{
    unsigned char header[QUILLO_WAVE_HEADER_SIZE];
    memset(header, 0, sizeof(header));
    int length = _readSoundWaveHeader(file, header);
    if (length == -1) {
        LOG_ERROR << "Error reading the wave header";
        return -1;
    }
    int n = _processSoundWaveHeader(state, header, length);
    if (n <= 0) {
        LOG_ERROR << "Error processing the wave header";
        return -1;
    }
    return n;
}

/* Streams one period of mono samples at a time; a file always plays to its
 * end, whatever command stands. */
static int streamSpeechFile(quillo_hwsnd_state* state, FILE* file, long n)
{
    long run = (long)state->period_frames * 2;
    const int stereoSize = (int)(state->period_frames * 4);
    long done = 0;
    int r = 0;
    while (!feof(file)) {
        followDuringSound(state);
        if (run > n - done) run = n - done;
        size_t k = fread(state->mono_buffer, 1, (size_t)run, file);
        if (k == 0) break;
        done += (long)k;
        if (_monoToStereo(state->mono_buffer, (int)k, state->stereo_buffer, stereoSize) == -1) {
            r = -1;
            continue;
        }
        snd_pcm_sframes_t w = writeFrames(state, state->stereo_buffer, (snd_pcm_uframes_t)(k / 2));
        checkWrite(state, w, (long)(k / 2), "error from write: %s\n");
        r = (int)w;
        if (state->device_lost) break;
    }
    return r;
}

static int playSpeechFile(quillo_hwsnd_state* state)
{
    if (state->mono_buffer == NULL || state->stereo_buffer == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    FILE* file = openQuilloWaveFile(state->taken_name);
    if (file == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int n = openSpeechFile(state, file);
    int r = n > 0 ? streamSpeechFile(state, file, n) : -1;
    fclose(file);
    return r;
}

int _playSoundWave(quillo_hwsnd_state* state)
{
    if (state == NULL || state->pcm == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (quilloSoundClass(state->taken_id) <= 1) return playBufferedSound(state, state->taken_id);
    return playSpeechFile(state);
}

/* ---- the thread -------------------------------------------------------- */

typedef struct quillo_play_context {
    quillo_hwsnd_state* state;
    quillo_hwsnd_wish wish;      /* the wish this check works from */
    bool breathing;              /* the breathing sound taken is still to be played (or repeated) */
    long long take_us;           /* monotonic time of the last scream or speech taken */
    long long attempt_us;        /* monotonic time of the last reopen attempt */
    snd_pcm_uframes_t buffer_frames; /* period the sample buffers hold */
    bool was_up;                 /* the device has been up once in this run */
} quillo_play_context;

static bool settled(const quillo_play_context* c)
{
    return monotonicUs() - c->take_us >= QUILLO_PLAY_SETTLE_USEC;
}

/* ---- the device: lost, waited for, back -------------------------------- */

/* Buffers for the granted period, as at start-up; replaced when a card
 * comes back with another period. */
static int fitSampleBuffers(quillo_play_context* c)
{
    quillo_hwsnd_state* s = c->state;
    if (c->buffer_frames == s->period_frames && s->mono_buffer && s->stereo_buffer) return 0;
    snd_pcm_uframes_t frames = s->period_frames ? s->period_frames : 1;
    unsigned char* mono = (unsigned char*)calloc(frames, 2);
    unsigned char* stereo = (unsigned char*)calloc(frames, 4);
    if (mono == NULL || stereo == NULL) {
        free(mono);
        free(stereo);
        return -1;
    }
    free(s->mono_buffer);
    free(s->stereo_buffer);
    s->mono_buffer = mono;
    s->stereo_buffer = stereo;
    c->buffer_frames = s->period_frames;
    return 0;
}

/* An idle stream learns of a removed card only from its state. */
static void noticeDisconnected(quillo_hwsnd_state* s)
{
    if (s->pcm != NULL && !s->device_lost && snd_pcm_state(s->pcm) == SND_PCM_STATE_DISCONNECTED)
        markDeviceLost(s, -ENODEV);
}

/* Closes PCM and mixer of a card marked lost; from now on requests are
 * not taken (sound_ready -1) until it is back. One record per loss. */
static void dropLostDevice(quillo_play_context* c)
{
    quillo_hwsnd_state* s = c->state;
    if (!s->device_lost) return;
    int err = s->lost_error;
    closeSoundDevice(s);
    s->device_lost = 0;
    s->prepare_failures = 0;
    s->mixer_elements_listed = 0;
    c->attempt_us = monotonicUs();
    storeSndDeviceState(s, QUILLO_SND_DEVICE_WAITING);
    LOG_ERROR << "Sound device " << s->devname << " lost (" << snd_strerror(err)
              << "): no sound until it is back, trying every second";
}

/* About once a second while waiting: the start-up steps again, quietly. */
static void retryDevice(quillo_play_context* c)
{
    quillo_hwsnd_state* s = c->state;
    if (loadSndDeviceState(s) != QUILLO_SND_DEVICE_WAITING || s->pcm != NULL) return;
    long long now = monotonicUs();
    if (now - c->attempt_us < QUILLO_PLAY_REOPEN_USEC) return;
    c->attempt_us = now;
    /* An open may block (a device held by another program, a driver that
     * hangs); the main thread watches how long. */
    beginDeviceCall(s, QUILLO_SND_CALL_OPEN);
    int rc = reopenSoundDevice(s, !s->mixer_elements_listed);
    endDeviceCall(s);
    if (rc == -2) s->mixer_elements_listed = 1;
    if (rc != 0) return;
    if (fitSampleBuffers(c) < 0) {
        closeSoundDevice(s);
        return;
    }
    /* The volume is set before the card is shown as up: whoever sees it up
     * (the status line, a request) finds it at the block's volume. A mixer
     * call that hangs marks the card lost, and the next check drops it. */
    quillo_hwsnd_wish w;
    currentWish(s, &w);
    followVolume(s, &w, true);
    storeSndDeviceState(s, QUILLO_SND_DEVICE_UP);
    LOG_INFO << "Sound device " << s->devname << (c->was_up ? " is back" : " is up") << " (mixer "
             << quillo_hwsnd_default_mixername << ", " << (unsigned long)s->period_frames << " frames a period)";
    c->was_up = true;
}

static void maintainDevice(quillo_play_context* c)
{
    noticeDisconnected(c->state);
    dropLostDevice(c);
    retryDevice(c);
    publishPcmState(c->state);
}

/* The wait between two checks: the poll time, or less when a wish other
 * than the one this check worked from is published. */
static void waitForWish(quillo_play_context* c)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += (long)QUILLO_PLAY_POLL_USEC * 1000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_mutex_lock(&quillo_hwsnd_wish_lock);
    while (memcmp(&c->state->wish, &c->wish, sizeof(c->wish)) == 0) {
        if (pthread_cond_clockwait(&quillo_hwsnd_wish_cond, &quillo_hwsnd_wish_lock, CLOCK_MONOTONIC, &until) != 0)
            break;
    }
    pthread_mutex_unlock(&quillo_hwsnd_wish_lock);
}

/* ---- the steps --------------------------------------------------------- */

/* A stream that ran dry (or was suspended) prepared again; the state it
 * was found in. */
static snd_pcm_state_t prepareIfDry(quillo_hwsnd_state* s)
{
    snd_pcm_state_t st = snd_pcm_state(s->pcm);
    if (st == SND_PCM_STATE_XRUN || st == SND_PCM_STATE_SETUP) {
        prepareDevice(s);
        publishPcmState(s);
    } else if (st == SND_PCM_STATE_SUSPENDED) {
        recoverSuspended(s);
        publishPcmState(s);
    }
    return st;
}

/* A stream that has run dry is prepared again at once, after breathing as
 * after a scream, so that the next sound's first period is not lost to the
 * underrun. ready returns once the device has run dry, been prepared, and
 * the settle time since the take has passed; without a device, once the
 * settle time has passed. */
static void idleCheck(quillo_play_context* c)
{
    quillo_hwsnd_state* s = c->state;
    if (s->pcm == NULL) {
        if (loadSndReady(s) == 0 && settled(c)) storeSndReady(s, 1);
        return;
    }
    if (prepareIfDry(s) == SND_PCM_STATE_PREPARED && loadSndReady(s) == 0 && settled(c)) storeSndReady(s, 1);
}

/* One play of the sound taken, with its start and done lines. */
static void playTaken(quillo_play_context* c, bool asRespiratory)
{
    quillo_hwsnd_state* s = c->state;
    followVolume(s, &c->wish, true);
    if (s->pcm != NULL) prepareIfDry(s);
    storeSndPlaying(s, 1);
    printf("Play Sound %s\n", s->taken_name);
    _playSoundWave(s);
    probe(s, QUILLO_PROBE_PLAYED);
    /* Only gurgling stays to be played again; a sound cut by a pause or a
     * newer request is not played again either way. */
    c->breathing = asRespiratory && isGurgling(s->taken_id);
    quillo_hwsnd_wish w;
    currentWish(s, &w);
    bool held = w.request == s->taken_request && !w.paused;
    printf("HEY! Done Play  %d Sound %x ready %d\n\n", asRespiratory && held ? 1 : 0, (unsigned)s->taken_id,
           (int)loadSndReady(s));
    if (!c->breathing) storeSndPlaying(s, 0);
    dropLostDevice(c);
}

/* Breathing that stops between two plays (sound off, a stopped scenario, a
 * new request) still has up to a buffer of it queued in the card, which
 * would sound on for that long: it is dropped, as a cut in mid-play is. */
static void cutBreathing(quillo_hwsnd_state* s)
{
    if (!loadSndPlaying(s) || s->pcm == NULL || s->device_lost) return;
    snd_pcm_drop(s->pcm);
    prepareDevice(s);
    publishPcmState(s);
}

/*
 * A new request in the wish: whatever breathing sound was taken before is
 * over (its play was cut already). A request for nothing ends there. A
 * sound that the wish holds paused when it is taken is not played, with
 * the exception of gurgling, which starts once sound is resumed: it
 * stands for a state of the patient, a one-off sound for a moment.
 */
static void takeRequest(quillo_play_context* c)
{
    quillo_hwsnd_state* s = c->state;
    const quillo_hwsnd_wish* w = &c->wish;
    /* A scream or speech that will play is busy before its request stops
     * counting as pending: in between, a pass would report ready, and the
     * control process's next request would be dropped as busy. */
    const bool oneOff = w->sound_id != -1 && !isRespiratory(w->sound_id) && !w->paused;
    if (oneOff) storeSndReady(s, 0);
    pthread_mutex_lock(&quillo_hwsnd_wish_lock);
    s->taken_request = w->request;
    pthread_mutex_unlock(&quillo_hwsnd_wish_lock);
    s->taken_id = w->sound_id;
    memcpy(s->taken_name, w->sound_name, sizeof(s->taken_name));
    s->taken_name[sizeof(s->taken_name) - 1] = '\0';
    if (c->breathing) cutBreathing(s);
    c->breathing = false;
    storeSndPlaying(s, 0);
    probe(s, QUILLO_PROBE_TAKEN);
    if (w->sound_id == -1) return;
    if (w->paused && !isGurgling(w->sound_id)) {
        printf("Sound ID %x not played: sound is off\n", (unsigned)w->sound_id);
        return;
    }
    if (isRespiratory(w->sound_id)) {
        c->breathing = true;
        return;
    }
    c->take_us = monotonicUs();
    /* The card went away between the hand-over and the take: nothing is
     * played, nor said to be; sound_ready shows -1 meanwhile. */
    if (loadSndDeviceState(s) == QUILLO_SND_DEVICE_WAITING) return;
    playTaken(c, false);
}

/* Breathing plays while the wish is not paused and a card is there; the
 * repeat of gurgling waits for the card rather than failing every cycle. */
static void followBreathing(quillo_play_context* c)
{
    quillo_hwsnd_state* s = c->state;
    bool canPlay = c->breathing && !c->wish.paused && s->pcm != NULL &&
                   loadSndDeviceState(s) != QUILLO_SND_DEVICE_WAITING;
    if (!canPlay) {
        cutBreathing(s);
        storeSndPlaying(s, 0);
        return;
    }
    if (loadSndPlaying(s)) probe(s, QUILLO_PROBE_REPEAT);
    playTaken(c, true);
}

void* playMonoSoundWave(void* arg)
{
    quillo_play_context c;
    memset(&c, 0, sizeof(c));
    c.state = (quillo_hwsnd_state*)arg;
    if (c.state == NULL) return NULL;
    quillo_hwsnd_state* s = c.state;
    currentWish(s, &c.wish);
    if (c.wish.quit) return NULL;
    s->taken_id = -1;
    c.take_us = monotonicUs();
    c.attempt_us = monotonicUs();
    if (s->mono_buffer && s->stereo_buffer) c.buffer_frames = s->period_frames;
    c.was_up = s->pcm != NULL;
    publishPcmState(s);
    for (;;) {
        currentWish(s, &c.wish);
        if (c.wish.quit) break;
        if (c.wish.request != s->taken_request) takeRequest(&c);
        followVolume(s, &c.wish, false);
        followBreathing(&c);
        idleCheck(&c);
        waitForWish(&c);
        maintainDevice(&c);
    }
    storeSndPlaying(s, 0);
    return NULL;
}

/* ---- start-up (main thread) -------------------------------------------- */

/* Both buffers or neither. */
static int allocateSampleBuffers(quillo_hwsnd_state* snd)
{
    snd->mono_buffer = (unsigned char*)calloc(snd->period_frames ? snd->period_frames : 1, 2);
    if (snd->mono_buffer == NULL) return -1;
    snd->stereo_buffer = (unsigned char*)calloc(snd->period_frames ? snd->period_frames : 1, 4);
    if (snd->stereo_buffer != NULL) return 0;
    free(snd->mono_buffer);
    snd->mono_buffer = NULL;
    return -1;
}

int startQuilloSoundOutput(quillo_hwsnd_state* snd)
{
    if (snd == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    unMuteQuilloAudio(-1);
    processQuilloSoundWaveRepository();
    int opened = openSoundDevice(snd);
    int configured = setSoundDeviceParameters(snd, snd->hwparams);
    /* A card that is not there yet (a late driver, a USB card plugged in
     * later) is waited for by the playback thread, not given up on. */
    bool waiting = (opened | configured) == -1;
    int allocated = 0;
    if (waiting) {
        closeSoundDevice(snd);
        LOG_WARNING << "Sound device " << snd->devname << " or its mixer " << quillo_hwsnd_default_mixername
                    << " (" << quillo_hwsnd_default_mixer_elementname
                    << ") is not ready: no sound until it is, trying every second";
    } else {
        allocated = allocateSampleBuffers(snd);
    }
    storeSndDeviceState(snd, waiting ? QUILLO_SND_DEVICE_WAITING : QUILLO_SND_DEVICE_UP);
    publishPcmState(snd);
    /* Nothing wanted yet: no request, sound not paused; the mixer is left
     * as it is until a volume is asked for (followed_volume is the volume
     * the thread counts as followed, set before it starts so that a
     * volume published at once is not taken for the one followed). */
    snd->wanted.sound_id = -1;
    snd->followed_volume = snd->wanted.volume;
    publishSoundWish(snd);
    storeSndReady(snd, 1);
    int started = createTAVOThread(&snd->play_thread, playMonoSoundWave, snd);
    if (started != 0 || allocated == -1) {
        storeSndDeviceState(snd, QUILLO_SND_DEVICE_OFF);
        return -1;
    }
    return 0;
}
