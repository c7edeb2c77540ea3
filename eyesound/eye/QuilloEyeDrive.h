/*
 * QuilloEyeDrive.h - the two serial eye units.
 *
 * Each unit sits on its own serial line at 115200 8N1 and is only ever
 * written to: a reset byte (ESC) after opening, then short ASCII command
 * frames built from the control block's eye input record, and the close
 * frame "A0;" while the scenario is stopped. The line is raw: bytes go out
 * unchanged, nothing the unit sends is echoed or taken as flow control.
 * Ports are non-blocking and stay open for the life of the process, save
 * while a unit's device has gone away.
 */
#ifndef EYESOUND_EYE_QUILLOEYEDRIVE_H
#define EYESOUND_EYE_QUILLOEYEDRIVE_H

#include <stddef.h>
#include <stdint.h>

#include <quillo/xcontrol.h>

/* The frame buffer; the longest frame a record can produce is 73 bytes. */
#define QUILLO_EYE_FRAME_SIZE 256

/*
 * A unit receives every frame whole or not at all. A frame the line takes
 * only in part leaves its unwritten end in `rest`, and nothing newer goes
 * out before that end. A frame the line takes nothing of stays in `frame`
 * with `frame_waiting` set and goes out on a later call; a newer command
 * replaces it. A unit whose device goes away (EIO, ENXIO, ENODEV, hang-up)
 * is closed (`fd` -1, `lost` 1) and reopened about once a second; once it
 * is back it gets the reset byte and `frame` again. All zero is a unit
 * with nothing owed to it.
 */
typedef struct quillo_hweye_state {
    char devname[256];
    int fd;         /* -1 before opening, when the open failed, or while lost */
    uint8_t driven; /* 1 once driveEyePort has been called on the unit */
    uint8_t lost;          /* the device went away; reopened every second */
    uint8_t frame_waiting; /* `frame` has not been begun on the line yet */
    int rest_length;       /* bytes of `rest` the unit is still owed */
    char frame[QUILLO_EYE_FRAME_SIZE]; /* the unit's current frame: the last one commanded */
    char rest[QUILLO_EYE_FRAME_SIZE];  /* the unwritten end of a frame begun */
    int64_t reopen_at_ms;  /* CLOCK_MONOTONIC: the next reopen attempt while lost */
} quillo_hweye_state;

/* Unit 0 on "/dev/ttyS1", unit 1 on "/dev/ttyS0". */
extern const char quillo_hweye_devname[2][256];
/* What both units are sent once at start-up: lids shut, "A0R08;". */
extern const quillo_xctrl_eye_in quillo_hweye_defaultdata;

int openEyePort(quillo_hweye_state* eye);
int resetEyeDevice(quillo_hweye_state* eye);
int closeEye(quillo_hweye_state* eye);
int driveEyePort(quillo_hweye_state* eye, const quillo_xctrl_eye_in* input, quillo_xctrl_eye_in* previous);

/*
 * A unit whose port could not be opened at start-up: from now on it is
 * looked for about once a second as a lost unit is, and once it is there
 * it gets the reset byte and its current frame (the last commanded while
 * it was away). Logs one warning.
 */
void awaitEyePort(quillo_hweye_state* eye);

/*
 * The stop: each unit of `eyes` with an open port is commanded the close
 * frame, and the units are given `wait_ms` in all to take it (with what
 * they were still owed ahead of it); a line that is full is waited on, not
 * written into a lost frame. Returns as soon as every unit has it: 0, or
 * -1 when a unit has no port or did not take it in time (an error record
 * names such a unit; a lost one had its record when it was lost).
 */
int closeEyesForStop(quillo_hweye_state* const* eyes, int count, int wait_ms);

/*
 * Once per pass for each unit: notices a unit whose line has hung up,
 * reopens a lost unit when its second has passed (reset byte and current
 * frame), and sends what the unit is still owed (the end of a frame begun,
 * a frame that could not be begun). Never blocks and logs nothing per
 * attempt. Returns 0 when the unit has everything it was commanded, -1
 * when the port is not open or output still waits.
 */
int serviceEyePort(quillo_hweye_state* eye);

/*
 * The integer a unit is sent for an input value: truncation toward zero.
 * Values whose truncation has no 32-bit result (NaN, infinities,
 * magnitudes of 2^31 and more) give INT32_MIN, the same on every build.
 */
int32_t truncQuilloEyeValue(float value);

/*
 * Writes the command frame of `input` into `frame` (NUL-terminated) and
 * returns its length; 0 when `input` or `frame` is null or `size` too small
 * for any frame.
 */
size_t buildEyeCommandFrame(const quillo_xctrl_eye_in* input, char* frame, size_t size);

#endif
