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

static snd_pcm_state_t pcmState(const quillo_hwsnd_state* state)
{
    if (state->pcm == NULL) return SND_PCM_STATE_DISCONNECTED;
    return snd_pcm_state(state->pcm);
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
    /* Raised last: the name and the ID are in place when the thread sees it. */
    storeSndRequestPending(state, 1);
    pthread_mutex_unlock(&quillo_hwsnd_request_lock);
    printf("Prepare to play %x %s %d\n", (unsigned)id, name ? name : "", 1);
    return 0;
}

/* ---- writing to the device (playback thread) --------------------------- */

/* Reports a write result; an underrun leaves the device prepared. */
static void checkWrite(quillo_hwsnd_state* state, snd_pcm_sframes_t r, long frames,
                       const char* errorFormat)
{
    if (r == -EPIPE) {
        puts("underrun occurred");
        snd_pcm_prepare(state->pcm);
    } else if (r < 0) {
        printf(errorFormat, snd_strerror((int)r));
    } else if (r != frames) {
        printf("short write, write %d frames (%d)\n", (int)r, (int)frames);
    }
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
            snd_pcm_prepare(state->pcm);
            return (int)r;
        }
        long n = left < slice ? left : slice;
        r = snd_pcm_writei(state->pcm, p, (snd_pcm_uframes_t)(n / 4));
        checkWrite(state, r, n / 4, "error from writei: %s\n");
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
        snd_pcm_sframes_t w =
            snd_pcm_writei(state->pcm, state->stereo_buffer, (snd_pcm_uframes_t)(k / 2));
        checkWrite(state, w, (long)(k / 2), "error from write: %s\n");
        r = (int)w;
    }
    return r;
}

static int playSpeechFile(quillo_hwsnd_state* state)
{
    if (state->mono_buffer == NULL || state->stereo_buffer == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    FILE* file = fopen(state->taken_name, "r");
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
    struct timeval take_time;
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
    gettimeofday(&c->take_time, NULL);
}

static quillo_play_step checkStep(const quillo_play_context* c)
{
    if (isGurgling(c->last_id)) {
        if (!c->respiratory) return STEP_IDLE;
        if (loadSndCommand(c->state) == QUILLO_SND_CMD_PAUSE) return STEP_SLEEP;
        return STEP_REPEAT;
    }
    return c->respiratory ? STEP_SLEEP : STEP_IDLE;
}

/* ready returns once the device has run dry, been prepared, and the
 * settle time since the take has passed. */
static void idleCheck(quillo_play_context* c)
{
    quillo_hwsnd_state* s = c->state;
    if (loadSndReady(s) != 0 || s->pcm == NULL) return;
    snd_pcm_state_t st = snd_pcm_state(s->pcm);
    if (st == SND_PCM_STATE_XRUN) {
        snd_pcm_prepare(s->pcm);
    } else if (st == SND_PCM_STATE_PREPARED && timeup(&c->take_time, QUILLO_PLAY_SETTLE_USEC) == 1) {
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
        snd_pcm_prepare(s->pcm);
        if (cmd == QUILLO_SND_CMD_PAUSE) snd_pcm_pause(s->pcm, 1);
        if (cmd == QUILLO_SND_CMD_RESUME) snd_pcm_pause(s->pcm, 0);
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
    float volume = loadSndVolume(s);
    if (asRespiratory) volume = (float)(volume * 0.6);
    setSoundVolume(s, volume);
    printf("Play Sound %s\n", s->taken_name);
    _playSoundWave(s);
    c->respiratory = asRespiratory && loadSndCommand(s) != QUILLO_SND_CMD_STOP;
    printf("HEY! Done Play  %d Sound %x ready %d\n\n", c->respiratory ? 1 : 0, (unsigned)c->last_id,
           (int)loadSndReady(s));
}

void* playMonoSoundWave(void* arg)
{
    quillo_play_context c;
    c.state = (quillo_hwsnd_state*)arg;
    if (c.state == NULL || loadSndCommand(c.state) == QUILLO_SND_CMD_QUIT) return NULL;
    c.last_id = -1;
    c.respiratory = false;
    timerclear(&c.take_time);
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
            /* The repeat re-reads the request; the last ID stays. */
            markBusyUnlessRespiratory(&c, takeRequest(c.state));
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
    int allocated = allocateSampleBuffers(snd);
    storeSndRequestPending(snd, 0);
    storeSndReady(snd, 1);
    storeSndCommand(snd, QUILLO_SND_CMD_NONE);
    int started = createTAVOThread(&snd->play_thread, playMonoSoundWave, snd);
    if ((opened | configured | started) == -1) return -1;
    return allocated;
}
