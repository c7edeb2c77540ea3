/*
 * QuilloSoundLink.cpp - where the driver meets the sound output.
 *
 * Start-up with -snd and the three calls of the watch loop go through
 * these functions only. The sound output is not part of this build yet,
 * so start-up reports that once and switches sound off for the run; with
 * runSoundHW at 0 the loop never calls the other three.
 */
#include "eyesound/driver/QuilloEyeSoundProcess.h"

#include "foundation/log/CSLog.h"

void startQuilloSound(quillo_eyesnd_ctrl* ctrl)
{
    (void)ctrl;
    LOG_ERROR << "Sound output is not built yet: sound is disabled for this run";
    runSoundHW = 0;
}

void resumeQuilloSound(quillo_eyesnd_ctrl* ctrl)
{
    (void)ctrl;
}

void pauseQuilloSound(quillo_eyesnd_ctrl* ctrl)
{
    (void)ctrl;
}

void controlQuilloSound(quillo_eyesnd_ctrl* ctrl)
{
    (void)ctrl;
}
