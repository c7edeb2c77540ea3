/*
 * QuilloEyeSoundProcess.cpp - command line, start-up and the watch loop.
 *
 * The control block is shared with the control process without any lock:
 * every tick reads it afresh from the mapping, and the heartbeat decides
 * whether the control process is still there. When it is not, the eyes
 * are shut, sound is paused and the segment is searched for again.
 */
#include "eyesound/driver/QuilloEyeSoundProcess.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "eyesound/sound/QuilloSoundDevice.h"
#include "foundation/concurrency/ConcurrentAccess.h"

quillo_eyesnd_ctrl hwctrl;
bool runEyeHW = 0;
bool runSoundHW = 0;

/* ------------------------------------------------------------------ */
/* Command line                                                       */
/* ------------------------------------------------------------------ */

/* One place of the path buffer is kept for the '/' always appended. */
static void setWavePath(const char* value)
{
    snprintf(quillo_hwsnd_wavefile_path, sizeof quillo_hwsnd_wavefile_path, "%.*s/",
             (int)(sizeof quillo_hwsnd_wavefile_path - 2), value);
    printf("Sound Wave Path is set to  [%s]\n", quillo_hwsnd_wavefile_path);
}

/* The mixer lives on the card the PCM device names: "plughw:1,0" and
 * "hw:1,0" both mean mixer "hw:1". */
static void setSoundDevice(const char* value)
{
    snprintf(quillo_hwsnd_default_devname, sizeof quillo_hwsnd_default_devname, "%s", value);
    const char* mixer = quillo_hwsnd_default_devname;
    if (strncmp(mixer, "plug", 4) == 0)
        mixer += 4;
    snprintf(quillo_hwsnd_default_mixername, sizeof quillo_hwsnd_default_mixername, "%s", mixer);
    char* comma = strchr(quillo_hwsnd_default_mixername, ',');
    if (comma != NULL)
        *comma = '\0';
    printf("Sound Device is set to %s; Mixer set to %s\n", quillo_hwsnd_default_devname,
           quillo_hwsnd_default_mixername);
}

static void setMixerElement(const char* value)
{
    snprintf(quillo_hwsnd_default_mixer_elementname, sizeof quillo_hwsnd_default_mixer_elementname, "%s",
             value);
    printf("Mixer element  is set to %s\n", quillo_hwsnd_default_mixer_elementname);
}

int parseQuilloCommandLine(int argc, char** argv)
{
    for (int i = 1; i < argc && argv != NULL; ++i) {
        const char* arg = argv[i];
        if (arg == NULL)
            continue;
        if (strcmp(arg, "-eye") == 0)
            runEyeHW = 1;
        else if (strcmp(arg, "-snd") == 0)
            runSoundHW = 1;
        else if (strncmp(arg, "-wavP", 5) == 0)
            setWavePath(arg + 5);
        else if (strncmp(arg, "-sndD", 5) == 0)
            setSoundDevice(arg + 5);
        else if (strncmp(arg, "-mixD", 5) == 0)
            setMixerElement(arg + 5);
    }
    return (runEyeHW || runSoundHW) ? 1 : 0;
}

/* ------------------------------------------------------------------ */
/* Start-up                                                           */
/* ------------------------------------------------------------------ */

void startQuilloEyes(quillo_eyesnd_ctrl* ctrl)
{
    for (int i = 0; i < 2; ++i) {
        memcpy(ctrl->eye[i].devname, quillo_hweye_devname[i], sizeof ctrl->eye[i].devname);
        ctrl->eye[i].fd = -1;
        ctrl->eye[i].driven = 0;
        ctrl->last_eye_in[i] = quillo_hweye_defaultdata;
    }
    /* Every unit gets its reset and first frame even when the other one
     * failed, so a working unit starts from a known state. */
    int result = 0;
    for (int i = 0; i < 2; ++i) {
        result |= openEyePort(&ctrl->eye[i]);
        result |= resetEyeDevice(&ctrl->eye[i]);
        result |= driveEyePort(&ctrl->eye[i], &quillo_hweye_defaultdata, NULL);
    }
    if (result == -1)
        runEyeHW = 0;
}

void startQuilloEyeSoundProcess(void)
{
    memset(&hwctrl, 0, sizeof hwctrl);
    snprintf(hwctrl.shm.name, sizeof hwctrl.shm.name, "%s", QUILLO_XCTRL_SHM_NAME);
    hwctrl.shm.size = QUILLO_XCTRL_BLOCK_SIZE;
    hwctrl.shm.fd = -1;
    if (runEyeHW)
        startQuilloEyes(&hwctrl);
    if (runSoundHW)
        startQuilloSound(&hwctrl);
    srand((unsigned)time(NULL));
}

/* ------------------------------------------------------------------ */
/* Watch loop                                                         */
/* ------------------------------------------------------------------ */

/* The control process may rewrite the block at any moment: each test
 * reads the byte from the mapping again. */
static uint8_t readActive(const quillo_xctrl_block* block)
{
    return __atomic_load_n(&block->active, __ATOMIC_RELAXED);
}

int quilloEyeInputChanged(const quillo_xctrl_eye_in* now, const quillo_xctrl_eye_in* last)
{
    if (memcmp(now, last, sizeof *now) == 0)
        return 0;
    float a[6];
    float b[6];
    static_assert(sizeof a == sizeof(quillo_xctrl_eye_in), "six floats");
    memcpy(a, now, sizeof a);
    memcpy(b, last, sizeof b);
    for (int k = 0; k < 6; ++k) {
        if (!(a[k] == b[k]))
            return 1;
    }
    return 0;
}

int isQuilloBlockStale(const quillo_xctrl_block* block)
{
    struct timeval beat;
    beat.tv_sec = block->heartbeat.tv_sec;
    beat.tv_usec = block->heartbeat.tv_usec;
    return timeup(&beat, QUILLO_HEARTBEAT_STALE_USEC) == 1 ? 1 : 0;
}

void displaySharedData(const quillo_xctrl_eye_in* data)
{
    printf("EyeLid %f\n", (double)data->lid);
}

/*
 * Finds and maps the segment. A control process that has created the
 * object but not sized it yet is left alone until it has: mapping past
 * the end of the object would raise SIGBUS on the first read.
 */
static int attachQuilloControlBlock(quillo_eyesnd_ctrl* ctrl)
{
    int fd = findTAVOSHM(&ctrl->shm);
    if (fd == -1)
        return -1;
    ctrl->shm.fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < (off_t)QUILLO_XCTRL_BLOCK_SIZE) {
        close(fd);
        ctrl->shm.fd = -1;
        return -1;
    }
    ctrl->block = (quillo_xctrl_block*)attachTAVOSHM(&ctrl->shm);
    if (ctrl->block == NULL) {
        close(ctrl->shm.fd);
        ctrl->shm.fd = -1;
        return -1;
    }
    return 0;
}

static void detachQuilloControlBlock(quillo_eyesnd_ctrl* ctrl)
{
    if (ctrl->shm.fd != -1 && ctrl->shm.map != NULL) {
        detachTAVOSHM(&ctrl->shm);
        close(ctrl->shm.fd);
        ctrl->shm.fd = -1;
        ctrl->shm.map = NULL;
    }
    ctrl->block = NULL;
}

/* The record is copied out first so that what is compared, sent and
 * remembered is one and the same, even while the control process writes. */
static void driveQuilloEyes(quillo_eyesnd_ctrl* ctrl)
{
    for (int i = 0; i < 2; ++i) {
        quillo_xctrl_eye_in now;
        memcpy(&now, &ctrl->block->eye_in[i], sizeof now);
        if (!quilloEyeInputChanged(&now, &ctrl->last_eye_in[i]))
            continue;
        driveEyePort(&ctrl->eye[i], &now, &ctrl->last_eye_in[i]);
        ctrl->last_eye_in[i] = now;
    }
}

static void serveActivePass(quillo_eyesnd_ctrl* ctrl)
{
    if (runEyeHW)
        driveQuilloEyes(ctrl);
    if (!runSoundHW)
        return;
    if (readActive(ctrl->block) != ctrl->last_active) {
        resumeQuilloSound(ctrl);
        ctrl->last_active = readActive(ctrl->block);
    }
    controlQuilloSound(ctrl);
}

void runQuilloWatchPass(quillo_eyesnd_ctrl* ctrl)
{
    if (ctrl->block == NULL && attachQuilloControlBlock(ctrl) != 0) {
        tavoUSleep(QUILLO_WATCH_TICK_USEC);
        return;
    }
    if (readActive(ctrl->block) == 1)
        serveActivePass(ctrl);

    tavoUSleep(QUILLO_WATCH_TICK_USEC);

    int stale = isQuilloBlockStale(ctrl->block);
    if (!stale && readActive(ctrl->block) != 0)
        return;
    if (runEyeHW) {
        closeEye(&ctrl->eye[0]);
        closeEye(&ctrl->eye[1]);
    }
    if (runSoundHW && (stale || readActive(ctrl->block) != ctrl->last_active)) {
        pauseQuilloSound(ctrl);
        ctrl->last_active = readActive(ctrl->block);
    }
    if (!stale)
        return;
    ctrl->last_active = 0;
    detachQuilloControlBlock(ctrl);
    srand((unsigned)time(NULL));
}

int quilloEyeSoundMain(int argc, char** argv)
{
    if (!parseQuilloCommandLine(argc, argv)) {
        puts("What exactly do you want me to do ? \n");
        return 0;
    }
    startQuilloEyeSoundProcess();
    for (;;)
        runQuilloWatchPass(&hwctrl);
}
