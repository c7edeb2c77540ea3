/*
 * QuilloSoundDevice.cpp - audio switch, PCM output and mixer volume.
 */
#include "eyesound/sound/QuilloSoundDevice.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "eyesound/sound/QuilloPlayback.h"
#include "foundation/log/CSLog.h"

char quillo_hwsnd_default_devname[256] = "plughw:0,0";
char quillo_hwsnd_default_mixername[256] = "hw:0";
char quillo_hwsnd_default_mixer_elementname[256] = "Headphone";

const char* quillo_hwsnd_xr_devpath = "/dev/mem";

/* Once the playback thread runs it is the only one to use the mixer;
 * the lock keeps the mixer members whole for a caller on another thread
 * (start-up, tests) while the thread closes or reopens a lost card. */
static pthread_mutex_t quillo_hwsnd_mixer_lock = PTHREAD_MUTEX_INITIALIZER;

static long xrRegisterOffset(long offset)
{
    if (offset == -1) return QUILLO_XR_DEFAULT_REG;
    return (offset & 0xFFF) + 0x90;
}

int unMuteQuilloAudio(long offset)
{
    long reg = xrRegisterOffset(offset);
    if (reg + 3 >= QUILLO_XR_PAGE_SIZE) {
        /* The second byte would land beyond the mapped page. */
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    /* The page lies above 2 GiB: 64-bit file offsets on the 32-bit board. */
    int fd = open64(quillo_hwsnd_xr_devpath, O_RDWR);
    if (fd < 0) {
        printf("%sCannot Access XR device memory !\n", TAVO_CONSOLE_ERROR);
        return -1;
    }
    printf("XR Device Opened: %d\n", fd);
    void* page = mmap64(NULL, QUILLO_XR_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        (off64_t)QUILLO_XR_PAGE_ADDR);
    printf("XR Device Memory Mapped: %p %lx %lx \n", page, (unsigned long)(reg + 3),
           (unsigned long)reg);
    if (page == MAP_FAILED) {
        printf("%sCannot Access XR device memory ! %d %ld\n", TAVO_CONSOLE_ERROR, errno, (long)QUILLO_XR_PAGE_SIZE);
        fflush(stdout);
        exit(-1);
    }
    volatile unsigned char* bytes = (volatile unsigned char*)page;
    bytes[reg + 3] = 0x24;
    bytes[reg] = 0xFF;
    printf("XR Device Memory Adjusted: %p\n", page);
    munmap(page, QUILLO_XR_PAGE_SIZE);
    close(fd);
    return 0;
}

static void copyNameIfEmpty(char* dst, const char* src)
{
    if (dst[0] != '\0') return;
    snprintf(dst, 256, "%s", src);
}

/* The mixer as one piece, so that a failed open releases all of it. */
typedef struct quillo_mixer_parts {
    snd_mixer_t* mixer;
    snd_mixer_selem_id_t* elem_id;
    snd_mixer_elem_t* elem;
} quillo_mixer_parts;

static void releaseMixerParts(quillo_mixer_parts* m)
{
    if (m->mixer) snd_mixer_close(m->mixer);
    free(m->elem_id);
    memset(m, 0, sizeof(*m));
}

/* "Master, PCM": the simple elements the user could pass with -mixD. */
static void listMixerElements(snd_mixer_t* mixer, char* out, size_t size)
{
    size_t used = 0;
    out[0] = '\0';
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != NULL; e = snd_mixer_elem_next(e)) {
        const char* name = snd_mixer_selem_get_name(e);
        int n = snprintf(out + used, size - used, "%s%s", used ? ", " : "", name ? name : "?");
        if (n < 0 || (size_t)n >= size - used) break;
        used += (size_t)n;
    }
    if (used == 0) snprintf(out, size, "none");
}

static void reportMixerElements(snd_mixer_t* mixer)
{
    char names[512];
    listMixerElements(mixer, names, sizeof(names));
    LOG_ERROR << "Mixer elements on " << quillo_hwsnd_default_mixername << ": " << names;
}

/* How opening the mixer went: 0, or which step failed. */
enum quillo_mixer_open { MIXER_OPEN_OK = 0, MIXER_OPEN_FAILED, MIXER_LOAD_FAILED, MIXER_ELEMENT_MISSING };

/*
 * Opens the mixer of quillo_hwsnd_default_mixername and finds the element
 * named by quillo_hwsnd_default_mixer_elementname (index 0). On failure
 * nothing is left open. When the element is missing, missingRecord (when
 * given) is logged, and with listElements one more record names the
 * elements the card has; both while the mixer is still open.
 */
static quillo_mixer_open openMixerParts(quillo_mixer_parts* m, bool listElements, const char* missingRecord)
{
    memset(m, 0, sizeof(*m));
    if (snd_mixer_open(&m->mixer, 0) < 0) {
        m->mixer = NULL;
        return MIXER_OPEN_FAILED;
    }
    /* All three are tried whatever the others gave. */
    int a = snd_mixer_attach(m->mixer, quillo_hwsnd_default_mixername);
    int r = snd_mixer_selem_register(m->mixer, NULL, NULL);
    int l = snd_mixer_load(m->mixer);
    if (a < 0 || r < 0 || l < 0) {
        releaseMixerParts(m);
        return MIXER_LOAD_FAILED;
    }
    m->elem_id = (snd_mixer_selem_id_t*)calloc(1, snd_mixer_selem_id_sizeof());
    if (m->elem_id != NULL) {
        snd_mixer_selem_id_set_index(m->elem_id, 0);
        snd_mixer_selem_id_set_name(m->elem_id, quillo_hwsnd_default_mixer_elementname);
        m->elem = snd_mixer_find_selem(m->mixer, m->elem_id);
    }
    if (m->elem != NULL) return MIXER_OPEN_OK;
    if (missingRecord != NULL) LOG_ERROR << missingRecord;
    if (listElements) reportMixerElements(m->mixer);
    releaseMixerParts(m);
    return MIXER_ELEMENT_MISSING;
}

static void publishMixer(quillo_hwsnd_state* state, const quillo_mixer_parts* m)
{
    pthread_mutex_lock(&quillo_hwsnd_mixer_lock);
    state->mixer = m->mixer;
    state->mixer_elem_id = m->elem_id;
    state->mixer_elem = m->elem;
    /* A card opened again may have been switched off again. */
    state->switch_reported = 0;
    pthread_mutex_unlock(&quillo_hwsnd_mixer_lock);
}

/* Only the thread that opens or closes the PCM uses the handle: the main
 * thread reads the state the playback thread publishes (pcm_state). */
static void publishPcm(quillo_hwsnd_state* state, snd_pcm_t* pcm)
{
    state->pcm = pcm;
}

int openSoundDevice(quillo_hwsnd_state* state)
{
    if (state == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    copyNameIfEmpty(state->devname, quillo_hwsnd_default_devname);
    copyNameIfEmpty(state->mixername, quillo_hwsnd_default_mixername);
    state->hwparams = NULL;

    snd_pcm_t* pcm = NULL;
    int rc = snd_pcm_open(&pcm, state->devname, SND_PCM_STREAM_PLAYBACK, 0);
    publishPcm(state, rc < 0 ? NULL : pcm);
    storeSndReady(state, rc < 0 ? -1 : 1);

    quillo_mixer_parts m;
    switch (openMixerParts(&m, true, "Error initializing (2) preparing the sound mixer")) {
    case MIXER_OPEN_OK:
        publishMixer(state, &m);
        return 0;
    case MIXER_OPEN_FAILED:
        LOG_ERROR << "Error opening the sound mixer";
        break;
    case MIXER_LOAD_FAILED:
        LOG_ERROR << "Error initializing (1) preparing the sound mixer";
        break;
    case MIXER_ELEMENT_MISSING:
        state->mixer_elements_listed = 1;
        break;
    }
    publishMixer(state, &m);
    return -1;
}

/* The eight configuration steps, each made whatever the others gave. */
static int configurePcm(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames)
{
    unsigned int rate = 24000;
    int dir = 0;
    *frames = 2048;
    int failed = 0;
    failed |= snd_pcm_hw_params_any(pcm, params) < 0;
    failed |= snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0;
    failed |= snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE) < 0;
    failed |= snd_pcm_hw_params_set_channels(pcm, params, 2) < 0;
    failed |= snd_pcm_hw_params_set_rate_near(pcm, params, &rate, &dir) < 0;
    failed |= snd_pcm_hw_params_set_period_size_near(pcm, params, frames, &dir) < 0;
    failed |= snd_pcm_hw_params(pcm, params) < 0;
    failed |= snd_pcm_hw_params_get_period_size(params, frames, &dir) < 0;
    return failed ? -1 : 0;
}

int setSoundDeviceParameters(quillo_hwsnd_state* state, snd_pcm_hw_params_t* params)
{
    /* A PCM that never opened must not reach ALSA. */
    if (state == NULL || loadSndReady(state) == -1 || state->pcm == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (params == NULL) params = state->hwparams;
    bool own = false;
    if (params == NULL) {
        if (snd_pcm_hw_params_malloc(&params) < 0) return -1;
        own = true;
        state->hwparams = params;
    }
    snd_pcm_uframes_t frames = 0;
    int rc = configurePcm(state->pcm, params, &frames);
    if (rc == 0) state->period_frames = frames;
    if (own) {
        /* Nothing reads the scratch object after configuration. */
        snd_pcm_hw_params_free(params);
        state->hwparams = NULL;
    }
    return rc;
}

/* min + (max - min) * percent / 100 truncated, or -1 when that value
 * cannot be represented (NaN or a huge percentage). */
static int volumeValue(long min, long max, float percent, long* value)
{
    double v = (double)min + (double)(max - min) * (double)percent / 100.0;
    if (!(v > -2147483648.0 && v < 2147483648.0)) return -1;
    *value = (long)v;
    return 0;
}

/* The control of the element's playback switch on the card: "<element>
 * Playback Switch", or "<element> Switch" for an element that only plays.
 * Its info filled in; -1 when the card has neither. */
static int findSwitchControl(snd_ctl_t* ctl, snd_ctl_elem_id_t* id, snd_ctl_elem_info_t* info)
{
    static const char* const suffixes[] = {" Playback Switch", " Switch"};
    for (const char* suffix : suffixes) {
        char name[64];
        int n = snprintf(name, sizeof(name), "%s%s", quillo_hwsnd_default_mixer_elementname, suffix);
        if (n < 0 || (size_t)n >= sizeof(name)) continue;
        snd_ctl_elem_id_clear(id);
        snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_id_set_name(id, name);
        snd_ctl_elem_info_set_id(info, id);
        if (snd_ctl_elem_info(ctl, info) == 0 && snd_ctl_elem_info_get_type(info) == SND_CTL_ELEM_TYPE_BOOLEAN)
            return 0;
    }
    return -1;
}

/* Turns every channel of the switch on when one is off: 1 when it was
 * found off (and has been switched on), 0 when it was on, -1 when it
 * could not be read or written. */
static int switchOnAtCard(snd_ctl_t* ctl, snd_ctl_elem_id_t* id, snd_ctl_elem_info_t* info,
                          snd_ctl_elem_value_t* value)
{
    if (findSwitchControl(ctl, id, info) != 0) return -1;
    snd_ctl_elem_info_get_id(info, id);
    snd_ctl_elem_value_set_id(value, id);
    if (snd_ctl_elem_read(ctl, value) < 0) return -1;
    unsigned count = snd_ctl_elem_info_get_count(info);
    bool off = false;
    for (unsigned i = 0; i < count; ++i) {
        if (!snd_ctl_elem_value_get_boolean(value, i)) off = true;
        snd_ctl_elem_value_set_boolean(value, i, 1);
    }
    if (!off) return 0;
    return snd_ctl_elem_write(ctl, value) < 0 ? -1 : 1;
}

/*
 * A mixer element with a playback switch is audible only with the switch
 * on, and nothing else in this system turns it on: a board whose mixer
 * state was not restored (or was restored after the daemon started)
 * would play every sound into a muted output. The switch is read from the
 * card itself, not from the mixer's copy, which does not see a change
 * another program made after the mixer was loaded. Called with the mixer
 * lock held; one warning per mixer opened.
 */
static void switchOnLocked(quillo_hwsnd_state* state)
{
    if (!snd_mixer_selem_has_playback_switch(state->mixer_elem)) return;
    snd_ctl_t* ctl = NULL;
    if (snd_ctl_open(&ctl, quillo_hwsnd_default_mixername, 0) < 0) return;
    snd_ctl_elem_id_t* id = NULL;
    snd_ctl_elem_info_t* info = NULL;
    snd_ctl_elem_value_t* value = NULL;
    int found = -1;
    if (snd_ctl_elem_id_malloc(&id) == 0 && snd_ctl_elem_info_malloc(&info) == 0 &&
        snd_ctl_elem_value_malloc(&value) == 0)
        found = switchOnAtCard(ctl, id, info, value);
    snd_ctl_elem_value_free(value);
    snd_ctl_elem_info_free(info);
    snd_ctl_elem_id_free(id);
    snd_ctl_close(ctl);
    if (found != 1 || state->switch_reported) return;
    state->switch_reported = 1;
    LOG_WARNING << "Mixer element " << quillo_hwsnd_default_mixer_elementname << " on "
                << quillo_hwsnd_default_mixername << " was switched off: switched on";
}

static void setVolumeLocked(quillo_hwsnd_state* state, float percent)
{
    if (state->mixer_elem == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return;
    }
    long min = 0;
    long max = 0;
    snd_mixer_selem_get_playback_volume_range(state->mixer_elem, &min, &max);
    long value = 0;
    if (volumeValue(min, max, percent, &value) == 0) {
        snd_mixer_selem_set_playback_volume_all(state->mixer_elem, value);
    } else {
        TAVO_TRACE_INVALID_ARG();
    }
    switchOnLocked(state);
}

void setSoundVolume(quillo_hwsnd_state* state, float percent)
{
    if (state == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return;
    }
    pthread_mutex_lock(&quillo_hwsnd_mixer_lock);
    setVolumeLocked(state, percent);
    pthread_mutex_unlock(&quillo_hwsnd_mixer_lock);
}

void closeSoundDevice(quillo_hwsnd_state* state)
{
    if (state == NULL) return;
    quillo_mixer_parts m = {state->mixer, state->mixer_elem_id, NULL};
    quillo_mixer_parts none = {NULL, NULL, NULL};
    publishMixer(state, &none);
    releaseMixerParts(&m);
    snd_pcm_t* pcm = state->pcm;
    publishPcm(state, NULL);
    if (pcm) snd_pcm_close(pcm);
    if (state->hwparams) snd_pcm_hw_params_free(state->hwparams);
    state->hwparams = NULL;
}


/* ALSA's own messages of a retry that is expected to fail: dropped. */
static void dropAlsaMessage(const char*, int, const char*, int, const char*, va_list) {}

typedef snd_local_error_handler_t (*quillo_alsa_set_local)(snd_local_error_handler_t);

/* libasound's per-thread message handler. Its header declares it outside
 * the C linkage block, so it is looked up by its C name. NULL when the
 * library lacks it: the retry's messages then go out as usual. */
static quillo_alsa_set_local alsaSetLocalHandler(void)
{
    static quillo_alsa_set_local fn =
        reinterpret_cast<quillo_alsa_set_local>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_local"));
    return fn;
}

static snd_local_error_handler_t quietAlsa(snd_local_error_handler_t handler)
{
    quillo_alsa_set_local set = alsaSetLocalHandler();
    return set ? set(handler) : NULL;
}

int reopenSoundDevice(quillo_hwsnd_state* state, bool listElements)
{
    if (state == NULL || state->pcm != NULL || state->mixer != NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    snd_local_error_handler_t previous = quietAlsa(dropAlsaMessage);
    snd_pcm_t* pcm = NULL;
    snd_pcm_hw_params_t* params = NULL;
    snd_pcm_uframes_t frames = 0;
    quillo_mixer_parts m;
    memset(&m, 0, sizeof(m));
    int rc = snd_pcm_open(&pcm, state->devname, SND_PCM_STREAM_PLAYBACK, 0) < 0 ? -1 : 0;
    if (rc < 0) pcm = NULL;
    if (rc == 0) {
        quillo_mixer_open mo = openMixerParts(&m, listElements, NULL);
        if (mo != MIXER_OPEN_OK) rc = mo == MIXER_ELEMENT_MISSING ? -2 : -1;
    }
    if (rc == 0 && snd_pcm_hw_params_malloc(&params) < 0) rc = -1;
    if (rc == 0) rc = configurePcm(pcm, params, &frames);
    if (params) snd_pcm_hw_params_free(params);
    quietAlsa(previous);
    if (rc < 0) {
        releaseMixerParts(&m);
        if (pcm) snd_pcm_close(pcm);
        return rc;
    }
    state->period_frames = frames;
    publishMixer(state, &m);
    publishPcm(state, pcm);
    return 0;
}
