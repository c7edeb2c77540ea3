/*
 * QuilloWaveRepository.h - every sound the process can play.
 *
 * Built once at start-up, before the audio device is opened:
 *  - the wave buffer (QuilloSoundBuffer.h) with the six built-in sounds;
 *  - the wave index: a resource array giving every speech file a small wave
 *    ID and keeping its full path (one resource per distinct path);
 *  - the sound index: a sorted array listing, per speech sound ID, the wave
 *    IDs of the files that may be played for it.
 * Speech files come from the speech configuration file (XML), either by
 * number (<speech><id>N</id><script>file</script></speech> gives
 * 0x20000000 | N) or by scenario state (<item><key><string>file</string>
 * </key> ... <SpeakingConditionState>...</SpeakingConditionState></item>),
 * packed into the sound ID by QUILLO_SCENARIO_* below.
 */
#ifndef EYESOUND_SOUND_QUILLOWAVEREPOSITORY_H
#define EYESOUND_SOUND_QUILLOWAVEREPOSITORY_H

#include <stdint.h>

#include <libxml/tree.h>

#include "eyesound/sound/QuilloSoundBuffer.h"
#include "foundation/containers/TAVOMisc.h"

/* Bytes of the directory, configuration and file path arrays. */
#define QUILLO_WAVE_PATH_SIZE 512

/* Wave directory used when no option set one, and the configuration file
 * looked for inside the wave directory. */
#define QUILLO_DEFAULT_WAVE_DIRECTORY "./QuilloSoundWaves/"
#define QUILLO_WAVE_CONFIG_NAME "quillowavecfg.xml"

/* Sizes of the two indexes. */
#define QUILLO_WAVEINDEX_CAPACITY 512
#define QUILLO_SOUNDINDEX_CAPACITY 512
#define QUILLO_SOUNDINDEX_INCREMENT 256
/* A sound ID's list of wave IDs starts with room for a few and grows in
 * small steps: most IDs list one to three files, and a configuration may
 * list a great many IDs. */
#define QUILLO_WAVELIST_CAPACITY 4
#define QUILLO_WAVELIST_INCREMENT 8

/* Sound ID classes (top four bits, taken as unsigned). */
#define QUILLO_SOUND_SPEECH_NUMBER 0x20000000u
#define QUILLO_SOUND_CLASS(id) (((uint32_t)(id)) >> 28)

/* Bit positions of a scenario-state sound ID; bits 7 to 0 stay 0. */
#define QUILLO_SCENARIO_TYPE_SHIFT 28
#define QUILLO_SCENARIO_CONSCIOUSNESS_SHIFT 24
#define QUILLO_SCENARIO_RESPIRATORY_SHIFT 20
#define QUILLO_SCENARIO_TREATMENT_SHIFT 16
#define QUILLO_SCENARIO_MEDIC_SHIFT 12
#define QUILLO_SCENARIO_LOCATION_SHIFT 8

/* Key record and resource of the wave index. */
typedef struct wave_index_info {
    int32_t wave_id;
    char path[QUILLO_WAVE_PATH_SIZE];
} wave_index_info;

/* Entry of the sound index: the wave IDs listed for one sound ID, each once,
 * in increasing order. */
typedef struct sound_index_entry {
    int32_t sound_id;
    int32_t count;
    vsarray waves;
} sound_index_entry;

/* A sound loaded into the wave buffer at start-up. */
typedef struct quillo_builtin_sound {
    const char* name;
    int32_t sound_id;
} quillo_builtin_sound;

#define QUILLO_BUILTIN_SOUND_COUNT 6
extern const quillo_builtin_sound quillo_hwsnd_builtin_sounds[QUILLO_BUILTIN_SOUND_COUNT];

extern tavorcarray quillo_hwsnd_waveindex;
extern vsarray quillo_hwsnd_waveindex_array;
/* The wave directory, a plain prefix of every file name (so it ends with
 * '/'); empty until an option sets it. */
extern char quillo_hwsnd_wavefile_path[QUILLO_WAVE_PATH_SIZE];
/* The speech configuration file; empty means wave directory +
 * QUILLO_WAVE_CONFIG_NAME. */
extern char quillo_hwsnd_wavecfg_filename[QUILLO_WAVE_PATH_SIZE];

/* Comparators: wave index records by path, sound index entries by sound ID,
 * wave IDs by value. */
int sortQuilloSoundWaveIDInfo(const void* a, const void* b);
int sortQuilloSoundWaveIndexEntry(const void* a, const void* b);
int sortQuilloSoundWaveID(const void* a, const void* b);

/*
 * Builds the three containers from the wave directory and the configuration.
 * Result: 0 when the built-in sounds and the configuration were loaded, -1
 * otherwise (see the source for what is released on which failure).
 */
int processQuilloSoundWaveRepository();

/*
 * Releases whatever the repository still holds: wave buffer, wave index,
 * sound index with every entry's list. Safe to call on containers that were
 * never built or are already released. Result: 0, or -1 when a release
 * failed.
 */
int releaseQuilloSoundWaveRepository();

/*
 * Lists wave directory + file name under soundId. Result: -1 on failure,
 * otherwise 0 or more.
 */
int addQuilloSoundWaveIndexing(const char* file, int soundId);

/*
 * With node itself named name: its first child. Otherwise the first element
 * named name among node's descendants, depth-first in document order
 * (the content of an entity reference is not searched); NULL when there is
 * none.
 */
xmlNode* findChildNode(xmlNode* node, const char* name);

/* The text of an element as the repository reads it: the content of its
 * first text child (comments, elements and CDATA sections before it are
 * passed over); NULL when node is NULL or has none. The tools read the
 * configuration with this same rule. */
const char* quilloNodeText(const xmlNode* node);

/*
 * Packs one scenario state into a sound ID, following the configuration's
 * rules (and reporting like them); file is the item's file name, which may
 * be NULL. Result: the sound ID, or -1 when the state is refused.
 */
int makeQuilloScenarioSoundID(const char* file, const char* trauma, const char* consciousness,
                              const char* respiratory, const char* treatment, const char* medic,
                              const char* location);

#endif
