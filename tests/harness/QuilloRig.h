/*
 * QuilloRig.h - virtual hardware for the eye-and-sound daemon.
 *
 * A rig runs the real daemon binary, unchanged, as root inside a private
 * mount namespace whose /dev is a fresh tmpfs holding:
 *   null, zero, urandom   binds of the host's nodes
 *   ptmx, pts/            a devpts instance of its own
 *   shm/                  a bind of the host's /dev/shm, so a control block
 *                         created outside is the one the daemon finds
 *   ttyS1, ttyS0          binds of pty slaves: virtual eye units 0 and 1,
 *                         whose masters the rig reads with time stamps
 *   mem                   a sparse file of 0xCFD00000 bytes (the audio
 *                         switch page lies in its last 4096 bytes)
 * The host's own /dev/ttyS0, /dev/ttyS1 and /dev/mem are never opened:
 * every mount happens after the child has entered its own namespace and
 * made all mounts private, and the child gives up before any mount if
 * either step fails.
 *
 * The daemon's standard output is a pty (so it is line-buffered as on a
 * console), its standard error a pipe; both are captured. An optional
 * emulator prefix (e.g. qemu-i386 -L /) runs a binary of another build.
 *
 * The control block "quilloXControlSHM" has one fixed name: a test program
 * that uses a rig calls isolateQuilloShm() first (see below), so programs
 * run side by side, and removes the block when done.
 */
#ifndef TESTS_HARNESS_QUILLORIG_H
#define TESTS_HARNESS_QUILLORIG_H

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quillo/xcontrol.h>

/* What to run and how the virtual hardware looks. */
struct quillo_rig_options {
    std::string daemon;                 /* empty: the build's quillo-eyesound */
    std::vector<std::string> args;      /* the daemon's command line */
    std::vector<std::string> env;       /* NAME=VALUE added to the environment */
    std::vector<std::string> emulator;  /* prefix; the build's own by default */
    bool use_default_emulator = true;   /* false: run `emulator` as given (may be empty) */
    bool port_present[2] = {true, true}; /* unit 0 = /dev/ttyS1, unit 1 = /dev/ttyS0 */
    std::string workdir;                /* the daemon's working directory; empty: ours */
    /* Eye lines start with the settings of a fresh serial port (echo,
     * canonical input, XON/XOFF, CR/LF mapping) rather than raw. */
    bool eye_cooked = false;
    /* Standard output is a pipe instead of a pty: what the daemon meets
     * under a service manager, where nothing makes stdio line-buffered. */
    bool stdout_pipe = false;
    /* Standard output and error are one pipe, and JOURNAL_STREAM names it,
     * as a service's stream to the journal: everything is captured as
     * standard output, and the daemon writes for the journal. */
    bool journal_stream = false;
};

/* One read from an eye unit's line: `end` bytes had arrived by `usec`. */
struct quillo_rig_chunk {
    int64_t usec; /* CLOCK_MONOTONIC, microseconds */
    size_t end;
};

struct quillo_rig {
    pid_t pid = -1;
    int status = -1; /* wait status once reaped */
    std::string error; /* why startQuilloRig failed */
    std::string stage;  /* host directory the private /dev is built on */
    int eye_master[2] = {-1, -1};
    int eye_slave[2] = {-1, -1};
    int out_master = -1;
    int out_slave = -1;
    int err_read = -1;
    int wake[2] = {-1, -1};
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::string out;
    std::string err;
    std::string eye[2];
    std::vector<quillo_rig_chunk> chunks[2];
    bool reader_done = false;
    /* Eye line faults (holdQuilloRigEye and friends), under `lock`. */
    bool eye_held[2] = {false, false};
    bool eye_unplug[2] = {false, false};
    long eye_fill[2] = {-1, -1};   /* filler bytes put in by the current hold */
    size_t eye_room[2] = {0, 0};   /* a narrowing hold: room it leaves */
    int eye_plug[2] = {-1, -1};    /* a replug's new master, for the reader */
    bool eye_cooked = false;       /* quillo_rig_options::eye_cooked */
    size_t eye_skip[2] = {0, 0};   /* filler bytes the reader still drops */
    unsigned eye_asked = 0;
    unsigned eye_done = 0;

    quillo_rig() = default;
    quillo_rig(const quillo_rig&) = delete;
    quillo_rig& operator=(const quillo_rig&) = delete;
    ~quillo_rig();
};

/* Monotonic clock in microseconds, the rig's time base. */
int64_t quilloRigNow(void);

/* The build's bin directory and its emulator prefix (empty natively). */
std::string quilloRigBinDir(void);
std::vector<std::string> quilloRigEmulator(void);

/* Starts the daemon; 0, or -1 with the reason in rig->error. */
int startQuilloRig(quillo_rig* rig, const quillo_rig_options& options);
/* Kills the daemon with SIGKILL (no orderly stop), reaps it, drains its output.
 * Safe to call twice; returns the wait status. */
int stopQuilloRig(quillo_rig* rig);
/* Waits for the daemon to end by itself; true with *status set if it did. */
bool waitQuilloRigExit(quillo_rig* rig, int timeout_ms, int* status);
bool isQuilloRigRunning(quillo_rig* rig);

/* Copies of what was captured so far. */
std::string quilloRigStdout(quillo_rig* rig);
std::string quilloRigStderr(quillo_rig* rig);
std::string quilloRigEye(quillo_rig* rig, int unit);
size_t quilloRigEyeSize(quillo_rig* rig, int unit);
/* When the byte at `index` of a unit's stream was read (0 if not yet). */
int64_t quilloRigEyeTime(quillo_rig* rig, int unit, size_t index);

/* Waits until `needle` appears in a unit's stream at or after `from`;
 * true with *at (its offset) set, false after timeout_ms. */
bool waitQuilloRigEye(quillo_rig* rig, int unit, const std::string& needle, size_t from, int timeout_ms,
                      size_t* at = nullptr);
/* Waits until a unit's stream holds at least `size` bytes. */
bool waitQuilloRigEyeSize(quillo_rig* rig, int unit, size_t size, int timeout_ms);
/* Waits until `needle` appears in standard output (or error) at or after `from`. */
bool waitQuilloRigStdout(quillo_rig* rig, const std::string& needle, size_t from, int timeout_ms,
                         size_t* at = nullptr);
bool waitQuilloRigStderr(quillo_rig* rig, const std::string& needle, size_t from, int timeout_ms);

/*
 * Faults on an eye unit's line (unit 0 = /dev/ttyS1, 1 = /dev/ttyS0).
 *
 * Hold: the unit stops reading and its input queue is filled to the brim
 * with 0xFF bytes (which the daemon never sends), so the daemon's
 * non-blocking writes fail at once with EAGAIN. Returns the filler bytes
 * it took, or -1. Release: the unit reads again; the filler is dropped
 * from its stream, bytes queued before the hold are kept. Unplug: the
 * unit's end of the line is closed for good, so the daemon's writes fail
 * with an error (EIO); 0 or -1.
 */
long holdQuilloRigEye(quillo_rig* rig, int unit);
int releaseQuilloRigEye(quillo_rig* rig, int unit);
int unplugQuilloRigEye(quillo_rig* rig, int unit);
/*
 * Narrow: a hold that leaves the unit's line room for exactly `room` more
 * bytes (1 to 200; see QuilloPtyRoom.h), so the daemon's next write is
 * taken only in part. Returns the filler bytes, or -1 (also on a kernel
 * whose pty buffers do not follow the recipe). Release as after a hold.
 */
long narrowQuilloRigEye(quillo_rig* rig, int unit, size_t room);
/*
 * Replug after an unplug: a new pty of the daemon's devpts is bound at
 * the unit's node in the daemon's namespace, and the unit reads from it
 * into the same stream. While unplugged, the node leads to the dead pty
 * (its writes fail with EIO). 0 or -1.
 */
int replugQuilloRigEye(quillo_rig* rig, int unit);
/* A port that was absent at start-up (port_present false) appears: a new
 * pty is bound at the unit's node, as a replug does. 0 or -1. */
int plugQuilloRigEye(quillo_rig* rig, int unit);
/* Bytes the unit sends on its line (the daemon may echo them); 0 or -1. */
int sendQuilloRigEye(quillo_rig* rig, int unit, const std::string& bytes);

/* ------------------------------------------------------------------ */
/* The control side: the quilloctl peer and direct block access       */
/* ------------------------------------------------------------------ */

/* Runs `quilloctl ARGS...` to its end; its exit status (or -1). */
int runQuilloCtl(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr);

/* A running `quilloctl serve` with a pid file of its own. */
struct quillo_ctl_serve {
    pid_t pid = -1;
    std::string pidfile;
    ~quillo_ctl_serve();
};
/* Starts serve --force (extra arguments such as --stalled are passed on)
 * and waits until the block exists; 0 or -1. */
int startQuilloCtlServe(quillo_ctl_serve* serve, const std::vector<std::string>& extra = {});
/* Stall / resume its heartbeat through `quilloctl stall|resume`. */
int stallQuilloCtlServe(quillo_ctl_serve* serve);
int resumeQuilloCtlServe(quillo_ctl_serve* serve);
/* SIGTERM and reap; the block stays in place. */
void stopQuilloCtlServe(quillo_ctl_serve* serve);

/*
 * Gives the calling process (and so every quilloctl and daemon it starts)
 * a /dev/shm of its own: a private mount namespace with a fresh tmpfs on
 * /dev/shm. Test programs of different build trees running at the same
 * time then no longer share the one block name. Call it before any thread
 * is started (unshare refuses a multi-threaded process); 0, or -1 when the
 * process keeps the machine's /dev/shm.
 */
int isolateQuilloShm(void);

/* Maps the live block (null when missing or too small); unmap when done. */
quillo_xctrl_block* mapQuilloBlock(void);
void unmapQuilloBlock(quillo_xctrl_block* block);
/* Removes the block's name, ignoring a missing one. */
void removeQuilloBlock(void);

#endif
