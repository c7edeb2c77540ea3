/*
 * QuilloEyeSoundProcess.h - the eye-and-sound process: command line,
 * start-up and the 100 ms watch loop over the control block.
 *
 * Everything but main() lives in the eyesound library so that tests can
 * call the pieces; main() only hands its arguments to quilloEyeSoundMain.
 */
#ifndef EYESOUND_DRIVER_QUILLOEYESOUNDPROCESS_H
#define EYESOUND_DRIVER_QUILLOEYESOUNDPROCESS_H

#include <stdint.h>

#include <quillo/xcontrol.h>
#include "eyesound/eye/QuilloEyeDrive.h"
#include "eyesound/sound/QuilloSoundState.h"
#include "foundation/ipc/TAVOIPC.h"

/* The process control record: one global, zero-filled at start-up. */
typedef struct quillo_eyesnd_ctrl {
    tavo_shm_info shm;                  /* the control block segment */
    quillo_xctrl_block* block;          /* null while not attached */
    quillo_xctrl_eye_in last_eye_in[2]; /* inputs last handed to the eye drive */
    int32_t last_sound_id;              /* sound fields last acted on, */
    float last_volume;                  /* kept by the sound selection */
    float last_sound_on;
    uint8_t last_active; /* the active value sound pause/resume last followed */
    quillo_hweye_state eye[2];
    quillo_hwsnd_state snd;
    /* A block that went stale is dropped once and then watched through
     * its descriptor until it beats again, instead of being attached and
     * dropped on every pass: stale_dev/stale_ino name that object while
     * stale_known is 1. block_lost is 1 from a logged loss until the block
     * is served again, so each loss and each return is logged once. */
    uint8_t block_lost;
    /* 1 from a logged refusal to open an existing block (its permissions)
     * until the block is opened or gone. */
    uint8_t block_denied;
    uint8_t stale_known;
    uint64_t stale_dev;
    uint64_t stale_ino;
} quillo_eyesnd_ctrl;

extern quillo_eyesnd_ctrl hwctrl;
extern bool runEyeHW;
extern bool runSoundHW;
extern char quillo_hwsnd_wavefile_path[512];

/* The tick of the watch loop and the age at which a heartbeat is stale. */
#define QUILLO_WATCH_TICK_USEC 100000
#define QUILLO_HEARTBEAT_STALE_USEC 2000000

/*
 * Reads the options into the globals, in order, later ones overriding
 * earlier ones; an unknown argument is named in an error record and
 * otherwise ignored. Returns 1 when at least one
 * output (-eye, -snd) is asked for, else 0.
 */
int parseQuilloCommandLine(int argc, char** argv);

/* Start-up after the command line: clears hwctrl, brings up the outputs
 * asked for, seeds the random generator. An eye port that cannot be opened
 * does not switch the eyes off: that unit is looked for every second. */
void startQuilloEyeSoundProcess(void);
void startQuilloEyes(quillo_eyesnd_ctrl* ctrl);

/*
 * One pass of the watch loop. The block is copied at the start of the
 * pass, and the drive, the selection and the resume follow that copy; it
 * is copied again after the sleep, and the heartbeat and `active` of that
 * second copy decide the close frames and the pause, so a stop is acted on
 * in the pass it came in. A block that has become smaller than a control
 * block is dropped as a stale one is (eyes closed, sound paused, detached)
 * and searched for again.
 */
void runQuilloWatchPass(quillo_eyesnd_ctrl* ctrl);

/* 1 when the two records differ as floats (NaN counts as a difference,
 * -0.0 against 0.0 does not), else 0. */
int quilloEyeInputChanged(const quillo_xctrl_eye_in* now, const quillo_xctrl_eye_in* last);

/* 1 when the block's heartbeat is two seconds old or older, else 0. */
int isQuilloBlockStale(const quillo_xctrl_block* block);

/* Debug print of one eye input record. */
void displaySharedData(const quillo_xctrl_eye_in* data);

/*
 * --help and --version, looked for before the options are read: 1 when one
 * was found and answered on standard output (the first of them wins), else
 * 0 and nothing printed.
 */
int answerQuilloInfoOption(int argc, char** argv);

/*
 * Stopping. SIGTERM and SIGINT only note the signal (installQuilloStopSignals;
 * 0 or -1). Until settleQuilloStopSignals (0 or -1) the handler interrupts
 * the call under way (EINTR instead of a restart), so a start-up step that
 * waits ends when a stop comes; from then on calls are restarted. A stop
 * noted during start-up ends the daemon before its readiness is reported;
 * otherwise the watch loop ends after the pass under way, and
 * stopQuilloEyeSoundProcess sends both open eye units the close frame
 * (a unit whose line is full is given half a second to take it), stops
 * sound and ends the playback thread (waiting for it a little: a
 * scream or speech file cannot be cut and ends with the process), and
 * detaches the block.
 */
int installQuilloStopSignals(void);
int settleQuilloStopSignals(void);
int quilloStopSignal(void); /* the signal noted, 0 while none */
void stopQuilloEyeSoundProcess(quillo_eyesnd_ctrl* ctrl);

/* Exit status of a command line that cannot work (neither -eye nor -snd):
 * distinct from every other end, so the service's unit can refuse to
 * restart on it. */
#define QUILLO_EXIT_USAGE 2

/* The daemon: parse, start, watch until SIGTERM or SIGINT. Returns the
 * exit status: 0 after an orderly stop and after --help or --version,
 * QUILLO_EXIT_USAGE when neither output is asked for. */
int quilloEyeSoundMain(int argc, char** argv);

/*
 * The sound side of start-up and of the watch loop, kept apart so the
 * sound output plugs in here (QuilloSoundLink.cpp) without touching the
 * loop: start-up with -snd, resume when active becomes 1, pause when it
 * becomes 0 or the block is stale, and the selection on every active pass.
 */
void startQuilloSound(quillo_eyesnd_ctrl* ctrl);
void resumeQuilloSound(quillo_eyesnd_ctrl* ctrl);
void pauseQuilloSound(quillo_eyesnd_ctrl* ctrl);
void controlQuilloSound(quillo_eyesnd_ctrl* ctrl);
/* The sound selection of one pass over ctrl's block, keeping the last
 * sound fields acted on in ctrl (last_sound_id, last_volume,
 * last_sound_on); nothing without a block. */
void runQuilloSoundControl(quillo_eyesnd_ctrl* hwctrl);
/* Every pass, active or not: logs a playback thread that has stopped
 * making progress (and its return). */
void watchQuilloSound(quillo_eyesnd_ctrl* ctrl);

#endif
