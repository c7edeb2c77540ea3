// Shared fixture of the virtual sound card tests: one temporary directory
// with three cards, made before the first ALSA call of the process.
//   "vct"      element Headphone 0..255, event log
//   "vctspk"   element Speaker 0..31
//   "vctfail"  writes fail after kFailAfter frames
//   "vctplug"  unplugged while its unplug_file exists
//   "vctgone"  gone after kVanishAfter frames, which makes its unplug_file
//   "vctsusp"  SUSPENDED after kSuspendAfter frames, event log
//   "vctsw"    element Master with a playback switch kept in its switch_file
#ifndef QUILLO_TESTS_VCARD_VCARD_ENV_H
#define QUILLO_TESTS_VCARD_VCARD_ENV_H

#include "tools/vcard/VCardConf.h"

#include <stdint.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

const long kFailAfter = 5000;
const long kVanishAfter = 3000;
const long kSuspendAfter = 3000;

// A thread that sleeps to deadlines a millisecond apart for as long as it
// lives and keeps the worst lateness of its wake-ups: how long this machine
// keeps a woken thread waiting right now.
class WakeProbe {
public:
    WakeProbe();
    ~WakeProbe();
    WakeProbe(const WakeProbe &) = delete;
    WakeProbe &operator=(const WakeProbe &) = delete;
    int64_t worstNs() const { return worst_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> worst_{0};
    std::thread thread_;
};

// The setup each card was made from (paths included).
const quillo_vcard_setup &getCard(const std::string &name);
const std::string &getTestDir();

// Empties the card's files so a test sees only its own frames and values.
void clearCardFiles(const quillo_vcard_setup &card);

std::vector<int16_t> readSamples(const std::string &path);
std::vector<std::string> readLines(const std::string &path);
int64_t monotonicNowNs();
void sleepMs(int ms);

// Timing tolerances. Pacing is judged on the median of several writes, so a
// few milliseconds hold on a quiet machine; an XRUN is one sample and must
// come well within the 60 ms the playback thread waits between its looks at
// the card. qemu-user stretches every wake-up. On a busy machine every
// wake-up of the card's threads and of the test comes late by whatever the
// scheduler makes it wait: a WakeProbe running beside the timed part
// measures that, and the tolerance grows by twice the worst wake-up it saw.
bool isEmulated();
int64_t pacingToleranceNs(const WakeProbe &probe);
int64_t xrunToleranceNs(const WakeProbe &probe);

#endif
