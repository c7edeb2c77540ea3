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
#include <string>
#include <vector>

const long kFailAfter = 5000;
const long kVanishAfter = 3000;
const long kSuspendAfter = 3000;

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
// few milliseconds hold even on a loaded machine; an XRUN is one sample and
// must only come well within the 60 ms the playback thread waits between
// its looks at the card. qemu-user stretches every wake-up.
bool isEmulated();
int64_t pacingToleranceNs();
int64_t xrunToleranceNs();

#endif
