/*
 * quillo-wavecheck [WAVE_DIR] - checks a mannequin's sounds without playing
 * them: builds the wave repository exactly as the daemon does and reports
 * what loads and what does not. Exit status 0 only when everything listed
 * loads.
 */
#include <stdio.h>
#include <string.h>

#include "WaveCheck.h"

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))) {
        fprintf(stderr,
                "usage: %s [WAVE_DIR]\n"
                "  WAVE_DIR as given to the daemon's -wavP option; without it the\n"
                "  daemon's defaults apply (built-in sounds from the working directory,\n"
                "  speech from ./QuilloSoundWaves/).\n",
                argv[0]);
        return 2;
    }
    int r = runQuilloWaveCheck(argc == 2 ? argv[1] : NULL, stdout);
    fflush(stdout);
    return r;
}
