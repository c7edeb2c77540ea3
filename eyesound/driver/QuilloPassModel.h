/*
 * QuilloPassModel.h - what the mannequin must do for a given control block,
 * written down once as a reference: the watch pass, the sound selection and
 * the playback thread together must never do anything these rules forbid,
 * whatever the order in which the control process writes the block.
 *
 * The rules look at the block as it stands (a view) and at its history (the
 * views before). They are what the interleaving test compares the real
 * daemon with; the daemon does not use them, so a fault in the daemon
 * cannot hide in them.
 *
 * Sound:
 * - Only the block's own sound_id may sound, and only while the scenario
 *   runs (active 1, heartbeat fresh) with sound on (sound_on exactly 1.0).
 *   With sound_id -1, active 0, a stale heartbeat or sound off, no sound
 *   may start and breathing stops.
 * - Gurgling (the breathing sound whose low byte is 2) repeats for as long
 *   as the block lets it play, and starts again from its beginning after a
 *   pause. Other breathing sounds play once per change of sound_id.
 * - A scream or a speech file, once started, plays to its end (nothing
 *   cuts it); sound_ready is 0 while it plays and for 360 ms after it
 *   was taken, and a new sound_id written meanwhile is dropped for good.
 * - A new sound_id is played only when the block showed sound_ready 1 when
 *   it was written; otherwise it is dropped and ends what was asked before.
 * - Any other value of active (neither 0 nor 1) leaves sound as it was:
 *   nothing is paused, resumed or asked for until active is 0 or 1 again
 *   (quilloModelSoundView).
 *
 * Eyes:
 * - While active is 1 and the heartbeat fresh, a changed eye input is sent
 *   as its frame; no close frame is sent.
 * - While active is 0 or the heartbeat stale, both units receive the close
 *   frame "A0;" every pass, and no other frame.
 * - Any other value of active: neither frames nor close frames.
 *
 * sound_ready: 1 when a new sound will be handed over, 0 while a request is
 * pending or a scream or speech plays, -1 while no card is open or the
 * playback thread is stuck.
 *
 * The daemon acts on a write within one pass and one period of the card,
 * so the test allows every output that some view of the last moments
 * allows (its latency window).
 */
#ifndef EYESOUND_DRIVER_QUILLOPASSMODEL_H
#define EYESOUND_DRIVER_QUILLOPASSMODEL_H

#include <stdint.h>

/* What the rules look at in the block. */
typedef struct quillo_model_view {
    int32_t sound_id;
    float sound_on;
    uint8_t active;
    uint8_t stale; /* heartbeat two seconds old or older */
} quillo_model_view;

/* The sound the block lets sound now, -1 for none. */
static inline int32_t quilloModelSoundAllowed(const quillo_model_view* v)
{
    if (v->stale || v->active != 1 || !(v->sound_on == 1.0f)) return -1;
    return v->sound_id;
}

/* The view sound follows: the block as it stands, unless active holds
 * another value than 0 or 1 on a fresh block, when sound goes on following
 * the view before (the last one it followed). */
static inline quillo_model_view quilloModelSoundView(const quillo_model_view* followed, const quillo_model_view* now)
{
    if (now->stale || now->active == 0 || now->active == 1) return *now;
    return *followed;
}

/* Breathing sounds: class 0. */
static inline int quilloModelIsBreathing(int32_t id)
{
    return id != -1 && ((uint32_t)id >> 28) == 0;
}

static inline int quilloModelRepeats(int32_t id)
{
    return quilloModelIsBreathing(id) && (id & 0xFF) == 2;
}

/* Once started, plays to its end whatever the block says next. */
static inline int quilloModelPlaysToEnd(int32_t id)
{
    return id != -1 && !quilloModelIsBreathing(id);
}

/* The eye units get their close frame on every pass of this view. */
static inline int quilloModelEyesClosed(const quillo_model_view* v)
{
    return v->stale || v->active == 0;
}

/* Frames of eye inputs may be sent for this view. */
static inline int quilloModelEyesDriven(const quillo_model_view* v)
{
    return !v->stale && v->active == 1;
}

#endif
