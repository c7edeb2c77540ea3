/*
 * QuilloEyeDrive.h - the two serial eye units.
 *
 * Each unit sits on its own serial line at 115200 8N1 and is only ever
 * written to: a reset byte (ESC) after opening, then short ASCII command
 * frames built from the control block's eye input record, and the close
 * frame "A0;" while the scenario is stopped. Ports stay open, non-blocking,
 * for the life of the process.
 */
#ifndef EYESOUND_EYE_QUILLOEYEDRIVE_H
#define EYESOUND_EYE_QUILLOEYEDRIVE_H

#include <stddef.h>
#include <stdint.h>

#include "eyesound/driver/QuilloXControlBlock.h"

/* The frame buffer; the longest frame a record can produce is 73 bytes. */
#define QUILLO_EYE_FRAME_SIZE 256

typedef struct quillo_hweye_state {
    char devname[256];
    int fd;         /* -1 before opening or when the open failed */
    uint8_t driven; /* 1 once driveEyePort has been called on the unit */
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
