/*
 * quillo-wavepack - turns recordings into a wave directory the daemon plays
 * correctly; see WavePackCommand.h and --help.
 */
#include <stdio.h>

#include "WavePackCommand.h"

int main(int argc, char** argv) {
    int r = runQuilloWavePack(argc, argv, stdout, stderr);
    fflush(stdout);
    return r;
}
