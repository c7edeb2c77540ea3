/*
 * QuilloSoundWords.h - the words of a scenario state and the bits they give.
 *
 * The table itself is the control library's (<quillo/xcontrol.h>,
 * quillo_scenario_fields), so the daemon's tools, control processes and
 * the protocol document read one table. This header keeps the names the
 * sound tools call: the checking tool turns a sound ID back into words,
 * the sound preparation tool turns words into configuration text and a
 * sound ID. Words compare exactly, case and blanks included, as the
 * repository does; "Amputation" gives a different type for a file whose
 * name contains "Bleeding" (a row of its own whose fileMark is "Bleeding").
 */
#ifndef EYESOUND_SOUND_QUILLOSOUNDWORDS_H
#define EYESOUND_SOUND_QUILLOSOUNDWORDS_H

#include <stdint.h>

#include <quillo/xcontrol.h>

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
