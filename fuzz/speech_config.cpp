/*
 * speech_config.cpp - fuzz target: the bytes are the speech configuration.
 *
 * They are written as the configuration file of a scratch wave directory
 * that holds the six built-in sounds, and the whole repository is built
 * from it. The result is compared with an index worked out here from the
 * same document: which sound IDs the `speech` and `item` elements give,
 * which wave ID each distinct path gets (in order of first appearance, at
 * most 512 of them), and which wave IDs each sound ID lists. Then every
 * lookup the sound selection makes is run: the name for each listed ID
 * must be one of its files, an unlisted speech ID finds nothing, a
 * buffered ID names its buffered sound. A configuration that cannot be
 * read must leave everything released, the built-in sounds included.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <libxml/parser.h>

#include <map>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "FuzzWaves.h"
#include "eyesound/sound/QuilloSoundSelection.h"
#include "eyesound/sound/QuilloWaveRepository.h"
#include "foundation/log/CSLog.h"

namespace {

using quillofuzz::BuiltinWaveDir;
using quillofuzz::builtinWaveDir;

/* The index the configuration must give: sound ID -> wave IDs, and the
 * wave ID of every path. */
struct ExpectedIndex {
    std::map<std::string, int32_t> waveOf;
    std::map<int32_t, std::set<int32_t>> sounds;
};

void quiet(void*, const char*, ...) {}

bool named(const xmlNode* n, const char* name)
{
    return n->type == XML_ELEMENT_NODE && strcmp((const char*)n->name, name) == 0;
}

/* An entity reference's content is not searched (entities are not
 * substituted). */
const xmlNode* descendant(const xmlNode* n, const char* name)
{
    for (const xmlNode* c = n->children; c != NULL; c = c->next) {
        if (named(c, name))
            return c;
        if (c->type == XML_ENTITY_REF_NODE)
            continue;
        const xmlNode* d = descendant(c, name);
        if (d != NULL)
            return d;
    }
    return NULL;
}

/* A node named like the search gives its first child; otherwise the first
 * element of that name below it, depth first. */
const xmlNode* find(const xmlNode* n, const char* name)
{
    if (n == NULL)
        return NULL;
    if (named(n, name))
        return n->children;
    return descendant(n, name);
}

const char* textOf(const xmlNode* n)
{
    if (n == NULL)
        return NULL;
    for (const xmlNode* c = n->children; c != NULL; c = c->next) {
        if (c->type == XML_TEXT_NODE)
            return (const char*)c->content;
    }
    return NULL;
}

int word(const char* text, std::initializer_list<std::pair<const char*, int>> table)
{
    if (text == NULL)
        return -1;
    for (const auto& w : table) {
        if (strcmp(text, w.first) == 0)
            return w.second;
    }
    return -1;
}

void expectIndexed(ExpectedIndex* x, const std::string& dir, const char* file, int32_t id)
{
    if (file == NULL || id == -1)
        return;
    std::string path = dir + file;
    if (path.size() >= QUILLO_WAVE_PATH_SIZE)
        return;
    auto w = x->waveOf.find(path);
    if (w == x->waveOf.end()) {
        if (x->waveOf.size() >= QUILLO_WAVEINDEX_CAPACITY)
            return;
        int32_t next = (int32_t)x->waveOf.size();
        w = x->waveOf.emplace(path, next).first;
    }
    x->sounds[id].insert(w->second);
}

int32_t scenarioId(const char* file, const xmlNode* c)
{
    const char* trauma = textOf(find(c, "TypeOfTrauma"));
    int type = word(trauma, {{"Amputation", 8}, {"Pneumothorax", 10}});
    if (file == NULL || type == -1)
        return -1;
    if (type == 8 && strstr(file, "Bleeding") != NULL)
        type = 9;
    int consc = word(textOf(find(c, "CounsciousnessLevel")), {{"Normal", 0}, {"Dizzy", 1}, {"Sleepy", 2}});
    int resp = word(textOf(find(c, "RespiratoryRateState")), {{"Normal", 0}, {"Elevated", 1}, {"Distress", 2}});
    int treat = word(textOf(find(c, "TreatementState")), {{"None", 0}, {"InProcess", 1}, {"Done", 2}});
    int medic = word(textOf(find(c, "MedicIsNear")), {{"false", 0}, {"true", 1}});
    int loc = word(textOf(find(c, "TraumaLocation")),
                   {{"LeftArm", 0}, {"LeftForeArm", 0}, {"LeftAxillary", 0}, {"RightArm", 1},
                    {"RightForeArm", 1}, {"RightAxillary", 1}, {"LeftLeg", 2}, {"LeftThigh", 2},
                    {"RightLeg", 3}, {"RightThigh", 3}, {"LeftGroin", 4}, {"RightGroin", 4},
                    {"LeftAnteriorChest", 4}, {"RightAnteriorChest", 4}});
    if (consc < 0 || resp < 0 || treat < 0 || medic < 0 || loc < 0)
        return -1;
    uint32_t id = (uint32_t)type << 28 | (uint32_t)consc << 24 | (uint32_t)resp << 20 | (uint32_t)treat << 16 |
                  (uint32_t)medic << 12 | (uint32_t)loc << 8;
    int32_t s;
    memcpy(&s, &id, sizeof s);
    return s;
}

void expectSpeechByNumber(ExpectedIndex* x, const std::string& dir, const xmlNode* root)
{
    for (const xmlNode* s = find(root, "speech"); s != NULL; s = s->next) {
        if (!named(s, "speech"))
            continue;
        const char* v = textOf(find(s, "id"));
        if (v == NULL)
            continue;
        long n = strtol(v, NULL, 10);
        if (n < 0)
            continue;
        if (n > INT32_MAX)
            n = INT32_MAX;
        uint32_t id = (uint32_t)n | QUILLO_SOUND_SPEECH_NUMBER;
        int32_t s32;
        memcpy(&s32, &id, sizeof s32);
        expectIndexed(x, dir, textOf(find(s, "script")), s32);
    }
}

void expectSpeechByState(ExpectedIndex* x, const std::string& dir, const xmlNode* root)
{
    for (const xmlNode* i = find(root, "item"); i != NULL; i = i->next) {
        if (!named(i, "item"))
            continue;
        const char* file = NULL;
        const xmlNode* key = find(i, "key");
        if (key != NULL) {
            const xmlNode* str = find(key, "string");
            if (str == NULL)
                continue;
            file = textOf(str);
        }
        for (const xmlNode* c = find(i, "SpeakingConditionState"); c != NULL; c = c->next) {
            if (named(c, "SpeakingConditionState"))
                expectIndexed(x, dir, file, scenarioId(file, c));
        }
    }
}

void checkBuiltins(const BuiltinWaveDir& d, bool present)
{
    for (int i = 0; i < QUILLO_BUILTIN_SOUND_COUNT; ++i) {
        int size = -5;
        void* p = getQuilloSoundWaveFromBuffer(&quillo_hwsnd_wavebuffer, quillo_hwsnd_builtin_sounds[i].sound_id,
                                               &size);
        if (present)
            FUZZ_CHECK(p != NULL && size == 2 * d.dataBytes[i]);
        else
            FUZZ_CHECK(p == NULL);
    }
}

void checkIndex(const ExpectedIndex& x)
{
    tavorcarray* waves = &quillo_hwsnd_waveindex;
    FUZZ_CHECK(waves->getSize(waves) == (int)x.waveOf.size());
    FUZZ_CHECK(waves->getInuseSize(waves) == (int)x.waveOf.size());
    for (const auto& w : x.waveOf) {
        const wave_index_info* r = (const wave_index_info*)waves->get(waves, w.second);
        FUZZ_CHECK(r != NULL && r->wave_id == w.second && w.first == r->path);
    }
    vsarray* sounds = &quillo_hwsnd_waveindex_array;
    FUZZ_CHECK(sounds->getSize(sounds) == (int)x.sounds.size());
    int at = 0;
    for (const auto& s : x.sounds) {
        const sound_index_entry* e = (const sound_index_entry*)sounds->getAtIndex(sounds, at++);
        FUZZ_CHECK(e != NULL && e->sound_id == s.first && e->count == (int)s.second.size());
        vsarray* list = (vsarray*)&e->waves;
        FUZZ_CHECK(list->getSize(list) == e->count);
        const int32_t* ids = (const int32_t*)list->getAll(list);
        int k = 0;
        for (int32_t w : s.second)
            FUZZ_CHECK(ids[k++] == w);
    }
}

/* The names the sound selection hands over. */
void checkLookups(const ExpectedIndex& x, const uint8_t* data, size_t size)
{
    char name[QUILLO_WAVE_PATH_SIZE];
    for (const auto& s : x.sounds) {
        std::set<std::string> files;
        for (const auto& w : x.waveOf) {
            if (s.second.count(w.second) != 0)
                files.insert(w.first);
        }
        for (int round = 0; round < 2; ++round) {
            nameQuilloSound(s.first, name);
            FUZZ_CHECK(files.count(name) == 1);
        }
    }
    /* IDs taken from the input: speech IDs not listed find nothing. */
    quillofuzz::Reader r(data, size);
    for (int i = 0; i < 4 && !r.empty(); ++i) {
        int32_t id = r.i32();
        nameQuilloSound(id, name);
        if ((uint32_t)id < QUILLO_FIRST_SPEECH_ID) {
            char want[64];
            snprintf(want, sizeof want, "Buffered Sound %X", (unsigned)id);
            FUZZ_CHECK(strcmp(name, want) == 0);
        } else if (x.sounds.count(id) == 0) {
            FUZZ_CHECK(name[0] == '\0');
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    com_vyx::CSLog::setTraceFilter(TAVO_TRACE_GENERAL);
    const BuiltinWaveDir& d = builtinWaveDir();
    std::string config = d.path + QUILLO_WAVE_CONFIG_NAME;
    FUZZ_CHECK(quillofuzz::writeFile(config, data, size));
    snprintf(quillo_hwsnd_wavefile_path, QUILLO_WAVE_PATH_SIZE, "%s", d.path.c_str());
    snprintf(quillo_hwsnd_wavecfg_filename, QUILLO_WAVE_PATH_SIZE, "%s", config.c_str());
    srand(1);

    xmlSetGenericErrorFunc(NULL, quiet);
    xmlSetStructuredErrorFunc(NULL, NULL);
    xmlDoc* doc = xmlReadMemory(size ? (const char*)data : "", (int)size, config.c_str(), NULL, 0);
    ExpectedIndex expected;
    if (doc != NULL) {
        expectSpeechByNumber(&expected, d.path, xmlDocGetRootElement(doc));
        expectSpeechByState(&expected, d.path, xmlDocGetRootElement(doc));
        xmlFreeDoc(doc);
    }

    xmlSetGenericErrorFunc(NULL, quiet);
    int built = processQuilloSoundWaveRepository();
    FUZZ_CHECK(built == (doc != NULL ? 0 : -1));
    checkBuiltins(d, built == 0);
    if (built == 0) {
        checkIndex(expected);
        checkLookups(expected, data, size);
    } else {
        char name[QUILLO_WAVE_PATH_SIZE];
        nameQuilloSound((int32_t)0x2000000C, name);
        FUZZ_CHECK(name[0] == '\0');
    }
    FUZZ_CHECK(releaseQuilloSoundWaveRepository() == 0);
    xmlCleanupParser();
    return 0;
}
