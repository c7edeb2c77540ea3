/*
 * quillo-wavecheck [WAVE_DIR] - checks a mannequin's sounds without playing
 * them: builds the wave repository exactly as the daemon does and reports
 * what loads and what does not. Exit status 0 only when everything listed
 * loads. --help and --version answer from the manual page's source.
 */
#include <stdio.h>

#include "WaveCheck.h"
#include "quillo_info.h"
#include "quillo_wavecheck_help.h"

int main(int argc, char** argv) {
    int info = quilloAnswerInfo(argc, argv, QUILLO_WAVECHECK_HELP, QUILLO_WAVECHECK_VERSION);
    if (info >= 0) {
        return info;
    }
    if (argc > 2) {
        fprintf(stderr, "usage: %s [WAVE_DIR]\n(%s --help for more)\n", argv[0], argv[0]);
        return 2;
    }
    int r = runQuilloWaveCheck(argc == 2 ? argv[1] : NULL, stdout);
    fflush(stdout);
    return r;
}
