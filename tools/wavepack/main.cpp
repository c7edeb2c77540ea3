/*
 * quillo-wavepack - turns recordings into a wave directory the daemon plays
 * correctly; see WavePackCommand.h and --help. --version answers from the
 * manual page's source; --help stays with the command line, which prints
 * the scenario-state words from the daemon's own table.
 */
#include <stdio.h>
#include <string.h>

#include "WavePack.h"
#include "WavePackCommand.h"
#include "quillo_wavepack_help.h"

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        return (fputs(QUILLO_WAVEPACK_VERSION, stdout) < 0 || fflush(stdout) != 0) ? 1 : 0;
    }
    removeQuilloPackTemporariesOnStop();
    int r = runQuilloWavePack(argc, argv, stdout, stderr);
    fflush(stdout);
    return r;
}
