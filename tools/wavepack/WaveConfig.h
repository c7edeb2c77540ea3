/*
 * WaveConfig.h - adding speech files to the speech configuration file.
 *
 * The file is edited as a tree and written back without reformatting:
 * comments, order, blanks and every other entry stay as they were; a new
 * element is indented like its neighbours. New elements go where the daemon
 * looks: after the last element of the group it reads (the first `speech`
 * element of the document and its `speech` siblings; the same for `item`),
 * or, when there is no such group yet, into a new container at the end of
 * the root element. A file that does not exist is created. The new text is
 * written to a temporary file in the same folder and renamed into place;
 * a configuration reached through a symbolic link is rewritten where the
 * link leads (the link stays), and CRLF line ends stay CRLF. Only a regular
 * file is read.
 */
#ifndef TOOLS_WAVEPACK_WAVECONFIG_H
#define TOOLS_WAVEPACK_WAVECONFIG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "eyesound/sound/QuilloSoundWords.h"

/* Speech numbers that have a sound ID of their own (0x20000000 | n). */
#define QUILLO_SPEECH_NUMBER_MAX 0x1FFFFFFF

/* One entry of the configuration: speech by number, or by scenario state. */
struct WaveConfigEntry {
    bool byNumber = true;
    long number = 0;
    /* The state: one row of each field of quillo_scenario_fields. */
    const quillo_scenario_word* state[QUILLO_SCENARIO_FIELD_COUNT] = {};
};

/* The sound ID the daemon files name under for entry. */
int32_t quilloEntrySoundID(const WaveConfigEntry& entry, const std::string& name);

/*
 * Parses "trauma=W,consciousness=W,rate=W,treatment=W,medic=W,location=W"
 * (any order, each key once, words matched without regard to case; the
 * trauma word may carry its file mark: "AmputationBleeding"). Result: true,
 * or false with *why set.
 */
bool parseQuilloState(const std::string& text, WaveConfigEntry* entry, std::string* why);

/* The state as the command line takes it, in field order. */
std::string formatQuilloState(const WaveConfigEntry& entry);

/*
 * Whether cfg can be edited: absent (it will be created) or well-formed
 * with a root element that is not an entry itself. Result: true, or false
 * with *why set.
 */
bool canEditQuilloConfig(const std::string& cfg, std::string* why);

/* The sound ID entry stands for, whatever file it is given to. */
int32_t quilloEntryIntendedID(const WaveConfigEntry& entry);

/*
 * Lists each of names (files in the wave directory) under entry in the
 * configuration file cfg. A name the entry already lists is left alone.
 * notes receives what the user should know (names also listed elsewhere).
 * Result: true when the file holds the entry afterwards; false with *why set
 * when the file cannot be read, parsed or written (it is then unchanged).
 */
bool addQuilloConfigEntry(const std::string& cfg, const WaveConfigEntry& entry, const std::vector<std::string>& names,
                          std::vector<std::string>* notes, std::string* why);

/* Creates cfg without entries when there is none (*created then true); an
 * existing one is left as it is when it can be edited. */
bool createQuilloConfig(const std::string& cfg, bool* created, std::string* why);

/* Removes from cfg every entry listing name (anywhere in the file); *removed
 * counts them. Result: false with *why set when cfg cannot be edited. */
bool removeQuilloConfigFile(const std::string& cfg, const std::string& name, int* removed, std::string* why);

/* Takes names (all of the entry's when empty) off entry in the entries the
 * daemon reads; an item left without a state goes. *removed: the names
 * taken off. Result: false with *why set when cfg cannot be edited. */
bool unlistQuilloConfigEntry(const std::string& cfg, const WaveConfigEntry& entry,
                             const std::vector<std::string>& names, std::vector<std::string>* removed,
                             std::string* why);

#endif
