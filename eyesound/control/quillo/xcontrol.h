/*
 * quillo/xcontrol.h - the control block shared with the control process.
 *
 * The control process creates the POSIX shared-memory object
 * "quilloXControlSHM" and publishes the mannequin's state in it; this
 * process maps it, reads it every tick and writes back only sound_ready.
 * The record is a wire format between two programs that may be built for
 * different word sizes, so every member has a fixed width: the heartbeat
 * in particular is two 32-bit fields and not the host's struct timeval
 * (16 bytes on x86-64). The static_asserts pin the 76-byte layout on every
 * build.
 *
 * This header is self-contained and plain C: the daemon, quilloctl, the
 * tests and every control process include the same file.
 */
#ifndef QUILLO_XCONTROL_H
#define QUILLO_XCONTROL_H

#include <stddef.h>
#include <stdint.h>

#define QUILLO_XCTRL_SHM_NAME "quilloXControlSHM"
#define QUILLO_XCTRL_BLOCK_SIZE 76

/* Inputs of one eye unit, in the order the control process writes them. */
typedef struct quillo_xctrl_eye_in {
    float lid;
    float param_b;
    float param_c;
    float param_d;
    float param_e;
    float param_r;
} quillo_xctrl_eye_in;

/* Wall-clock time as the 32-bit board writes it. */
typedef struct quillo_xctrl_time {
    int32_t tv_sec;
    int32_t tv_usec;
} quillo_xctrl_time;

typedef struct quillo_xctrl_block {
    quillo_xctrl_eye_in eye_in[2]; /* unit 0 on /dev/ttyS1, unit 1 on /dev/ttyS0 */
    int32_t sound_id;              /* -1: no request */
    float sound_volume;            /* percent of the mixer's range */
    float sound_on;                /* 1.0: on; anything else: off */
    quillo_xctrl_time heartbeat;   /* refreshed by the control process */
    float sound_ready;             /* the only member this process writes */
    uint8_t active;                /* 1 running, 0 stopped, other: neither */
    uint8_t padding[3];
} quillo_xctrl_block;

#ifdef __cplusplus
#define QUILLO_XCTRL_ASSERT static_assert
#else
#define QUILLO_XCTRL_ASSERT _Static_assert
#endif

QUILLO_XCTRL_ASSERT(sizeof(float) == 4, "float must be 32-bit");
QUILLO_XCTRL_ASSERT(sizeof(quillo_xctrl_eye_in) == 24, "eye input record is 24 bytes");
QUILLO_XCTRL_ASSERT(sizeof(quillo_xctrl_block) == QUILLO_XCTRL_BLOCK_SIZE, "control block is 76 bytes");
QUILLO_XCTRL_ASSERT(offsetof(quillo_xctrl_block, eye_in) == 0, "eye_in[0] at 0");
QUILLO_XCTRL_ASSERT(offsetof(quillo_xctrl_block, eye_in) + sizeof(quillo_xctrl_eye_in) == 24, "eye_in[1] at 24");
QUILLO_XCTRL_ASSERT(offsetof(quillo_xctrl_block, sound_id) == 48, "sound_id at 48");
QUILLO_XCTRL_ASSERT(offsetof(quillo_xctrl_block, sound_volume) == 52, "sound_volume at 52");
QUILLO_XCTRL_ASSERT(offsetof(quillo_xctrl_block, sound_on) == 56, "sound_on at 56");
QUILLO_XCTRL_ASSERT(offsetof(quillo_xctrl_block, heartbeat) + offsetof(quillo_xctrl_time, tv_sec) == 60,
                    "heartbeat.tv_sec at 60");
QUILLO_XCTRL_ASSERT(offsetof(quillo_xctrl_block, heartbeat) + offsetof(quillo_xctrl_time, tv_usec) == 64,
                    "heartbeat.tv_usec at 64");
QUILLO_XCTRL_ASSERT(offsetof(quillo_xctrl_block, sound_ready) == 68, "sound_ready at 68");
QUILLO_XCTRL_ASSERT(offsetof(quillo_xctrl_block, active) == 72, "active at 72");

#undef QUILLO_XCTRL_ASSERT

#endif
