/*
 * QuilloServiceNotify.cpp - READY, WATCHDOG, STATUS and STOPPING for systemd.
 *
 * Only the main thread calls these. The state below is the last status
 * sent and the time of the last watchdog message.
 */
#include "eyesound/driver/QuilloServiceNotify.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include "eyesound/driver/QuilloEyeSoundProcess.h"
#include "eyesound/sound/QuilloPlayback.h"
#include "foundation/log/CSLog.h"

#define QUILLO_STATUS_SIZE 256

namespace {

struct quillo_notify_state {
    bool on;
    bool failed_once;
    uint64_t watchdog_usec; /* 0: no watchdog asked for */
    int64_t last_feed_usec;
    // Last status text without any READY prefix; sendStatusIfChanged compares against it.
    char status[QUILLO_STATUS_SIZE];
};

quillo_notify_state gNotify;

// Monotonic time, so setting the wall clock can neither delay nor bunch the watchdog messages.
int64_t monotonicUsec(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* A broken socket is reported once, not on every pass. */
void sendToManager(const char* message)
{
    int r = sd_notify(0, message);
    // sd_notify gives a negative errno on failure, hence strerror(-r) below; later sends are still
    // tried after a failure, just not logged.
    if (r >= 0 || gNotify.failed_once)
        return;
    gNotify.failed_once = true;
    LOG_WARNING << "Cannot notify the service manager (" << strerror(-r) << ")";
}

// Returns a pointer into path, not a copy: "/dev/ttyS0" gives "ttyS0", and a name without a slash
// comes back whole.
const char* baseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

int formatEyes(const quillo_eyesnd_ctrl* ctrl, char* buf, size_t size)
{
    if (ctrl->eye[0].devname[0] == '\0' && ctrl->eye[1].devname[0] == '\0')
        return snprintf(buf, size, "eyes: off");
    const char* state[2];
    // lost is tested before fd, so a unit marked lost reads "looked for" whatever its descriptor
    // holds.
    for (int i = 0; i < 2; ++i)
        state[i] = ctrl->eye[i].lost ? "looked for" : ctrl->eye[i].fd >= 0 ? "open" : "failed";
    // Cutting each name at 64 characters keeps the longest text at 158 characters, within the
    // caller's 256 bytes.
    return snprintf(buf, size, "eyes: %.64s %s, %.64s %s", baseName(ctrl->eye[0].devname), state[0],
                    baseName(ctrl->eye[1].devname), state[1]);
}

const char* soundState(const quillo_eyesnd_ctrl* ctrl)
{
    if (!runSoundHW)
        return "off";
    return describeQuilloSound(&ctrl->snd);
}

// A non-null prefix forces the send even when the status is unchanged, so READY=1 cannot be
// swallowed by the comparison.
void sendStatusIfChanged(const quillo_eyesnd_ctrl* ctrl, const char* prefix)
{
    char status[QUILLO_STATUS_SIZE];
    formatQuilloStatus(ctrl, status, sizeof status);
    if (prefix == NULL && strcmp(status, gNotify.status) == 0)
        return;
    // Stored before the send and whatever its result, so a failed status is not repeated until the
    // text changes.
    snprintf(gNotify.status, sizeof gNotify.status, "%s", status);
    // The longest prefix (19) plus "STATUS=" (7), 255 characters of status and the terminator make
    // 282 bytes, within 288.
    char message[QUILLO_STATUS_SIZE + 32];
    snprintf(message, sizeof message, "%sSTATUS=%s", prefix != NULL ? prefix : "", status);
    sendToManager(message);
}

}  // namespace

// Returns snprintf's length, which exceeds the stored text when buf is too small, or 0 without a
// ctrl.
int formatQuilloStatus(const quillo_eyesnd_ctrl* ctrl, char* buf, size_t size)
{
    if (size > 0)
        buf[0] = '\0';
    if (ctrl == NULL || buf == NULL)
        return 0;
    char eyes[QUILLO_STATUS_SIZE];
    formatEyes(ctrl, eyes, sizeof eyes);
    const char* block = ctrl->block != NULL ? "attached" : ctrl->block_denied ? "no permission" : "searched for";
    return snprintf(buf, size, "%s; sound: %s; control block: %s", eyes, soundState(ctrl), block);
}

void startQuilloServiceNotify(void)
{
    memset(&gNotify, 0, sizeof gNotify);
    const char* socket = getenv("NOTIFY_SOCKET");
    gNotify.on = socket != NULL && socket[0] != '\0';
    if (!gNotify.on)
        return;
    uint64_t usec = 0;
    // The first argument 0 leaves the environment variables in place; a positive result means a
    // watchdog is expected from this process.
    if (sd_watchdog_enabled(0, &usec) > 0)
        gNotify.watchdog_usec = usec;
}

int isQuilloServiceNotifyOn(void)
{
    return gNotify.on ? 1 : 0;
}

void notifyQuilloReady(const quillo_eyesnd_ctrl* ctrl)
{
    if (!gNotify.on)
        return;
    // READY carries the first WATCHDOG=1, so the feeding interval counts from here.
    gNotify.last_feed_usec = monotonicUsec();
    sendStatusIfChanged(ctrl, gNotify.watchdog_usec > 0 ? "READY=1\nWATCHDOG=1\n" : "READY=1\n");
}

void notifyQuilloPass(const quillo_eyesnd_ctrl* ctrl)
{
    if (!gNotify.on)
        return;
    /* A playback thread that cannot be got back is left to the service
     * manager: without the watchdog it restarts the daemon. */
    const bool soundWedged =
        runSoundHW && quilloSoundProgress(&ctrl->snd, NULL) == QUILLO_SND_PROGRESS_WEDGED;
    if (gNotify.watchdog_usec > 0 && !soundWedged) {
        int64_t now = monotonicUsec();
        // Feeding at half the timeout leaves room for a late pass: with 10000000 the next message
        // goes out on the first pass at least 5000000 microseconds after the last.
        if (now - gNotify.last_feed_usec >= (int64_t)(gNotify.watchdog_usec / 2)) {
            gNotify.last_feed_usec = now;
            sendToManager("WATCHDOG=1");
        }
    }
    // Still runs when feeding is withheld, so the manager sees the current sound state.
    sendStatusIfChanged(ctrl, NULL);
}

// Bypasses sendStatusIfChanged, so gNotify.status keeps the text of the last pass.
void notifyQuilloStopping(void)
{
    if (gNotify.on)
        sendToManager("STOPPING=1\nSTATUS=stopping");
}
