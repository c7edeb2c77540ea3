/*
 * QuilloSoundLink.cpp - where the driver meets the sound output.
 *
 * Start-up with -snd and the calls of the watch loop go through these
 * functions only. A card or mixer that is not there yet does not switch
 * sound off: the playback thread waits for it (device_state WAITING) and
 * sound_ready reads -1 meanwhile (requests are not taken). A start-up that fails
 * otherwise (no playback thread, no sample buffers) switches sound off
 * for the run; with runSoundHW at 0 the loop never calls the other three.
 */
#include "eyesound/driver/QuilloEyeSoundProcess.h"

#include "eyesound/sound/QuilloPlayback.h"
#include "eyesound/sound/QuilloSoundSelection.h"

void startQuilloSound(quillo_eyesnd_ctrl* ctrl)
{
    if (startQuilloSoundOutput(&ctrl->snd) == -1)
        runSoundHW = 0;
}

/* Only wanted here: the selection that follows in the same pass publishes
 * it together with its own decisions (sound_on may pause again), so the
 * thread never sees a resume that the pass itself takes back. */
void resumeQuilloSound(quillo_eyesnd_ctrl* ctrl)
{
    wantSoundPaused(&ctrl->snd, 0);
}

void pauseQuilloSound(quillo_eyesnd_ctrl* ctrl)
{
    pauseSoundWave(&ctrl->snd, NULL);
}

void runQuilloSoundControl(quillo_eyesnd_ctrl* hwctrl)
{
    if (hwctrl == NULL || hwctrl->block == NULL) return;
    quillo_hwsnd_selection last = {hwctrl->last_sound_id, hwctrl->last_volume, hwctrl->last_sound_on};
    runQuilloSoundSelection(&last, hwctrl->block, &hwctrl->snd);
    hwctrl->last_sound_id = last.last_sound_id;
    hwctrl->last_volume = last.last_volume;
    hwctrl->last_sound_on = last.last_sound_on;
}

void controlQuilloSound(quillo_eyesnd_ctrl* ctrl)
{
    runQuilloSoundControl(ctrl);
}

void watchQuilloSound(quillo_eyesnd_ctrl* ctrl)
{
    if (runSoundHW)
        watchQuilloSoundProgress(&ctrl->snd);
}
