/*
 * QuilloSoundDevice.cpp - audio switch, PCM output and mixer volume.
 */
#include "eyesound/sound/QuilloSoundDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/log/CSLog.h"

char quillo_hwsnd_default_devname[256] = "plughw:0,0";
char quillo_hwsnd_default_mixername[256] = "hw:0";
char quillo_hwsnd_default_mixer_elementname[256] = "Headphone";

const char* quillo_hwsnd_xr_devpath = "/dev/mem";

/* Both threads set the volume; the mixer handle is not thread-safe. */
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
        puts("Cannot Access XR device memory !");
        return -1;
    }
    printf("XR Device Opened: %d\n", fd);
    void* page = mmap64(NULL, QUILLO_XR_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        (off64_t)QUILLO_XR_PAGE_ADDR);
    printf("XR Device Memory Mapped: %p %lx %lx \n", page, (unsigned long)(reg + 3),
           (unsigned long)reg);
    if (page == MAP_FAILED) {
        printf("Cannot Access XR device memory ! %d %ld\n", errno, (long)QUILLO_XR_PAGE_SIZE);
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

/* Closes the mixer and forgets everything found on it. */
static void dropMixer(quillo_hwsnd_state* state)
{
    if (state->mixer) snd_mixer_close(state->mixer);
    state->mixer = NULL;
    state->mixer_elem = NULL;
    free(state->mixer_elem_id);
    state->mixer_elem_id = NULL;
}

static int findMixerElement(quillo_hwsnd_state* state)
{
    state->mixer_elem_id = (snd_mixer_selem_id_t*)calloc(1, snd_mixer_selem_id_sizeof());
    if (state->mixer_elem_id == NULL) {
        dropMixer(state);
        LOG_ERROR << "Error initializing (2) preparing the sound mixer";
        return -1;
    }
    snd_mixer_selem_id_set_index(state->mixer_elem_id, 0);
    snd_mixer_selem_id_set_name(state->mixer_elem_id, quillo_hwsnd_default_mixer_elementname);
    state->mixer_elem = snd_mixer_find_selem(state->mixer, state->mixer_elem_id);
    if (state->mixer_elem == NULL) {
        dropMixer(state);
        LOG_ERROR << "Error initializing (2) preparing the sound mixer";
        return -1;
    }
    return 0;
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

    int rc = snd_pcm_open(&state->pcm, state->devname, SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) state->pcm = NULL;
    storeSndReady(state, rc < 0 ? -1 : 1);

    if (snd_mixer_open(&state->mixer, 0) < 0) {
        state->mixer = NULL;
        LOG_ERROR << "Error opening the sound mixer";
        return -1;
    }
    /* All three are tried whatever the others gave. */
    int a = snd_mixer_attach(state->mixer, quillo_hwsnd_default_mixername);
    int r = snd_mixer_selem_register(state->mixer, NULL, NULL);
    int l = snd_mixer_load(state->mixer);
    if (a < 0 || r < 0 || l < 0) {
        dropMixer(state);
        LOG_ERROR << "Error initializing (1) preparing the sound mixer";
        return -1;
    }
    return findMixerElement(state);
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

void setSoundVolume(quillo_hwsnd_state* state, float percent)
{
    if (state == NULL || state->mixer_elem == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return;
    }
    pthread_mutex_lock(&quillo_hwsnd_mixer_lock);
    long min = 0;
    long max = 0;
    snd_mixer_selem_get_playback_volume_range(state->mixer_elem, &min, &max);
    long value = 0;
    if (volumeValue(min, max, percent, &value) == 0) {
        snd_mixer_selem_set_playback_volume_all(state->mixer_elem, value);
    } else {
        TAVO_TRACE_INVALID_ARG();
    }
    pthread_mutex_unlock(&quillo_hwsnd_mixer_lock);
}

void closeSoundDevice(quillo_hwsnd_state* state)
{
    if (state == NULL) return;
    pthread_mutex_lock(&quillo_hwsnd_mixer_lock);
    dropMixer(state);
    pthread_mutex_unlock(&quillo_hwsnd_mixer_lock);
    if (state->pcm) snd_pcm_close(state->pcm);
    state->pcm = NULL;
    if (state->hwparams) snd_pcm_hw_params_free(state->hwparams);
    state->hwparams = NULL;
}
