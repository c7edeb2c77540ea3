/*
 * QuilloWaveRepository.cpp - built-in sounds, wave index, sound index and
 * the speech configuration file.
 */
#include "eyesound/sound/QuilloWaveRepository.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include "eyesound/sound/QuilloSoundWords.h"
#include "eyesound/sound/QuilloWaveFile.h"
#include "foundation/log/CSLog.h"

static_assert(sizeof(wave_index_info) == 516, "wave index record layout");

const quillo_builtin_sound quillo_hwsnd_builtin_sounds[QUILLO_BUILTIN_SOUND_COUNT] = {
    {"inhaling.wav", 1},
    {"gurgling.wav", 2},
    {"exhaling.wav", 3},
    {"screamLow.wav", 0x10000001},
    {"screamMed.wav", 0x10000002},
    {"screamHigh.wav", 0x10000003},
};

tavorcarray quillo_hwsnd_waveindex;
vsarray quillo_hwsnd_waveindex_array;
/* Set by the daemon's -wavP option (and the checking tool's argument);
 * empty means the default directory. */
char quillo_hwsnd_wavefile_path[QUILLO_WAVE_PATH_SIZE] = "";
char quillo_hwsnd_wavecfg_filename[QUILLO_WAVE_PATH_SIZE];

namespace {

/* dir followed by name in a zeroed array of QUILLO_WAVE_PATH_SIZE bytes.
 * A path that does not fit is refused rather than cut, since a cut path may
 * name another, existing file. */
int joinPath(char* out, const char* dir, const char* name) {
    memset(out, 0, QUILLO_WAVE_PATH_SIZE);
    size_t d = strnlen(dir, QUILLO_WAVE_PATH_SIZE);
    size_t n = strlen(name);
    if (d >= QUILLO_WAVE_PATH_SIZE || n >= QUILLO_WAVE_PATH_SIZE - d) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    memcpy(out, dir, d);
    memcpy(out + d, name, n);
    return 0;
}

bool isElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && strcmp((const char*)node->name, name) == 0;
}

const char* childText(xmlNode* node, const char* name) {
    return quilloNodeText(findChildNode(node, name));
}

/* Entities are not substituted, so an entity reference stands for its
 * entity's content without holding it: its children link into the DTD,
 * and with one entity used inside another that link runs in a circle. The
 * search does not go through a reference. */
xmlNode* findDescendant(xmlNode* node, const char* name) {
    for (xmlNode* c = node->children; c != NULL; c = c->next) {
        if (isElementNamed(c, name)) {
            return c;
        }
        if (c->type == XML_ENTITY_REF_NODE) {
            continue;
        }
        xmlNode* found = findDescendant(c, name);
        if (found != NULL) {
            return found;
        }
    }
    return NULL;
}

/* One `speech` element: its number and script file. */
void indexSpeech(xmlNode* s) {
    const char* v = childText(s, "id");
    if (v == NULL) {
        return;
    }
    long n = strtol(v, NULL, 10);
    if (n < 0) {
        return;
    }
    /* The board's long is 32 bits: larger numbers saturate there. */
    if (n > INT32_MAX) {
        n = INT32_MAX;
    }
    const char* f = childText(s, "script");
    if (f == NULL) {
        return;
    }
    addQuilloSoundWaveIndexing(f, (int32_t)((uint32_t)n | QUILLO_SOUND_SPEECH_NUMBER));
}

void indexConditionStates(xmlNode* item, const char* file) {
    for (xmlNode* c = findChildNode(item, "SpeakingConditionState"); c != NULL; c = c->next) {
        if (!isElementNamed(c, "SpeakingConditionState")) {
            continue;
        }
        int id = makeQuilloScenarioSoundID(file, childText(c, "TypeOfTrauma"), childText(c, "CounsciousnessLevel"),
                                           childText(c, "RespiratoryRateState"), childText(c, "TreatementState"),
                                           childText(c, "MedicIsNear"), childText(c, "TraumaLocation"));
        if (id != -1) {
            addQuilloSoundWaveIndexing(file, id);
        }
    }
}

/* One `item` element: its file under each of its scenario states. */
void indexItem(xmlNode* i) {
    const char* file = NULL;
    xmlNode* key = findChildNode(i, "key");
    if (key != NULL) {
        xmlNode* str = findChildNode(key, "string");
        if (str == NULL) {
            return;
        }
        file = quilloNodeText(str);
    }
    indexConditionStates(i, file);
}

/*
 * Hands fn, one at a time, the elements named name that the index is built
 * from: the first such element of the document in depth-first order and
 * each later sibling of it with that name (or, when the root element has
 * the name, the root's children with that name). The file is read with a
 * streaming reader, each of these elements expanded on its own and released
 * once the reader has passed it: a whole document tree costs some 800 bytes
 * per element, far more than the index the element yields, and a
 * configuration of some megabytes would otherwise need hundreds of them.
 * Result: 0 when the whole file was read, -1 when it could not be opened or
 * is not well-formed (the elements before the fault have been handed over).
 */
int forEachListedElement(const char* name, void (*fn)(xmlNode*)) {
    LIBXML_TEST_VERSION
    /* Opened here rather than by the parser: only a regular file, and
     * never an open that waits for a writer. */
    int fd = openQuilloRegularFile(quillo_hwsnd_wavecfg_filename);
    xmlTextReader* reader = fd >= 0 ? xmlReaderForFd(fd, quillo_hwsnd_wavecfg_filename, NULL, 0) : NULL;
    if (reader == NULL) {
        if (fd >= 0) {
            close(fd);
        }
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int listDepth = -1; /* depth of the elements handed over, once known */
    bool listing = true;
    int rc = xmlTextReaderRead(reader);
    while (rc == 1) {
        int depth = xmlTextReaderDepth(reader);
        xmlNode* node = xmlTextReaderCurrentNode(reader);
        if (listDepth != -1 && depth < listDepth) {
            listing = false; /* past the parent of the listed elements */
        }
        bool opening = node != NULL && xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT;
        if (!listing || !opening || !isElementNamed(node, name)) {
            rc = xmlTextReaderRead(reader);
            continue;
        }
        if (depth == 0) {
            listDepth = 1;
            rc = xmlTextReaderRead(reader);
            continue;
        }
        if (listDepth != -1 && depth != listDepth) {
            rc = xmlTextReaderRead(reader);
            continue;
        }
        listDepth = depth;
        xmlNode* tree = xmlTextReaderExpand(reader);
        if (tree == NULL) {
            rc = -1;
            break;
        }
        fn(tree);
        rc = xmlTextReaderNext(reader);
    }
    xmlFreeTextReader(reader);
    close(fd);
    if (rc != 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return 0;
}

/* Loads the six built-in sounds. Result: -1 when one of the sounds the
 * process cannot do without (exhaling, the screams) did not load. */
int loadBuiltinSounds() {
    int result = 0;
    for (int i = 0; i < QUILLO_BUILTIN_SOUND_COUNT; ++i) {
        const quillo_builtin_sound* b = &quillo_hwsnd_builtin_sounds[i];
        char path[QUILLO_WAVE_PATH_SIZE];
        int r = -1;
        if (joinPath(path, quillo_hwsnd_wavefile_path, b->name) == 0) {
            r = addQuilloSoundWaveToBuffer(&quillo_hwsnd_wavebuffer, b->sound_id, path);
        }
        /* Inhaling and gurgling are optional: without them only that
         * sound stays silent. */
        if (r == -1 && b->sound_id != 1 && b->sound_id != 2) {
            result = -1;
        }
    }
    return result;
}

/* Fills in the default directory and the configuration file name. Result:
 * -1 when the configuration path does not fit. */
int settleDirectories() {
    if (quillo_hwsnd_wavefile_path[0] == '\0') {
        strcpy(quillo_hwsnd_wavefile_path, QUILLO_DEFAULT_WAVE_DIRECTORY);
    }
    if (quillo_hwsnd_wavecfg_filename[0] != '\0') {
        return 0;
    }
    char path[QUILLO_WAVE_PATH_SIZE];
    if (joinPath(path, quillo_hwsnd_wavefile_path, QUILLO_WAVE_CONFIG_NAME) == -1) {
        return -1;
    }
    memcpy(quillo_hwsnd_wavecfg_filename, path, sizeof path);
    return 0;
}

/* Both passes over the configuration. Result: -1 when either pass could
 * not read the file. */
int readSpeechConfiguration() {
    int first = forEachListedElement("speech", indexSpeech);
    int second = forEachListedElement("item", indexItem);
    xmlCleanupParser();
    return first == -1 || second == -1 ? -1 : 0;
}

sound_index_entry* findOrAddSoundEntry(int soundId) {
    vsarray* index = &quillo_hwsnd_waveindex_array;
    sound_index_entry probe;
    memset(&probe, 0, sizeof probe);
    probe.sound_id = soundId;
    sound_index_entry* e = (sound_index_entry*)index->get(index, &probe);
    if (e != NULL) {
        return e;
    }
    if (index->add(index, &probe) != 0) {
        return NULL;
    }
    e = (sound_index_entry*)index->get(index, &probe);
    if (e == NULL || initTAVOSortedArray(&e->waves, QUILLO_WAVELIST_CAPACITY, QUILLO_WAVELIST_INCREMENT,
                                         (int)sizeof(int32_t), sortQuilloSoundWaveID) != 0) {
        /* An entry without its list would be found by later calls. */
        index->remove(index, &probe);
        return NULL;
    }
    return e;
}

/* A speech file is opened only when it is played, long after start-up and
 * with no one watching: a file that cannot be opened now (missing, or
 * unreadable to a service without the right to override permissions) is
 * named in the log now, once. */
void reportUnopenable(const char* path) {
    int fd = openQuilloRegularFile(path);
    if (fd >= 0) {
        close(fd);
        return;
    }
    const char* why = fd == QUILLO_NOT_REGULAR ? "not a regular file" : strerror(errno);
    LOG_WARNING << "Cannot open the speech file " << path << ": " << why << "; it will not be played";
}

/* The wave ID of path, indexing it when it is new; -1 when the index is
 * full. */
int indexWavePath(wave_index_info* record) {
    tavorcarray* waves = &quillo_hwsnd_waveindex;
    int w = waves->locate(waves, record);
    if (w != -1) {
        return w;
    }
    w = waves->acquire(waves, record);
    if (w == -1) {
        return -1;
    }
    record->wave_id = w;
    waves->set(waves, w, record);
    reportUnopenable(record->path);
    return w;
}

}  // namespace

int sortQuilloSoundWaveIDInfo(const void* a, const void* b) {
    return strcmp(((const wave_index_info*)a)->path, ((const wave_index_info*)b)->path);
}

int sortQuilloSoundWaveIndexEntry(const void* a, const void* b) {
    int64_t d = (int64_t)((const sound_index_entry*)a)->sound_id - ((const sound_index_entry*)b)->sound_id;
    return (d > 0) - (d < 0);
}

int sortQuilloSoundWaveID(const void* a, const void* b) {
    int32_t ka = *(const int32_t*)a;
    int32_t kb = *(const int32_t*)b;
    return (ka > kb) - (ka < kb);
}

xmlNode* findChildNode(xmlNode* node, const char* name) {
    if (node == NULL || name == NULL) {
        return NULL;
    }
    if (isElementNamed(node, name)) {
        return node->children;
    }
    return findDescendant(node, name);
}

const char* quilloNodeText(const xmlNode* node) {
    if (node == NULL) {
        return NULL;
    }
    for (const xmlNode* c = node->children; c != NULL; c = c->next) {
        if (c->type == XML_TEXT_NODE) {
            return (const char*)c->content;
        }
    }
    return NULL;
}

namespace {

/* What start-up says about a word a field does not know: each field has
 * its own words, and an unknown location ends the state without any. */
void reportUnknownWord(int field) {
    switch (field) {
    case QUILLO_SCENARIO_TRAUMA: puts("Wrong type "); break;
    case QUILLO_SCENARIO_CONSCIOUSNESS: puts("Wrong consc "); break;
    case QUILLO_SCENARIO_RATE: LOG_ERROR << "Error"; break;
    case QUILLO_SCENARIO_TREATMENT: LOG_ERROR << "Wrong treat"; break;
    case QUILLO_SCENARIO_MEDIC: LOG_ERROR << "Wrong medics"; break;
    default: break;
    }
}

}  // namespace

int makeQuilloScenarioSoundID(const char* file, const char* trauma, const char* consciousness,
                              const char* respiratory, const char* treatment, const char* medic,
                              const char* location) {
    if (file == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    /* In the order the fields are judged: the first missing or unknown
     * word ends the state with that field's record. */
    const char* const texts[QUILLO_SCENARIO_FIELD_COUNT] = {trauma, consciousness, respiratory,
                                                            treatment, medic, location};
    uint32_t id = 0;
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        if (texts[i] == NULL) {
            TAVO_TRACE_INVALID_ARG();
            return -1;
        }
        const quillo_scenario_word* w = findQuilloScenarioWord(&quillo_scenario_fields[i], texts[i], file);
        if (w == NULL) {
            reportUnknownWord(i);
            return -1;
        }
        id |= w->value << quillo_scenario_fields[i].shift;
    }
    int32_t signedId;
    memcpy(&signedId, &id, sizeof signedId);
    return signedId;
}

int addQuilloSoundWaveIndexing(const char* file, int soundId) {
    if (soundId == -1 || file == NULL || quillo_hwsnd_waveindex.acquire == NULL ||
        quillo_hwsnd_waveindex_array.add == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    wave_index_info record;
    if (joinPath(record.path, quillo_hwsnd_wavefile_path, file) == -1) {
        return -1;
    }
    record.wave_id = 0;
    int32_t w = indexWavePath(&record);
    if (w == -1) {
        return -1;
    }
    sound_index_entry* e = findOrAddSoundEntry(soundId);
    if (e == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int r = e->waves.locate(&e->waves, &w, NULL);
    if (r >= 0) {
        return r;
    }
    r = e->waves.add(&e->waves, &w);
    if (r == 0) {
        e->count = e->waves.getSize(&e->waves);
    }
    return r;
}

int releaseQuilloSoundWaveRepository() {
    int result = 0;
    /* A released container has lost its operation slots. */
    if (quillo_hwsnd_wavebuffer.destroy != NULL && destroyQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer) != 0) {
        result = -1;
    }
    if (quillo_hwsnd_waveindex.acquire != NULL && destroyTAVOResourceArray(&quillo_hwsnd_waveindex) != 0) {
        result = -1;
    }
    vsarray* index = &quillo_hwsnd_waveindex_array;
    if (index->add == NULL) {
        return result;
    }
    int n = index->getSize(index);
    for (int i = 0; i < n; ++i) {
        sound_index_entry* e = (sound_index_entry*)index->getAtIndex(index, i);
        if (e != NULL && e->waves.add != NULL) {
            deleteTAVOSortedArray(&e->waves);
        }
    }
    if (deleteTAVOSortedArray(index) != 0) {
        result = -1;
    }
    return result;
}

int processQuilloSoundWaveRepository() {
    if (initQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer) == -1) {
        return -1;
    }
    puts("Repository 1");
    if (initTAVOResourceArray(&quillo_hwsnd_waveindex, QUILLO_WAVEINDEX_CAPACITY, 0, QUILLO_WAVEINDEX_CAPACITY,
                              (int)sizeof(wave_index_info), (int)sizeof(wave_index_info),
                              sortQuilloSoundWaveIDInfo) == -1) {
        LOG_ERROR << "Error";
        destroyQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer);
        return -1;
    }
    if (initTAVOSortedArray(&quillo_hwsnd_waveindex_array, QUILLO_SOUNDINDEX_CAPACITY, QUILLO_SOUNDINDEX_INCREMENT,
                            (int)sizeof(sound_index_entry), sortQuilloSoundWaveIndexEntry) == -1) {
        LOG_ERROR << "Error";
        destroyTAVOResourceArray(&quillo_hwsnd_waveindex);
        destroyQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer);
        return -1;
    }
    puts("Repository 2");
    if (loadBuiltinSounds() == -1) {
        destroyQuilloSoundWaveBuffer(&quillo_hwsnd_wavebuffer);
        LOG_ERROR << "Error loading the sound files";
        return -1;
    }
    if (settleDirectories() == -1 || readSpeechConfiguration() == -1) {
        releaseQuilloSoundWaveRepository();
        return -1;
    }
    return 0;
}
