// The soak: the real daemon (eyes and sound) on the harness's virtual
// hardware for a given time, driven by a random but plausible scenario:
// eye changes, sounds of every class, volume and on/off, `active` toggles
// and heartbeat stalls. Every `sample_seconds` it samples the daemon's open
// descriptors and resident memory and prints a table row. It fails on a
// crash, a sanitizer report, a daemon that no longer serves the block at
// the end, or descriptors or memory that grow beyond a tolerance.
#ifndef TESTS_SOAK_QUILLOSOAK_H
#define TESTS_SOAK_QUILLOSOAK_H

#include <stdio.h>

#include <string>
#include <vector>

struct quillo_soak_options {
    long seconds = 120;
    long sample_seconds = 10;
    unsigned seed = 1;
    long fd_tolerance = 1;        // descriptors the end may hold above the start
    long rss_tolerance_kb = 4096; // resident memory the end may hold above the start ...
    long rss_tolerance_pct = 10;  // ... or this share of it, whichever is larger
    FILE* table = stdout;
};

struct quillo_soak_sample {
    double seconds;
    long fds;
    long rss_kb;
    long sounds;      // "Play Sound" lines so far
    long card_frames; // frames the virtual card received so far
    long eye_bytes;   // bytes both eye units received so far
    long attaches;    // times the daemon attached the block so far
};

struct quillo_soak_result {
    bool ok = false;
    std::string why;  // what failed, when not ok
    std::vector<quillo_soak_sample> samples;
    long actions = 0;
    long stalls = 0;
};

// Runs the soak; 0 when it passed, -1 with result->why otherwise. Needs
// root (the harness) and its own /dev/shm (isolateQuilloShm) or no other
// user of the block name.
int runQuilloSoak(const quillo_soak_options& options, quillo_soak_result* result);

#endif
