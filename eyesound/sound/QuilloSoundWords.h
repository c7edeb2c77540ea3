/*
 * QuilloSoundWords.h - the words of a scenario state and the bits they give.
 *
 * One table for everyone who reads or writes scenario states: the checking
 * tool turns a sound ID back into words, the sound preparation tool turns
 * words from its command line into configuration text and a sound ID. The
 * words are the texts of the speech configuration's state elements and are
 * compared exactly, case and blanks included, as the repository does.
 *
 * The trauma field has one twist: "Amputation" gives a different type when
 * the item's file name contains "Bleeding"; the table lists that case as a
 * row of its own whose fileMark is "Bleeding".
 */
#ifndef EYESOUND_SOUND_QUILLOSOUNDWORDS_H
#define EYESOUND_SOUND_QUILLOSOUNDWORDS_H

#include <stdint.h>

/* One accepted text of a state element. */
typedef struct quillo_scenario_word {
    const char* word;     /* the element's text */
    uint32_t value;       /* the field's value in the sound ID */
    const char* fileMark; /* non-NULL: the value holds only for file names containing it */
} quillo_scenario_word;

/* One field of a scenario-state sound ID. */
typedef struct quillo_scenario_field {
    const char* key;     /* command-line key: "trauma", "rate", ... */
    const char* element; /* configuration element: "TypeOfTrauma", ... */
    const char* label;   /* words for a report: "respiratory rate" */
    int shift;           /* lowest bit of the field in the sound ID */
    const quillo_scenario_word* words;
    int count;
} quillo_scenario_field;

/* The six fields, in the order reports and command lines give them:
 * trauma, consciousness, respiratory rate, treatment, medic near, location. */
#define QUILLO_SCENARIO_FIELD_COUNT 6
extern const quillo_scenario_field quillo_scenario_fields[QUILLO_SCENARIO_FIELD_COUNT];

/* Index of the trauma field in quillo_scenario_fields. */
#define QUILLO_SCENARIO_TRAUMA 0

/*
 * The row of field whose word is text and whose file mark (if any) occurs in
 * file (file may be NULL: no mark occurs). A row with a matching mark wins
 * over the plain row of the same word. Result: the row, or NULL when the
 * text is not a word of the field.
 */
const quillo_scenario_word* findQuilloScenarioWord(const quillo_scenario_field* field, const char* text,
                                                   const char* file);

/*
 * Packs the six element texts (in field order; any may be NULL) of one state
 * listed for file into a sound ID, without reporting anything. Result: the
 * sound ID as the repository files it, or -1 when a text is absent or not a
 * word of its field.
 */
int32_t packQuilloScenarioSoundID(const char* const texts[QUILLO_SCENARIO_FIELD_COUNT], const char* file);

#endif
