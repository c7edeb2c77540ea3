/*
 * QuilloServiceNotify.h - telling the service manager how the daemon is.
 *
 * Under systemd with Type=notify the daemon reports READY=1 once start-up
 * is done, feeds the watchdog from the watch loop (so a loop that stops
 * is noticed and the service restarted), says STOPPING=1 when it stops,
 * and keeps a one-line STATUS= current: each eye unit, sound, and the
 * control block. The status is sent only when its text changes.
 *
 * Everything keys on NOTIFY_SOCKET, read once by startQuilloServiceNotify:
 * without it no function here sends or even formats anything. The
 * watchdog is fed only when WATCHDOG_USEC asks for it, every half of that
 * time at the latest (measured on the monotonic clock).
 */
#ifndef EYESOUND_DRIVER_QUILLOSERVICENOTIFY_H
#define EYESOUND_DRIVER_QUILLOSERVICENOTIFY_H

#include <stddef.h>

struct quillo_eyesnd_ctrl;

/* Reads the environment; call again to start over (tests). */
void startQuilloServiceNotify(void);

/* 1 when NOTIFY_SOCKET was set at the last start, else 0. */
int isQuilloServiceNotifyOn(void);

void notifyQuilloReady(const struct quillo_eyesnd_ctrl* ctrl);
/* Once per pass: the watchdog when due, the status when it changed. */
void notifyQuilloPass(const struct quillo_eyesnd_ctrl* ctrl);
void notifyQuilloStopping(void);

/*
 * The status line, e.g. "eyes: ttyS1 open, ttyS0 failed; sound: idle;
 * control block: attached", into buf (always terminated when size > 0).
 * Its length as snprintf counts it.
 */
int formatQuilloStatus(const struct quillo_eyesnd_ctrl* ctrl, char* buf, size_t size);

#endif
