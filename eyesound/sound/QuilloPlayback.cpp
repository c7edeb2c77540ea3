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
 * Guards sound_name (and the ID that goes with it) between the main
 * thread, which fills them for the next request, and the playback thread,
 * which copies them when it takes the request. The main thread may refill
 * them while a respiratory sound plays, since ready stays 1 then.
 */
static pthread_mutex_t quillo_hwsnd_request_lock = PTHREAD_MUTEX_INITIALIZER;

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

/* ---- request operations (main thread) ---------------------------------- */

static bool requestAllowed(const quillo_hwsnd_state* state)
{
    if (state != NULL && loadSndReady(state) == 1) return true;
    TAVO_TRACE_INVALID_ARG();
    return false;
}

/* The state the playback thread published: asking the PCM itself would
 * wait for its lock, which a write holds (for ever when it does not come
 * back). */
static snd_pcm_state_t pcmState(quillo_hwsnd_state* state)
{
    return (snd_pcm_state_t)loadSndPcmState(state);
}

int pauseSoundWave(quillo_hwsnd_state* state, void* /*unused*/)
{
    if (!requestAllowed(state)) return -1;
    if (pcmState(state) != SND_PCM_STATE_PREPARED) storeSndCommand(state, QUILLO_SND_CMD_PAUSE);
    return 0;
}

int resumeSoundWave(quillo_hwsnd_state* state, void* /*unused*/)
{
    if (!requestAllowed(state)) return -1;
    if (pcmState(state) != SND_PCM_STATE_RUNNING) storeSndCommand(state, QUILLO_SND_CMD_RESUME);
    return 0;
}

int stopSoundWave(quillo_hwsnd_state* state)
{
    if (!requestAllowed(state)) return -1;
    storeSndCommand(state, QUILLO_SND_CMD_STOP);
    return 0;
}

int prepareSoundWave(quillo_hwsnd_state* state, int id, const char* name)
{
    if (!requestAllowed(state)) return -1;
    storeSndCommand(state, QUILLO_SND_CMD_STOP);
    pthread_mutex_lock(&quillo_hwsnd_request_lock);
    snprintf(state->sound_name, sizeof(state->sound_name), "%s", name ? name : "");
    if (id != -1) storeSndSoundId(state, id);
    state->handed_ms = monotonicMs();
    /* Raised last: the name and the ID are in place when the thread sees it. */
    storeSndRequestPending(state, 1);
    pthread_mutex_unlock(&quillo_hwsnd_request_lock);
    probe(state, QUILLO_PROBE_HANDED_OVER);
    printf("Prepare to play %x %s %d\n", (unsigned)id, name ? name : "", 1);
    return 0;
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
    if (loadSndRequestPending(state) == 1) {
        *ageMs = now - state->handed_ms;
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
    if (loadSndRequestPending(state) == 1) return 0;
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
    endDeviceCall(state);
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

/* A respiratory sound ends early on anything but none or resume. */
static bool cutRequested(const quillo_hwsnd_state* state)
{
    int32_t c = loadSndCommand(state);
    return c != QUILLO_SND_CMD_NONE && c != QUILLO_SND_CMD_RESUME;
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
        if (interruptible && cutRequested(state)) {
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
    int32_t last_id;
    bool respiratory;
    long long take_us;           /* monotonic time of the last scream or speech taken */
    long long attempt_us;        /* monotonic time of the last reopen attempt */
    snd_pcm_uframes_t buffer_frames; /* period the sample buffers hold */
    bool was_up;                 /* the device has been up once in this run */
} quillo_play_context;

enum quillo_play_step { STEP_TOP, STEP_CHECK, STEP_IDLE, STEP_SLEEP, STEP_TAKE, STEP_REPEAT, STEP_PLAY, STEP_END };

/* Copies the request the main thread left, under the request lock, and
 * clears request_pending. The ID copied is returned. */
static int32_t takeRequest(quillo_hwsnd_state* state)
{
    pthread_mutex_lock(&quillo_hwsnd_request_lock);
    loadSndRequestPending(state); /* acquire: pairs with the release in prepare */
    int32_t id = loadSndSoundId(state);
    memcpy(state->taken_name, state->sound_name, sizeof(state->taken_name));
    state->taken_name[sizeof(state->taken_name) - 1] = '\0';
    state->taken_id = id;
    storeSndRequestPending(state, 0);
    pthread_mutex_unlock(&quillo_hwsnd_request_lock);
    return id;
}

/* A scream or speech makes the thread busy until it has played out. */
static void markBusyUnlessRespiratory(quillo_play_context* c, int32_t id)
{
    if (isRespiratory(id)) return;
    storeSndReady(c->state, 0);
    c->take_us = monotonicUs();
}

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
    applyKeptSoundVolume(s, 0);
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

/* ---- the steps --------------------------------------------------------- */

static quillo_play_step checkStep(const quillo_play_context* c)
{
    if (isGurgling(c->last_id) && c->respiratory) {
        /* Without a card the repeat waits, so that it starts again once the
         * card is back rather than failing every cycle. */
        if (loadSndCommand(c->state) != QUILLO_SND_CMD_PAUSE && c->state->pcm != NULL) return STEP_REPEAT;
    }
    /* Nothing sounds until the next play step. */
    storeSndPlaying(c->state, 0);
    return c->respiratory ? STEP_SLEEP : STEP_IDLE;
}

/* ready returns once the device has run dry, been prepared, and the
 * settle time since the take has passed; without a device, once the
 * settle time has passed. */
static void idleCheck(quillo_play_context* c)
{
    quillo_hwsnd_state* s = c->state;
    if (loadSndReady(s) != 0) return;
    if (s->pcm == NULL) {
        if (settled(c)) storeSndReady(s, 1);
        return;
    }
    snd_pcm_state_t st = snd_pcm_state(s->pcm);
    if (st == SND_PCM_STATE_XRUN || st == SND_PCM_STATE_SETUP) {
        prepareDevice(s);
        publishPcmState(s);
    } else if (st == SND_PCM_STATE_SUSPENDED) {
        recoverSuspended(s);
        publishPcmState(s);
    } else if (st == SND_PCM_STATE_PREPARED && settled(c)) {
        storeSndReady(s, 1);
    }
}

/* In respiratory mode a standing command is carried out on every cycle. */
static void actOnCommand(quillo_play_context* c)
{
    quillo_hwsnd_state* s = c->state;
    int32_t cmd = loadSndCommand(s);
    if (cmd < QUILLO_SND_CMD_PAUSE || cmd > QUILLO_SND_CMD_STOP) return;
    if (s->pcm != NULL) {
        snd_pcm_drop(s->pcm);
        prepareDevice(s);
        if (cmd == QUILLO_SND_CMD_PAUSE) snd_pcm_pause(s->pcm, 1);
        if (cmd == QUILLO_SND_CMD_RESUME) snd_pcm_pause(s->pcm, 0);
        publishPcmState(s);
    }
    if (cmd == QUILLO_SND_CMD_STOP) {
        storeSndReady(s, 1);
        c->respiratory = false;
    }
}

static quillo_play_step sleepStep(quillo_play_context* c)
{
    tavoUSleep(QUILLO_PLAY_POLL_USEC);
    if (loadSndCommand(c->state) == QUILLO_SND_CMD_QUIT) return STEP_END;
    maintainDevice(c);
    if (c->respiratory) {
        actOnCommand(c);
        return STEP_TOP;
    }
    return loadSndRequestPending(c->state) == 1 ? STEP_TAKE : STEP_CHECK;
}

static void playStep(quillo_play_context* c, bool asRespiratory)
{
    quillo_hwsnd_state* s = c->state;
    storeSndCommand(s, QUILLO_SND_CMD_NONE);
    if (loadSndDeviceState(s) == QUILLO_SND_DEVICE_WAITING) {
        /* The card went away between the hand-over and the take: nothing
         * is played, nor said to be; sound_ready shows -1 meanwhile. */
        c->respiratory = asRespiratory;
        return;
    }
    /* Read and applied under the mixer lock, so that a volume the
     * selection sets meanwhile is not undone with the one before it. */
    applyKeptSoundVolume(s, asRespiratory ? 1 : 0);
    storeSndPlaying(s, 1);
    printf("Play Sound %s\n", s->taken_name);
    _playSoundWave(s);
    c->respiratory = asRespiratory && loadSndCommand(s) != QUILLO_SND_CMD_STOP;
    printf("HEY! Done Play  %d Sound %x ready %d\n\n", c->respiratory ? 1 : 0, (unsigned)c->last_id,
           (int)loadSndReady(s));
    dropLostDevice(c);
}

void* playMonoSoundWave(void* arg)
{
    quillo_play_context c;
    memset(&c, 0, sizeof(c));
    c.state = (quillo_hwsnd_state*)arg;
    if (c.state == NULL || loadSndCommand(c.state) == QUILLO_SND_CMD_QUIT) return NULL;
    c.last_id = -1;
    c.respiratory = false;
    c.take_us = monotonicUs();
    c.attempt_us = monotonicUs();
    if (c.state->mono_buffer && c.state->stereo_buffer) c.buffer_frames = c.state->period_frames;
    c.was_up = c.state->pcm != NULL;
    publishPcmState(c.state);
    bool playAsRespiratory = false;
    quillo_play_step step = STEP_TOP;
    while (step != STEP_END) {
        switch (step) {
        case STEP_TOP:
            step = loadSndRequestPending(c.state) == 1 ? STEP_TAKE : STEP_CHECK;
            break;
        case STEP_CHECK:
            step = checkStep(&c);
            break;
        case STEP_IDLE:
            idleCheck(&c);
            step = STEP_SLEEP;
            break;
        case STEP_SLEEP:
            step = sleepStep(&c);
            break;
        case STEP_TAKE:
            c.last_id = takeRequest(c.state);
            markBusyUnlessRespiratory(&c, c.last_id);
            playAsRespiratory = isRespiratory(c.last_id);
            step = STEP_PLAY;
            break;
        case STEP_REPEAT:
            /* The repeat plays the sound taken before once more. A request
             * handed over meanwhile stays pending for the take step: taken
             * here it would be played as the repeating sound, for ever. */
            probe(c.state, QUILLO_PROBE_REPEAT);
            playAsRespiratory = true;
            step = STEP_PLAY;
            break;
        case STEP_PLAY:
            playStep(&c, playAsRespiratory);
            step = c.respiratory ? STEP_SLEEP : STEP_IDLE;
            break;
        case STEP_END:
            break;
        }
    }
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
    storeSndRequestPending(snd, 0);
    storeSndReady(snd, 1);
    storeSndCommand(snd, QUILLO_SND_CMD_NONE);
    int started = createTAVOThread(&snd->play_thread, playMonoSoundWave, snd);
    if (started != 0 || allocated == -1) {
        storeSndDeviceState(snd, QUILLO_SND_DEVICE_OFF);
        return -1;
    }
    return 0;
}
