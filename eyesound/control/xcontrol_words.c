/*
 * xcontrol_words.c - the words of a scenario state and the bits they give.
 *
 * The one word table of the system: the daemon's repository packs the
 * speech configuration's state elements by the same values, the sound
 * tools turn IDs into words and back with it, control processes build
 * their IDs from it, and the protocol document's table is printed from it.
 * Words are the texts of the configuration's state elements and compare
 * exactly, case and blanks included.
 *
 * The trauma field has one twist: "Amputation" gives a different type when
 * the item's file name contains "Bleeding"; that case is a row of its own
 * whose fileMark is "Bleeding", listed after the plain row.
 */
#include <string.h>

#include "quillo/xcontrol.h"

static const quillo_scenario_word kTrauma[] = {
    {"Amputation", 8, NULL},
    {"Amputation", 9, QUILLO_SCENARIO_BLEEDING},
    {"Pneumothorax", 10, NULL},
};
static const quillo_scenario_word kConsciousness[] = {
    {"Normal", 0, NULL},
    {"Dizzy", 1, NULL},
    {"Sleepy", 2, NULL},
};
static const quillo_scenario_word kRespiratory[] = {
    {"Normal", 0, NULL},
    {"Elevated", 1, NULL},
    {"Distress", 2, NULL},
};
static const quillo_scenario_word kTreatment[] = {
    {"None", 0, NULL},
    {"InProcess", 1, NULL},
    {"Done", 2, NULL},
};
static const quillo_scenario_word kMedic[] = {
    {"false", 0, NULL},
    {"true", 1, NULL},
};
static const quillo_scenario_word kLocation[] = {
    {"LeftArm", 0, NULL},           {"LeftForeArm", 0, NULL},        {"LeftAxillary", 0, NULL},
    {"RightArm", 1, NULL},          {"RightForeArm", 1, NULL},       {"RightAxillary", 1, NULL},
    {"LeftLeg", 2, NULL},           {"LeftThigh", 2, NULL},          {"RightLeg", 3, NULL},
    {"RightThigh", 3, NULL},        {"LeftGroin", 4, NULL},          {"RightGroin", 4, NULL},
    {"LeftAnteriorChest", 4, NULL}, {"RightAnteriorChest", 4, NULL},
};

#define QUILLO_WORDS(table) table, (int)(sizeof table / sizeof table[0])

/* The element names keep the configuration's own spelling. */
const quillo_scenario_field quillo_scenario_fields[QUILLO_SCENARIO_FIELD_COUNT] = {
    {"trauma", "TypeOfTrauma", "trauma", 28, QUILLO_WORDS(kTrauma)},
    {"consciousness", "CounsciousnessLevel", "consciousness", 24, QUILLO_WORDS(kConsciousness)},
    {"rate", "RespiratoryRateState", "respiratory rate", 20, QUILLO_WORDS(kRespiratory)},
    {"treatment", "TreatementState", "treatment", 16, QUILLO_WORDS(kTreatment)},
    {"medic", "MedicIsNear", "medic near", 12, QUILLO_WORDS(kMedic)},
    {"location", "TraumaLocation", "location", 8, QUILLO_WORDS(kLocation)},
};

const quillo_scenario_word* quillo_xctrl_find_word(const quillo_scenario_field* field, const char* text,
                                                   const char* file)
{
    if (field == NULL || text == NULL)
        return NULL;
    const quillo_scenario_word* plain = NULL;
    for (int i = 0; i < field->count; ++i) {
        const quillo_scenario_word* w = &field->words[i];
        if (strcmp(w->word, text) != 0)
            continue;
        if (w->fileMark == NULL)
            plain = w;
        else if (file != NULL && strstr(file, w->fileMark) != NULL)
            return w;
    }
    return plain;
}

int32_t quillo_xctrl_state_id(const char* const words[QUILLO_SCENARIO_FIELD_COUNT], const char* file)
{
    if (words == NULL)
        return QUILLO_XCTRL_NO_SOUND;
    uint32_t id = 0;
    for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i) {
        const quillo_scenario_word* w = quillo_xctrl_find_word(&quillo_scenario_fields[i], words[i], file);
        if (w == NULL)
            return QUILLO_XCTRL_NO_SOUND;
        id |= w->value << quillo_scenario_fields[i].shift;
    }
    /* The top bit is set for every state: keep the conversion defined. */
    int32_t signedId;
    memcpy(&signedId, &id, sizeof signedId);
    return signedId;
}
