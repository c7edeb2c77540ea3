/*
 * xcontrol.c - opening the control block and driving it as a control
 * process must.
 *
 * The block is created in the group the daemon's service runs in, with
 * mode 0660 whatever the umask, so a daemon without the right to override
 * file permissions can open it. A sound request follows the handshake on
 * sound_ready (wait for 1, write the ID, wait for it to leave 1), which is
 * what keeps a request from being dropped by the daemon unseen or played
 * twice. Every wait polls the block and, once the caller beats the
 * heartbeat through this library, keeps beating it, so a long wait never
 * makes the daemon give the block up.
 *
 * A request ends in one of four ways the caller can act on: taken; dropped
 * (no card: nothing is left in the block that could play later); timed
 * out before anything was written; or written and still pending, which
 * only the caller can withdraw. A block the daemon's service may not open
 * is told at open, since the daemon's refusal reaches only its journal.
 */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "quillo/xcontrol.h"

/* Polling period of the waits: the daemon writes sound_ready once a pass
 * (about 100 ms), and a breathing request shows 0 for one pass only. */
#define POLL_US 5000
/* Two passes of the daemon: long enough for it to see a -1 written. */
#define REPEAT_GAP_MS 250

static void unset(quillo_xctrl* ctl)
{
    ctl->block = NULL;
    ctl->fd = -1;
    ctl->created = 0;
    ctl->in_group = 0;
    ctl->beating = 0;
    ctl->daemon_may_open = 0;
}

/* The group id of "quillo", or -1 when there is none. */
static gid_t quilloGroup(int* found)
{
    char buf[4096];
    struct group gr;
    struct group* result = NULL;
    *found = getgrnam_r(QUILLO_XCTRL_GROUP, &gr, buf, sizeof buf, &result) == 0 && result != NULL;
    return *found ? gr.gr_gid : (gid_t)-1;
}

/* A new object: the group the daemon shares, then 0660 past the umask. A
 * caller outside the group cannot give it away (EPERM): the object keeps
 * the caller's group then, which is reported through in_group. */
static int setUpNew(quillo_xctrl* ctl)
{
    int found = 0;
    gid_t gid = quilloGroup(&found);
    if (found && fchown(ctl->fd, (uid_t)-1, gid) == 0)
        ctl->in_group = 1;
    return fchmod(ctl->fd, 0660);
}

/* Whether the daemon's service may read and write an object of this owner,
 * group and mode. It runs as root in the groups root and "quillo" without
 * the right to override permissions, so the kernel looks at the owner's
 * bits when root owns the object, else at the group's when the object is
 * in one of those groups, else at the others'. */
static int daemonMayOpen(const struct stat* st, int haveGroup, gid_t quillo)
{
    mode_t rw = S_IROTH | S_IWOTH;
    if (st->st_uid == 0)
        rw = S_IRUSR | S_IWUSR;
    else if (st->st_gid == 0 || (haveGroup && st->st_gid == quillo))
        rw = S_IRGRP | S_IWGRP;
    return (st->st_mode & rw) == rw;
}

/* The one line that tells a control process's programmer why the daemon
 * will never answer: its own refusal goes to its journal only. */
static void tellNotOpenable(const struct stat* st)
{
    char buf[4096];
    struct passwd pw;
    struct passwd* owner = NULL;
    struct group gr;
    struct group* group = NULL;
    char ownerName[32];
    char groupName[32];
    if (getpwuid_r(st->st_uid, &pw, buf, sizeof buf, &owner) == 0 && owner != NULL)
        snprintf(ownerName, sizeof ownerName, "%s", owner->pw_name);
    else
        snprintf(ownerName, sizeof ownerName, "%u", (unsigned)st->st_uid);
    if (getgrgid_r(st->st_gid, &gr, buf, sizeof buf, &group) == 0 && group != NULL)
        snprintf(groupName, sizeof groupName, "%s", group->gr_name);
    else
        snprintf(groupName, sizeof groupName, "%u", (unsigned)st->st_gid);
    fprintf(stderr,
            "quillo_xctrl_open: the daemon cannot open the control block \"%s\" (owner %s, group %s, mode %04o): "
            "it will never serve it, and every request stays pending; add the block's owner to group %s "
            "(adduser %s %s, then log in again) and create the block anew, or create it as root\n",
            QUILLO_XCTRL_SHM_NAME, ownerName, groupName, (unsigned)(st->st_mode & 07777), QUILLO_XCTRL_GROUP,
            ownerName, QUILLO_XCTRL_GROUP);
}

int quillo_xctrl_open(quillo_xctrl* ctl, int flags)
{
    if (ctl == NULL) {
        errno = EINVAL;
        return -1;
    }
    unset(ctl);
    const int create = (flags & QUILLO_XCTRL_CREATE) != 0;
    ctl->fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0660);
    if (ctl->fd == -1 && create && errno == EEXIST)
        ctl->fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDWR, 0660);
    else if (ctl->fd != -1 && create)
        ctl->created = 1;
    if (ctl->fd == -1)
        return -1;
    if (ctl->created && setUpNew(ctl) != 0)
        goto fail;
    struct stat st;
    if (fstat(ctl->fd, &st) != 0)
        goto fail;
    int haveGroup = 0;
    gid_t quillo = quilloGroup(&haveGroup);
    if (!ctl->created)
        ctl->in_group = haveGroup && st.st_gid == quillo;
    ctl->daemon_may_open = daemonMayOpen(&st, haveGroup, quillo);
    if (!ctl->daemon_may_open && haveGroup && !(flags & QUILLO_XCTRL_QUIET))
        tellNotOpenable(&st);
    if (st.st_size < (off_t)sizeof(quillo_xctrl_block)) {
        if (!create) {
            errno = EINVAL; /* too small to be a block: the daemon refuses it as well */
            goto fail;
        }
        if (ftruncate(ctl->fd, sizeof(quillo_xctrl_block)) != 0)
            goto fail;
    }
    void* map = mmap(NULL, sizeof(quillo_xctrl_block), PROT_READ | PROT_WRITE, MAP_SHARED, ctl->fd, 0);
    if (map == MAP_FAILED)
        goto fail;
    ctl->block = (quillo_xctrl_block*)map;
    return 0;

fail:;
    int saved = errno;
    if (ctl->created)
        shm_unlink(QUILLO_XCTRL_SHM_NAME);
    close(ctl->fd);
    unset(ctl);
    errno = saved;
    return -1;
}

void quillo_xctrl_close(quillo_xctrl* ctl)
{
    if (ctl == NULL)
        return;
    if (ctl->block != NULL)
        munmap(ctl->block, sizeof(quillo_xctrl_block));
    if (ctl->fd != -1)
        close(ctl->fd);
    unset(ctl);
}

int quillo_xctrl_remove(void)
{
    return shm_unlink(QUILLO_XCTRL_SHM_NAME);
}

void quillo_xctrl_beat(quillo_xctrl* ctl)
{
    if (ctl == NULL || ctl->block == NULL)
        return;
    struct timeval now;
    gettimeofday(&now, NULL);
    /* The board's clock fields are 32 bits wide; the daemon compares the
     * same 32 bits. */
    ctl->block->heartbeat.tv_sec = (int32_t)now.tv_sec;
    ctl->block->heartbeat.tv_usec = (int32_t)now.tv_usec;
    ctl->beating = 1;
}

int64_t quillo_xctrl_heartbeat_age(const quillo_xctrl_block* block)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    quillo_xctrl_time beat;
    memcpy(&beat, (const void*)&block->heartbeat, sizeof beat);
    return ((int64_t)now.tv_sec - beat.tv_sec) * 1000000 + ((int64_t)now.tv_usec - beat.tv_usec);
}

int quillo_xctrl_is_fresh(const quillo_xctrl_block* block)
{
    return block != NULL && quillo_xctrl_heartbeat_age(block) < QUILLO_XCTRL_STALE_US;
}

int quillo_xctrl_set_eye(quillo_xctrl* ctl, int unit, const quillo_xctrl_eye_in* input)
{
    if (ctl == NULL || ctl->block == NULL || input == NULL || unit < 0 || unit > 1)
        return -1;
    ctl->block->eye_in[unit] = *input;
    return 0;
}

void quillo_xctrl_set_active(quillo_xctrl* ctl, uint8_t active)
{
    if (ctl != NULL && ctl->block != NULL)
        ctl->block->active = active;
}

void quillo_xctrl_set_sound(quillo_xctrl* ctl, float volume, int on)
{
    if (ctl == NULL || ctl->block == NULL)
        return;
    ctl->block->sound_volume = volume;
    ctl->block->sound_on = on ? 1.0f : 0.0f;
}

/* The daemon writes this member from another process: read it afresh. */
static float readReady(const quillo_xctrl* ctl)
{
    return *(volatile const float*)&ctl->block->sound_ready;
}

static int64_t nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* One poll step of a wait: sleep, and beat for a caller that beats. */
static void pollStep(quillo_xctrl* ctl)
{
    struct timespec step = {0, POLL_US * 1000L};
    nanosleep(&step, NULL);
    if (ctl->beating)
        quillo_xctrl_beat(ctl);
}

/* Waits up to ms for sound_ready to be `want` (leave == 0) or to be
 * anything but `want` (leave == 1); the last value read. */
static float waitReady(quillo_xctrl* ctl, float want, int leave, int ms)
{
    const int64_t end = nowMs() + ms;
    for (;;) {
        float r = readReady(ctl);
        if ((r == want) != leave || nowMs() >= end)
            return r;
        pollStep(ctl);
    }
}

static void hold(quillo_xctrl* ctl, int ms)
{
    const int64_t end = nowMs() + ms;
    while (nowMs() < end)
        pollStep(ctl);
}

/* Waits up to ms for sound_ready to come to 1, or to read -1: a card that
 * is away is answered at once, since waiting for it to come back would
 * play the sound as late as it comes. The last value read. */
static float waitForTurn(quillo_xctrl* ctl, int ms)
{
    const int64_t end = nowMs() + ms;
    for (;;) {
        float r = readReady(ctl);
        if (r == QUILLO_XCTRL_READY_IDLE || r == QUILLO_XCTRL_READY_NO_CARD || nowMs() >= end)
            return r;
        pollStep(ctl);
    }
}

quillo_xctrl_result quillo_xctrl_request(quillo_xctrl* ctl, int32_t id, int idle_ms)
{
    if (ctl == NULL || ctl->block == NULL || id == QUILLO_XCTRL_NO_SOUND || idle_ms < 0)
        return QUILLO_XCTRL_ERROR;
    /* 1: only an idle daemon hands a new ID over. */
    float r = waitForTurn(ctl, idle_ms);
    if (r == QUILLO_XCTRL_READY_NO_CARD)
        return QUILLO_XCTRL_DROPPED;
    if (r != QUILLO_XCTRL_READY_IDLE)
        return QUILLO_XCTRL_TIMED_OUT;
    volatile int32_t* slot = &ctl->block->sound_id;
    /* 2: the daemon acts on a change of the ID only. The card may go in
     * the meantime; -1 is no request, so nothing is pending then. */
    if (*slot == id) {
        *slot = QUILLO_XCTRL_NO_SOUND;
        hold(ctl, REPEAT_GAP_MS);
        if (readReady(ctl) == QUILLO_XCTRL_READY_NO_CARD)
            return QUILLO_XCTRL_DROPPED;
    }
    /* 3 and 4. */
    *slot = id;
    r = waitReady(ctl, QUILLO_XCTRL_READY_IDLE, 1, QUILLO_XCTRL_TAKE_MS);
    if (r == QUILLO_XCTRL_READY_BUSY)
        return QUILLO_XCTRL_TAKEN;
    if (r == QUILLO_XCTRL_READY_NO_CARD) {
        /* The daemon counts an ID seen without a card as done; one it has
         * not seen yet must not play when the card is back. */
        *slot = QUILLO_XCTRL_NO_SOUND;
        return QUILLO_XCTRL_DROPPED;
    }
    return QUILLO_XCTRL_PENDING;
}

float quillo_xctrl_wait_idle(quillo_xctrl* ctl, int ms)
{
    if (ctl == NULL || ctl->block == NULL)
        return QUILLO_XCTRL_READY_NO_CARD;
    return waitReady(ctl, QUILLO_XCTRL_READY_BUSY, 1, ms < 0 ? 0 : ms);
}

const char* quillo_xctrl_result_text(quillo_xctrl_result result)
{
    switch (result) {
    case QUILLO_XCTRL_TAKEN:
        return "taken";
    case QUILLO_XCTRL_DROPPED:
        return "dropped";
    case QUILLO_XCTRL_TIMED_OUT:
        return "timed out";
    case QUILLO_XCTRL_PENDING:
        return "pending";
    case QUILLO_XCTRL_ERROR:
        break;
    }
    return "error";
}
