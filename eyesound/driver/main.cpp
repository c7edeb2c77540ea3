/*
 * main.cpp - the eye-and-sound daemon, quillo-eyesound.
 */
#include "eyesound/driver/QuilloEyeSoundProcess.h"

int main(int argc, char** argv)
{
    return quilloEyeSoundMain(argc, argv);
}
