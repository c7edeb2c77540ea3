/*
 * quillo/xcontrol.h - the control block shared with the control process,
 * and the small C library that control processes use to drive it.
 *
 * The control process creates the POSIX shared-memory object
 * "quilloXControlSHM" and publishes the mannequin's state in it; the
 * eye-and-sound daemon maps it, reads it every pass (about 100 ms) and
 * writes back only sound_ready. The record is a wire format between two
 * programs that may be built for different word sizes, so every member has
 * a fixed width: the heartbeat in particular is two 32-bit fields and not
 * the host's struct timeval (16 bytes on x86-64). The compile-time checks
 * pin the 76-byte little-endian layout on every build; nothing here may
 * change it.
 *
 * This header is self-contained and compiles as C99, C11 and C17 and as
 * C++98 up to C++20, with or without the compilers' GNU extensions: the
 * daemon, quilloctl, the tests and every control process include the same
 * file. The functions declared in its second half live in
 * libquillo-xcontrol.a (pkg-config quillo-xcontrol), built
 * position-independent so it links into programs and shared libraries
 * alike; the layout alone needs no library. docs/control-block.md is the
 * protocol document and the library's reference.
 */
#ifndef QUILLO_XCONTROL_H
#define QUILLO_XCONTROL_H

#include <stddef.h>
#include <stdint.h>

#define QUILLO_XCTRL_SHM_NAME "quilloXControlSHM"
#define QUILLO_XCTRL_BLOCK_SIZE 76

/* Sound IDs: the top four bits (of the ID taken as unsigned) give the
 * class the daemon acts on. */
#define QUILLO_XCTRL_NO_SOUND (-1) /* no request; also what a repeat writes first */
#define QUILLO_XCTRL_CLASS(id) ((unsigned)(((uint32_t)(id)) >> 28))
#define QUILLO_XCTRL_CLASS_BREATHING 0u  /* built in, interruptible, 60 % volume */
#define QUILLO_XCTRL_CLASS_SCREAM 1u     /* built in, played to its end */
#define QUILLO_XCTRL_CLASS_SPEECH_MIN 2u /* 2 to 7: speech by number */
#define QUILLO_XCTRL_CLASS_SPEECH_MAX 7u
#define QUILLO_XCTRL_CLASS_STATE_MIN 8u  /* 8 to 10: speech by scenario state */
#define QUILLO_XCTRL_CLASS_STATE_MAX 10u

/* The built-in sounds (loaded into memory at the daemon's start). */
#define QUILLO_XCTRL_INHALING 0x00000001
#define QUILLO_XCTRL_GURGLING 0x00000002 /* repeats until another request or a pause */
#define QUILLO_XCTRL_EXHALING 0x00000003
#define QUILLO_XCTRL_SCREAM_LOW 0x10000001
#define QUILLO_XCTRL_SCREAM_MED 0x10000002
#define QUILLO_XCTRL_SCREAM_HIGH 0x10000003

/* Speech by number: the speech configuration's `id` n (0 to 2147483647)
 * gives the sound ID 0x20000000 | n, as the daemon files it. Numbers 0 to
 * QUILLO_XCTRL_SPEECH_NUMBER_MAX give distinct IDs (0x20000000 to
 * 0x3FFFFFFF); a larger number is ORed in all the same and may share its
 * ID with a smaller one. */
#define QUILLO_XCTRL_SPEECH_BASE 0x20000000
#define QUILLO_XCTRL_SPEECH_NUMBER_MAX 0x1FFFFFFF
#define QUILLO_XCTRL_SPEECH(n) ((int32_t)(0x20000000u | ((uint32_t)(n)&0x7FFFFFFFu)))

/* Values of sound_ready, written by the daemon. */
#define QUILLO_XCTRL_READY_IDLE 1.0f     /* the next change of sound_id is handed over */
#define QUILLO_XCTRL_READY_BUSY 0.0f     /* a request is pending or a scream/speech plays */
#define QUILLO_XCTRL_READY_NO_CARD (-1.0f) /* no sound card open: requests are not taken */

/* Values of active. Anything else: neither running nor stopped (only the
 * heartbeat is watched). */
#define QUILLO_XCTRL_STOPPED 0
#define QUILLO_XCTRL_RUNNING 1

/* A heartbeat this old (wall clock, microseconds) or older is stale. */
#define QUILLO_XCTRL_STALE_US 2000000

/* Inputs of one eye unit, in the order the control process writes them.
 * Each value is truncated toward zero to an integer and sent as one letter
 * of the unit's frame: lid A (0 = shut; then only A and R are sent),
 * param_r R (two digits at least), param_b B, param_c C, param_d D,
 * param_e E. */
typedef struct quillo_xctrl_eye_in {
    float lid;
    float param_b;
    float param_c;
    float param_d;
    float param_e;
    float param_r;
} quillo_xctrl_eye_in;

/* Wall-clock time (gettimeofday) as the 32-bit board writes it. */
typedef struct quillo_xctrl_time {
    int32_t tv_sec;
    int32_t tv_usec;
} quillo_xctrl_time;

/* The block, 76 bytes, little-endian, no padding but the last three bytes.
 * Every member but sound_ready is written by the control process. */
typedef struct quillo_xctrl_block {
    quillo_xctrl_eye_in eye_in[2]; /* offset 0, 24: unit 0 on /dev/ttyS1, unit 1 on /dev/ttyS0 */
    int32_t sound_id;              /* 48: the requested sound ID; -1: no request */
    float sound_volume;            /* 52: 0 to 100, percent of the mixer's range */
    float sound_on;                /* 56: exactly 1.0: on; anything else (NaN too): off */
    quillo_xctrl_time heartbeat;   /* 60, 64: refreshed by the control process */
    float sound_ready;             /* 68: 1, 0 or -1; the only member the daemon writes */
    uint8_t active;                /* 72: 1 running, 0 stopped, other: neither */
    uint8_t padding[3];            /* 73: unused, keep 0 */
} quillo_xctrl_block;

/* The layout checks: the language's own static assertion where it has one,
 * else an array type whose size turns negative when the check fails (C99,
 * C++98), named after its line so each check declares its own type. */
#if (defined(__cplusplus) && __cplusplus >= 201103L) || \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define QUILLO_XCTRL_ASSERT(cond, text) static_assert(cond, text)
#else
#define QUILLO_XCTRL_ASSERT(cond, text) _Static_assert(cond, text)
#endif
#else
#define QUILLO_XCTRL_ASSERT_NAME2(line) quillo_xctrl_layout_check_##line
#define QUILLO_XCTRL_ASSERT_NAME(line) QUILLO_XCTRL_ASSERT_NAME2(line)
#define QUILLO_XCTRL_ASSERT(cond, text) typedef char QUILLO_XCTRL_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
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
#undef QUILLO_XCTRL_ASSERT_NAME
#undef QUILLO_XCTRL_ASSERT_NAME2

/* ------------------------------------------------------------------ */
/* libquillo-xcontrol: the work every control process repeats          */
/* ------------------------------------------------------------------ */

#ifdef __cplusplus
extern "C" {
#endif

/* An open block. Fill nothing in: quillo_xctrl_open sets every member. */
typedef struct quillo_xctrl {
    quillo_xctrl_block* block; /* the shared mapping, 76 bytes */
    int fd;                    /* the object's descriptor, kept open */
    int created;               /* 1: this open created the object */
    int in_group;              /* 1: the object's group is "quillo" (set when created here) */
    int beating;               /* 1 once quillo_xctrl_beat ran: waits keep beating */
    int daemon_may_open;       /* 1: the daemon's service may read and write the object */
} quillo_xctrl;

/* Flags of quillo_xctrl_open. */
#define QUILLO_XCTRL_CREATE 1 /* create the object when it is missing */
#define QUILLO_XCTRL_QUIET 2  /* write no line on stderr (daemon_may_open still tells) */

/* The group the daemon's service runs in, which control processes share. */
#define QUILLO_XCTRL_GROUP "quillo"

/*
 * Opens the block "quilloXControlSHM" and maps it. With QUILLO_XCTRL_CREATE
 * a missing object is created: mode 0660 whatever the umask and, when the
 * group "quillo" exists and may be given (the caller is root or a member),
 * that group (in_group 1); otherwise the caller's group (in_group 0), which
 * the daemon can open only as root or as a member. An object smaller than
 * 76 bytes is sized to 76 with CREATE and refused without. An existing
 * object keeps its owner, group and mode.
 * daemon_may_open tells whether the daemon's service (root without the
 * right to override file permissions, in the groups root and "quillo")
 * may read and write the object by its owner, group and mode. When it may
 * not, the daemon never serves the block: sound_ready keeps its value (0
 * in a new block, so every request times out). On a machine that has the group
 * "quillo" (the daemon's package is installed) open then also writes one
 * line on stderr, unless QUILLO_XCTRL_QUIET is given, naming the object's
 * owner, group and mode and the cure; the block is open all the same.
 * Result: 0, or -1 with errno set and *ctl unmapped (block NULL, fd -1).
 */
int quillo_xctrl_open(quillo_xctrl* ctl, int flags);

/* Unmaps and closes; the object stays (quillo_xctrl_remove takes its name). */
void quillo_xctrl_close(quillo_xctrl* ctl);

/* Removes the object's name; mappings live on. 0, or -1 with errno set. */
int quillo_xctrl_remove(void);

/* Writes the wall clock into the heartbeat. Call it more often than every
 * two seconds (every 100 to 500 ms is usual) for as long as the block is
 * served. From the first call on, the library's waits call it too. */
void quillo_xctrl_beat(quillo_xctrl* ctl);

/* Age of the block's heartbeat in microseconds against the wall clock now;
 * negative when it lies in the future. */
int64_t quillo_xctrl_heartbeat_age(const quillo_xctrl_block* block);

/* 1 when the heartbeat is fresh as the daemon judges it (less than two
 * seconds old, or in the future), so some process serves the block. */
int quillo_xctrl_is_fresh(const quillo_xctrl_block* block);

/* Writes the six inputs of eye unit 0 (/dev/ttyS1) or 1 (/dev/ttyS0);
 * 0, or -1 for another unit or a NULL input. */
int quillo_xctrl_set_eye(quillo_xctrl* ctl, int unit, const quillo_xctrl_eye_in* input);

/* Writes active: QUILLO_XCTRL_RUNNING or QUILLO_XCTRL_STOPPED. */
void quillo_xctrl_set_active(quillo_xctrl* ctl, uint8_t active);

/* Writes sound_volume (0 to 100) and sound_on (1.0 when on is non-zero,
 * else 0.0). */
void quillo_xctrl_set_sound(quillo_xctrl* ctl, float volume, int on);

/* What became of a request. */
typedef enum quillo_xctrl_result {
    QUILLO_XCTRL_TAKEN = 0,     /* the daemon handed it to its playback thread */
    QUILLO_XCTRL_DROPPED = 1,   /* no sound card (sound_ready -1): never played, nothing left pending */
    QUILLO_XCTRL_TIMED_OUT = 2, /* sound_ready never came to 1 (still busy, no daemon): nothing written */
    QUILLO_XCTRL_PENDING = 3,   /* written, not taken in time: the daemon may still take it */
    QUILLO_XCTRL_ERROR = -1     /* bad arguments */
} quillo_xctrl_result;

/* How long quillo_xctrl_request waits for the daemon to take a request
 * it has written (one pass is about 100 ms). */
#define QUILLO_XCTRL_TAKE_MS 1000

/*
 * Requests sound id by the rule of the protocol, so that a request is
 * never lost nor played twice:
 *  1. wait up to idle_ms for sound_ready 1 (a scream or speech may still
 *     play): -1, read at any time, gives DROPPED at once; not 1 after
 *     idle_ms gives TIMED_OUT; in both cases nothing is written;
 *  2. when sound_id already holds id, write -1 and wait 250 ms (two
 *     passes), so the daemon sees a change; -1 then gives DROPPED;
 *  3. write id;
 *  4. wait up to QUILLO_XCTRL_TAKE_MS for sound_ready to leave 1: 0 gives
 *     TAKEN; -1 gives DROPPED, and -1 is written back so the ID cannot be
 *     taken later; still 1 gives PENDING: the ID stays written (the
 *     scenario is not running, or no daemon serves the block) and the
 *     daemon takes it as soon as it looks, however late. To withdraw it,
 *     write -1 into sound_id.
 * A repeat of the ID in the block costs step 2's -1 and 250 ms; a caller
 * that writes -1 once a scream or speech is TAKEN (not breathing, which -1
 * stops) never pays it, and a restarted daemon does not play it again.
 * active, sound_on and sound_volume are the caller's to set beforehand.
 * Blocks for up to idle_ms + 250 + QUILLO_XCTRL_TAKE_MS milliseconds,
 * polling every 5 ms and beating the heartbeat if the caller does.
 */
quillo_xctrl_result quillo_xctrl_request(quillo_xctrl* ctl, int32_t id, int idle_ms);

/* Waits up to ms for sound_ready to leave 0 (the scream or speech has ended,
 * or the card went away), beating as quillo_xctrl_request does. Result: the
 * value last read (1, -1, or 0 after ms). */
float quillo_xctrl_wait_idle(quillo_xctrl* ctl, int ms);

/* A short English word for a result: "taken", "dropped", "timed out",
 * "pending", "error" (also for a value that is not a result). */
const char* quillo_xctrl_result_text(quillo_xctrl_result result);

/* ------------------------------------------------------------------ */
/* Scenario-state sound IDs                                             */
/* ------------------------------------------------------------------ */

/* One accepted text of a state element. */
typedef struct quillo_scenario_word {
    const char* word;     /* the element's text, compared exactly */
    uint32_t value;       /* the field's value in the sound ID */
    const char* fileMark; /* non-NULL: the value holds only for file names containing it */
} quillo_scenario_word;

/* One field of a scenario-state sound ID: four bits at shift. */
typedef struct quillo_scenario_field {
    const char* key;     /* command-line key: "trauma", "rate", ... */
    const char* element; /* configuration element: "TypeOfTrauma", ... */
    const char* label;   /* words for a report: "respiratory rate" */
    int shift;           /* lowest bit of the field in the sound ID */
    const quillo_scenario_word* words;
    int count;
} quillo_scenario_field;

/* The six fields, from the top bits down: trauma (31-28), consciousness
 * (27-24), respiratory rate (23-20), treatment (19-16), medic near
 * (15-12), location (11-8). Bits 7-0 are 0. This is the one table: the
 * daemon's tools and the protocol document are made from it. */
#define QUILLO_SCENARIO_FIELD_COUNT 6
extern const quillo_scenario_field quillo_scenario_fields[QUILLO_SCENARIO_FIELD_COUNT];

/* Indexes in quillo_scenario_fields. */
#define QUILLO_SCENARIO_TRAUMA 0
#define QUILLO_SCENARIO_CONSCIOUSNESS 1
#define QUILLO_SCENARIO_RATE 2
#define QUILLO_SCENARIO_TREATMENT 3
#define QUILLO_SCENARIO_MEDIC 4
#define QUILLO_SCENARIO_LOCATION 5

/* The file mark of the trauma word "Amputation": a file listed under a state
 * whose name contains it gives trauma value 9 instead of 8. */
#define QUILLO_SCENARIO_BLEEDING "Bleeding"

/*
 * The row of field whose word is text and whose file mark (if any) occurs
 * in file (file may be NULL: no mark occurs). A row with a matching mark
 * wins over the plain row of the same word. Result: the row, or NULL when
 * the text is not a word of the field.
 */
const quillo_scenario_word* quillo_xctrl_find_word(const quillo_scenario_field* field, const char* text,
                                                   const char* file);

/*
 * The sound ID of a scenario state given by its six words in field order
 * (trauma, consciousness, rate, treatment, medic, location; e.g.
 * "Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh"
 * gives 0x81111300). file is the name of the file the configuration lists
 * under the state, or NULL: it matters only for "Amputation", which gives
 * trauma 9 when file contains "Bleeding". Result: the ID, or -1 when a
 * word is NULL or not a word of its field.
 */
int32_t quillo_xctrl_state_id(const char* const words[QUILLO_SCENARIO_FIELD_COUNT], const char* file);

#ifdef __cplusplus
}
#endif

#endif
