/*
 * QuilloEyeSoundProcess.cpp - command line, start-up and the watch loop.
 *
 * The control block is shared with the control process without any lock:
 * every tick reads it afresh from the mapping, and the heartbeat decides
 * whether the control process is still there. When it is not, the eyes
 * are shut, sound is paused and the segment is searched for again.
 */
#include "eyesound/driver/QuilloEyeSoundProcess.h"

#include <errno.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "eyesound/driver/QuilloBlockAccess.h"
#include "eyesound/driver/QuilloServiceNotify.h"
#include "eyesound/sound/QuilloPlayback.h"
#include "eyesound/sound/QuilloSoundDevice.h"
#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/log/CSLog.h"
#include "quillo_eyesound_help.h"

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
        else
            /* Still ignored, but a typo in an options file must show. */
            LOG_ERROR << "Unknown option \"" << arg << "\" ignored; the options are -eye, -snd, -wavP<path>, "
                      << "-sndD<device>, -mixD<element>, --help and --version";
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
    /* Every unit gets its reset and first frame whatever the other one
     * does. A unit that is not there yet is looked for from the first pass
     * on, as one lost later is, and gets them when it comes; the other is
     * driven meanwhile. */
    for (int i = 0; i < 2; ++i) {
        if (openEyePort(&ctrl->eye[i]) == -1)
            awaitEyePort(&ctrl->eye[i]);
        else
            resetEyeDevice(&ctrl->eye[i]);
        driveEyePort(&ctrl->eye[i], &quillo_hweye_defaultdata, NULL);
    }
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

/* ------------------------------------------------------------------ */
/* Attaching, losing and finding the block again                      */
/* ------------------------------------------------------------------ */

static int isBeatStale(const quillo_xctrl_time* beat)
{
    quillo_xctrl_block b;
    memset(&b, 0, sizeof b);
    b.heartbeat = *beat;
    return isQuilloBlockStale(&b);
}

/* The object the control process last let go stale, still stale: its
 * heartbeat is read through the descriptor, without mapping it. */
static int isStillStaleObject(const quillo_eyesnd_ctrl* ctrl, int fd, const struct stat* st)
{
    if (!ctrl->stale_known || (uint64_t)st->st_dev != ctrl->stale_dev || (uint64_t)st->st_ino != ctrl->stale_ino)
        return 0;
    quillo_xctrl_time beat;
    if (pread(fd, &beat, sizeof beat, offsetof(quillo_xctrl_block, heartbeat)) != (ssize_t)sizeof beat)
        return 0;
    return isBeatStale(&beat);
}

/* What every stale pass does to the outputs: close frames, sound paused. */
static void shutQuilloOutputs(quillo_eyesnd_ctrl* ctrl)
{
    if (runEyeHW) {
        closeEye(&ctrl->eye[0]);
        closeEye(&ctrl->eye[1]);
    }
    if (runSoundHW)
        pauseQuilloSound(ctrl);
}

/* "1000 (name)", or "1000" when the id has no name. */
static void formatQuilloId(char* buf, size_t size, unsigned long id, const char* name)
{
    if (name != NULL)
        snprintf(buf, size, "%lu (%.64s)", id, name);
    else
        snprintf(buf, size, "%lu", id);
}

static void formatQuilloUser(char* buf, size_t size, uid_t uid)
{
    const struct passwd* pw = getpwuid(uid);
    formatQuilloId(buf, size, (unsigned long)uid, pw != NULL ? pw->pw_name : NULL);
}

static void formatQuilloGroup(char* buf, size_t size, gid_t gid)
{
    const struct group* gr = getgrgid(gid);
    formatQuilloId(buf, size, (unsigned long)gid, gr != NULL ? gr->gr_name : NULL);
}

/* This process's group list, "1 (a), 2 (b)"; "none" when it has none. */
static void formatQuilloGroups(char* buf, size_t size)
{
    gid_t groups[64];
    int n = getgroups(64, groups);
    snprintf(buf, size, "none");
    size_t used = 0;
    for (int i = 0; i < n && used < size; ++i) {
        char one[96];
        formatQuilloGroup(one, sizeof one, groups[i]);
        int w = snprintf(buf + used, size - used, "%s%s", i > 0 ? ", " : "", one);
        used += w > 0 ? (size_t)w : 0;
    }
}

/*
 * The block is there but this process may not open it: what an operator
 * needs to grant it (the object's owner, group and mode against this
 * process's ids), once until the block is opened again or gone.
 */
static void reportQuilloBlockRefused(quillo_eyesnd_ctrl* ctrl, int error)
{
    if (error != EACCES && error != EPERM) {
        ctrl->block_denied = 0;
        return;
    }
    if (ctrl->block_denied)
        return;
    ctrl->block_denied = 1;
    const char* name = ctrl->shm.name[0] == '/' ? ctrl->shm.name + 1 : ctrl->shm.name;
    char path[300];
    snprintf(path, sizeof path, "/dev/shm/%s", name);
    char owner[96] = "unknown";
    char group[96] = "unknown";
    char mode[16] = "unknown";
    struct stat st;
    if (stat(path, &st) == 0) {
        formatQuilloUser(owner, sizeof owner, st.st_uid);
        formatQuilloGroup(group, sizeof group, st.st_gid);
        snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    }
    char self_uid[96];
    char self_gid[96];
    char groups[1024];
    formatQuilloUser(self_uid, sizeof self_uid, geteuid());
    formatQuilloGroup(self_gid, sizeof self_gid, getegid());
    formatQuilloGroups(groups, sizeof groups);
    LOG_ERROR << "Control block " << path << " may not be opened (" << strerror(error) << "): owner " << owner
              << ", group " << group << ", mode " << mode << "; this daemon runs as user " << self_uid
              << ", group " << self_gid << ", supplementary groups " << groups
              << "; it needs read and write access to the block";
}

/*
 * Finds and maps the segment. An object smaller than a block (created but
 * not sized yet, or shrunk) is left alone until it is sized: mapping past
 * its end would fault on the first read. The stale object last dropped is
 * not mapped again until it beats; meanwhile its passes close the eyes and
 * pause sound as a stale pass does.
 */
static int attachQuilloControlBlock(quillo_eyesnd_ctrl* ctrl)
{
    int fd = findTAVOSHM(&ctrl->shm);
    if (fd == -1) {
        reportQuilloBlockRefused(ctrl, errno);
        return -1;
    }
    ctrl->block_denied = 0;
    ctrl->shm.fd = fd;
    struct stat st;
    int usable = fstat(fd, &st) == 0 && st.st_size >= (off_t)QUILLO_XCTRL_BLOCK_SIZE;
    if (usable && isStillStaleObject(ctrl, fd, &st)) {
        shutQuilloOutputs(ctrl);
        usable = 0;
    }
    if (usable)
        ctrl->block = (quillo_xctrl_block*)attachTAVOSHM(&ctrl->shm);
    if (!usable || ctrl->block == NULL) {
        close(fd);
        ctrl->shm.fd = -1;
        ctrl->block = NULL;
        return -1;
    }
    ctrl->stale_known = 0;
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

/* Remembers which object is being dropped for a stale heartbeat. */
static void rememberStaleObject(quillo_eyesnd_ctrl* ctrl)
{
    struct stat st;
    ctrl->stale_known = 0;
    if (ctrl->shm.fd == -1 || fstat(ctrl->shm.fd, &st) != 0)
        return;
    ctrl->stale_dev = (uint64_t)st.st_dev;
    ctrl->stale_ino = (uint64_t)st.st_ino;
    ctrl->stale_known = 1;
}

static void logQuilloBlockLoss(quillo_eyesnd_ctrl* ctrl, const char* why)
{
    if (ctrl->block_lost)
        return;
    ctrl->block_lost = 1;
    LOG_WARNING << "Control block " << why << ": eyes closed, sound paused; waiting for the control process";
}

/* The end of a stale pass, or a block that shrank: the outputs are shut
 * and the block dropped; the next pass searches for it at once. */
static void dropQuilloControlBlock(quillo_eyesnd_ctrl* ctrl, const char* why, int stale)
{
    logQuilloBlockLoss(ctrl, why);
    ctrl->last_active = 0;
    if (stale)
        rememberStaleObject(ctrl);
    detachQuilloControlBlock(ctrl);
    srand((unsigned)time(NULL));
}

/* ------------------------------------------------------------------ */
/* Serving the block                                                  */
/* ------------------------------------------------------------------ */

/* A block this process mapped must still be whole before it is read;
 * one handed in some other way (tests) is taken as it is. */
static int readQuilloBlock(const quillo_eyesnd_ctrl* ctrl, quillo_xctrl_block* view)
{
    if (ctrl->shm.fd != -1 && ctrl->shm.map == (void*)ctrl->block) {
        struct stat st;
        if (fstat(ctrl->shm.fd, &st) != 0 || st.st_size < (off_t)QUILLO_XCTRL_BLOCK_SIZE)
            return -1;
    }
    return copyQuilloBlock(ctrl->block, view);
}

static void driveQuilloEyes(quillo_eyesnd_ctrl* ctrl, const quillo_xctrl_block* view)
{
    for (int i = 0; i < 2; ++i) {
        const quillo_xctrl_eye_in* now = &view->eye_in[i];
        if (!quilloEyeInputChanged(now, &ctrl->last_eye_in[i]))
            continue;
        driveEyePort(&ctrl->eye[i], now, &ctrl->last_eye_in[i]);
        ctrl->last_eye_in[i] = *now;
    }
}

/* The selection works on this pass's copy, the same one the eyes and the
 * active test saw; what it reports in sound_ready is then written back
 * into the block. -1 when the block faulted on that write. */
static int selectQuilloSound(quillo_eyesnd_ctrl* ctrl, quillo_xctrl_block* view)
{
    quillo_xctrl_block* live = ctrl->block;
    ctrl->block = view;
    controlQuilloSound(ctrl);
    ctrl->block = live;
    return storeQuilloSoundReady(live, view->sound_ready);
}

static int serveActivePass(quillo_eyesnd_ctrl* ctrl, quillo_xctrl_block* view)
{
    if (runEyeHW)
        driveQuilloEyes(ctrl, view);
    if (!runSoundHW)
        return 0;
    if (view->active != ctrl->last_active) {
        resumeQuilloSound(ctrl);
        ctrl->last_active = view->active;
    }
    return selectQuilloSound(ctrl, view);
}

static const char* const QUILLO_BLOCK_SHRUNK = "smaller than 76 bytes";

void runQuilloWatchPass(quillo_eyesnd_ctrl* ctrl)
{
    /* Every pass, attached or not: a unit still owed part of a frame, or a
     * frame it could not take, gets it; a lost unit is looked for. */
    if (runEyeHW) {
        serviceEyePort(&ctrl->eye[0]);
        serviceEyePort(&ctrl->eye[1]);
    }
    if (ctrl->block == NULL && attachQuilloControlBlock(ctrl) != 0) {
        tavoUSleep(QUILLO_WATCH_TICK_USEC);
        return;
    }
    quillo_xctrl_block view;
    if (readQuilloBlock(ctrl, &view) != 0) {
        shutQuilloOutputs(ctrl);
        dropQuilloControlBlock(ctrl, QUILLO_BLOCK_SHRUNK, 0);
        return;
    }
    const uint8_t active = view.active;
    if (active == 1 && serveActivePass(ctrl, &view) != 0) {
        shutQuilloOutputs(ctrl);
        dropQuilloControlBlock(ctrl, QUILLO_BLOCK_SHRUNK, 0);
        return;
    }

    tavoUSleep(QUILLO_WATCH_TICK_USEC);

    quillo_xctrl_block after;
    if (readQuilloBlock(ctrl, &after) != 0) {
        shutQuilloOutputs(ctrl);
        dropQuilloControlBlock(ctrl, QUILLO_BLOCK_SHRUNK, 0);
        return;
    }
    const int stale = isQuilloBlockStale(&after);
    if (!stale && ctrl->block_lost) {
        ctrl->block_lost = 0;
        LOG_INFO << "Control block is back: serving it again";
    }
    /* The stop is acted on at the end of the pass in which it came, from
     * the copy read after the sleep; one value decides both the close and
     * what sound follows, so a stop cannot leave resumed sound playing and
     * a restart made during the sleep gets no close frame. */
    const uint8_t now_active = after.active;
    if (!stale && now_active != 0)
        return;
    if (runEyeHW) {
        closeEye(&ctrl->eye[0]);
        closeEye(&ctrl->eye[1]);
    }
    if (runSoundHW && (stale || now_active != ctrl->last_active)) {
        pauseQuilloSound(ctrl);
        ctrl->last_active = now_active;
    }
    if (stale)
        dropQuilloControlBlock(ctrl, "heartbeat is stale", 1);
}

/* ------------------------------------------------------------------ */
/* --help, --version                                                  */
/* ------------------------------------------------------------------ */

/* The text is the manual page's own (docs/man/quillo-eyesound.8.txt), so
 * --help and the page never differ. */
static void printQuilloUsage(void)
{
    fputs(QUILLO_EYESOUND_HELP, stdout);
}

int answerQuilloInfoOption(int argc, char** argv)
{
    for (int i = 1; i < argc && argv != NULL; ++i) {
        if (argv[i] == NULL)
            continue;
        if (strcmp(argv[i], "--help") == 0) {
            printQuilloUsage();
            return 1;
        }
        if (strcmp(argv[i], "--version") == 0) {
            fputs(QUILLO_EYESOUND_VERSION, stdout);
            return 1;
        }
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* Stopping                                                           */
/* ------------------------------------------------------------------ */

static volatile sig_atomic_t quillo_stop_signal = 0;

/*
 * A stop that comes during start-up interrupts the call it lands in; one
 * that lands just before a call that then waits would not. So from the
 * stop on, until the start-up is over, a timer sends this thread SIGALRM
 * every 200 ms (its handler does nothing), and whatever call it is waiting
 * in returns with EINTR.
 */
static timer_t quillo_startup_kick;
static volatile sig_atomic_t quillo_kick_ready = 0;

static void noteQuilloStopSignal(int sig)
{
    quillo_stop_signal = sig;
    if (!quillo_kick_ready)
        return;
    struct itimerspec every = {{0, 20000000L}, {0, 1000000L}};
    timer_settime(quillo_startup_kick, 0, &every, NULL);
}

static void ignoreQuilloKick(int)
{
}

static int setQuilloStopHandler(int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = noteQuilloStopSignal;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    struct sigaction kick = sa;
    kick.sa_handler = ignoreQuilloKick;
    if (sigaction(SIGTERM, &sa, NULL) != 0 || sigaction(SIGINT, &sa, NULL) != 0 ||
        sigaction(SIGALRM, &kick, NULL) != 0) {
        LOG_ERROR << "Cannot install the SIGTERM and SIGINT handlers";
        return -1;
    }
    return 0;
}

/* The start-up timer aims at the calling thread only: a process-wide
 * signal could land on a thread that does not wait. */
static void armQuilloStartUpKick(void)
{
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = gettid(); /* glibc names no macro for it */
    if (timer_create(CLOCK_MONOTONIC, &ev, &quillo_startup_kick) == 0)
        quillo_kick_ready = 1;
}

int installQuilloStopSignals(void)
{
    int result = setQuilloStopHandler(0);
    if (!quillo_kick_ready)
        armQuilloStartUpKick();
    return result;
}

int settleQuilloStopSignals(void)
{
    if (quillo_kick_ready) {
        quillo_kick_ready = 0;
        timer_delete(quillo_startup_kick);
    }
    return setQuilloStopHandler(SA_RESTART);
}

int quilloStopSignal(void)
{
    return quillo_stop_signal;
}

/* How long the eye units are given, together, to take the close frame at
 * a stop: a real line's full output buffer (4 KiB at 115200 baud) drains
 * in about 360 ms. */
#define QUILLO_STOP_EYE_WAIT_MS 500

/* How long the playback thread is given to end after QUIT: it ends at
 * its next check (60 ms) unless it is in the middle of a scream or a
 * speech file, which it cannot leave; the process then ends under it and
 * the device is released with it. */
#define QUILLO_STOP_THREAD_WAIT_USEC 150000

static void endQuilloPlayback(quillo_eyesnd_ctrl* ctrl)
{
    quillo_hwsnd_state* snd = &ctrl->snd;
    if (snd->play_thread == 0)
        return;
    /* Nothing more to play, and the thread ends at its next check (a
     * breathing sound is cut within a period). */
    wantSoundRequest(snd, -1, "");
    quitSoundPlayback(snd);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += QUILLO_STOP_THREAD_WAIT_USEC * 1000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    if (pthread_timedjoin_np((pthread_t)snd->play_thread, NULL, &until) == 0)
        snd->play_thread = 0;
}

void stopQuilloEyeSoundProcess(quillo_eyesnd_ctrl* ctrl)
{
    LOG_INFO << "Stopping on signal " << quilloStopSignal() << ": eyes closed, sound stopped, control block detached";
    notifyQuilloStopping();
    /* Units that were never opened are never written to. */
    quillo_hweye_state* units[2];
    int count = 0;
    for (int i = 0; i < 2; ++i) {
        if (ctrl->eye[i].devname[0] != '\0' && ctrl->eye[i].fd >= 0)
            units[count++] = &ctrl->eye[i];
    }
    if (count > 0)
        closeEyesForStop(units, count, QUILLO_STOP_EYE_WAIT_MS);
    endQuilloPlayback(ctrl);
    detachQuilloControlBlock(ctrl);
}

/* ------------------------------------------------------------------ */
/* The daemon                                                         */
/* ------------------------------------------------------------------ */

int quilloEyeSoundMain(int argc, char** argv)
{
    /* Every line leaves as it is written, wherever standard output goes: a
     * journal stream or a pipe would otherwise get block-buffered console
     * messages long after the event, or never after a crash. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (answerQuilloInfoOption(argc, argv))
        return 0;
    if (!parseQuilloCommandLine(argc, argv)) {
        /* A command line that cannot work fails, with its reason at error
         * priority: as a service it must not look like a clean exit, and
         * the unit keeps systemd from restarting on this status. */
        puts("What exactly do you want me to do ? \n");
        LOG_ERROR << "Neither -eye nor -snd given: nothing to do; exiting with status " << QUILLO_EXIT_USAGE;
        return QUILLO_EXIT_USAGE;
    }
    installQuilloStopSignals();
    installQuilloBlockGuard();
    startQuilloServiceNotify();
    /* A stop during start-up cuts the step that waits short (a card whose
     * open blocks): the stop handler interrupts calls until the loop
     * starts. The threads started here never take a stop (they start with
     * SIGTERM and SIGINT blocked), so it always reaches this thread. */
    startQuilloEyeSoundProcess();
    settleQuilloStopSignals();
    if (quilloStopSignal() == 0)
        notifyQuilloReady(&hwctrl);
    while (quilloStopSignal() == 0) {
        runQuilloWatchPass(&hwctrl);
        watchQuilloSound(&hwctrl);
        notifyQuilloPass(&hwctrl);
    }
    stopQuilloEyeSoundProcess(&hwctrl);
    return 0;
}
