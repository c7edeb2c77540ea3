/*
 * QuilloSoundWords.cpp - the sound tools' names for the control library's
 * scenario-state words.
 */
#include "eyesound/sound/QuilloSoundWords.h"

const quillo_scenario_word* findQuilloScenarioWord(const quillo_scenario_field* field, const char* text,
                                                   const char* file) {
    return quillo_xctrl_find_word(field, text, file);
}

int32_t packQuilloScenarioSoundID(const char* const texts[QUILLO_SCENARIO_FIELD_COUNT], const char* file) {
    return quillo_xctrl_state_id(texts, file);
}
