// quillo-soak: the soak by hand, for any length of time.
//   quillo-soak [--seconds N] [--sample N] [--seed N] [--rss-tolerance-kb N]
// Prints the table of samples; exit status 0 when the soak passed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tests/harness/QuilloRig.h"
#include "tests/soak/QuilloSoak.h"

int main(int argc, char** argv)
{
    quillo_soak_options o;
    o.seed = (unsigned)time(nullptr);
    for (int i = 1; i + 1 < argc; i += 2) {
        long v = atol(argv[i + 1]);
        if (strcmp(argv[i], "--seconds") == 0) o.seconds = v;
        else if (strcmp(argv[i], "--sample") == 0) o.sample_seconds = v;
        else if (strcmp(argv[i], "--seed") == 0) o.seed = (unsigned)v;
        else if (strcmp(argv[i], "--rss-tolerance-kb") == 0) o.rss_tolerance_kb = v;
        else {
            fprintf(stderr, "usage: quillo-soak [--seconds N] [--sample N] [--seed N] [--rss-tolerance-kb N]\n");
            return 2;
        }
    }
    if (o.seconds <= 0 || o.sample_seconds <= 0) {
        fprintf(stderr, "quillo-soak: times must be positive\n");
        return 2;
    }
    // Other programs may use the block's fixed name at the same time.
    if (isolateQuilloShm() != 0) fprintf(stderr, "note: using the machine's /dev/shm\n");
    quillo_soak_result r;
    return runQuilloSoak(o, &r) == 0 ? 0 : 1;
}
