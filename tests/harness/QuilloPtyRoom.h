/*
 * QuilloPtyRoom.h - a pty line that has room for exactly N more bytes.
 *
 * Used to show what a writer does with a line that takes only part of a
 * write. Nothing but system calls, so it serves both the in-process tests
 * and the rig (whose reader thread calls it).
 *
 * How: while the master side does not read, bytes written on the slave
 * side wait in the tty's flip buffers, which are taken in fixed-size
 * pieces up to a memory limit. Writes of 256 then 256-N bytes fill every
 * piece but its last N bytes, until the limit is reached (a pause that
 * brings no more room ends the fill). Reading one piece's worth from the
 * master then frees exactly one piece; the same pair of writes fills it
 * but for N bytes, and no new piece can be taken, so the next write gets
 * N bytes and no more. The piece sizes are the kernel's: the first use
 * checks the recipe on a pty of its own and refuses (-1) when the room it
 * leaves is not the room asked for.
 */
#ifndef TESTS_HARNESS_QUILLOPTYROOM_H
#define TESTS_HARNESS_QUILLOPTYROOM_H

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

/* Largest room the recipe can leave. */
#define QUILLO_PTY_ROOM_MAX 200

/* Writes filler (0xFF) on `slave` in pairs of 256 and 256-room bytes until
 * a pause brings no more room; the bytes written, or -1. */
static inline long fillQuilloPtyPieces(int slave, size_t room)
{
    char filler[256];
    memset(filler, 0xFF, sizeof filler);
    long total = 0;
    int second = 0;
    for (int quiet = 0; quiet < 3;) {
        size_t length = second ? 256 - room : 256;
        ssize_t n = write(slave, filler, length);
        if (n == (ssize_t)length) {
            total += n;
            second = !second;
            quiet = 0;
            continue;
        }
        if (n == -1 && errno != EAGAIN && errno != EINTR)
            return -1;
        if (n > 0) {
            total += n;
            second = 0;
        }
        ++quiet;
        usleep(20000);
    }
    return total;
}

/*
 * Leaves the raw line of `slave` (non-blocking) with room for exactly `room`
 * more bytes (1 to QUILLO_PTY_ROOM_MAX) while `master` is not read, by
 * writing filler (0xFF) on `slave` and reading some of it back on
 * `master` (non-blocking). Bytes read from `master` go to `taken` (may be
 * null) and are returned through *taken_size. Returns the filler bytes
 * written, or -1.
 */
static inline long leaveQuilloPtyRoomUnchecked(int slave, int master, size_t room, char* taken, size_t* taken_size)
{
    if (room < 1 || room > QUILLO_PTY_ROOM_MAX)
        return -1;
    long total = fillQuilloPtyPieces(slave, room);
    if (total < 0)
        return -1;
    char piece[512];
    ssize_t got = read(master, piece, 512 - room);
    if (got != (ssize_t)(512 - room))
        return -1;
    if (taken != NULL)
        memcpy(taken, piece, (size_t)got);
    if (taken_size != NULL)
        *taken_size = (size_t)got;
    usleep(20000);
    char filler[256];
    memset(filler, 0xFF, sizeof filler);
    if (write(slave, filler, 256) != 256 || write(slave, filler, 256 - room) != (ssize_t)(256 - room))
        return -1;
    return total + 256 + (long)(256 - room);
}

/* 1 when the recipe leaves exactly `room` bytes on this kernel. */
static inline int checkQuilloPtyRoom(size_t room)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master == -1)
        return 0;
    int slave = -1;
    int ok = 0;
    if (grantpt(master) == 0 && unlockpt(master) == 0 && ptsname(master) != NULL)
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    /* Raw, as the lines it is used on: output processing sizes writes
     * by another measure. */
    struct termios t;
    if (slave != -1 && tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    if (slave != -1 && leaveQuilloPtyRoomUnchecked(slave, master, room, NULL, NULL) > 0) {
        char probe[QUILLO_PTY_ROOM_MAX + 64];
        memset(probe, 0xFF, sizeof probe);
        ok = write(slave, probe, sizeof probe) == (ssize_t)room;
    }
    if (slave != -1)
        close(slave);
    close(master);
    return ok;
}

static inline long leaveQuilloPtyRoom(int slave, int master, size_t room, char* taken, size_t* taken_size)
{
    if (!checkQuilloPtyRoom(room))
        return -1;
    return leaveQuilloPtyRoomUnchecked(slave, master, room, taken, taken_size);
}

#endif
