/*
 * pic_probe.c - a shared library that calls into libquillo-xcontrol.a: it
 * links (with text relocations refused) only when the static library is
 * position-independent.
 */
#include <quillo/xcontrol.h>

/* One function of each of the library's objects. */
const char* quillo_pic_probe(void)
{
    return quillo_scenario_fields[0].key != NULL ? quillo_xctrl_result_text(QUILLO_XCTRL_TAKEN) : NULL;
}
