/*
 * main.cpp - the eye-and-sound daemon, quillo-eyesound.
 *
 * After a stop on a signal the playback thread may still be writing a
 * scream or a speech file, which it cannot leave: the process then ends
 * without running exit handlers and static destructors under it, and the
 * kernel releases the sound device, the serial ports and the mapping.
 * What the daemon printed is flushed first.
 */
#include <stdio.h>
#include <unistd.h>

#include <iostream>

#include "eyesound/driver/QuilloEyeSoundProcess.h"

int main(int argc, char** argv)
{
    int status = quilloEyeSoundMain(argc, argv);
    if (quilloStopSignal() == 0)
        return status;
    std::cout.flush();
    std::cerr.flush();
    fflush(NULL);
    _exit(status);
}
