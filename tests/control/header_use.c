/*
 * header_use.c - <quillo/xcontrol.h> as a control process in C or C++ of
 * any supported standard uses it: the layout, the macros and a call into
 * the library. Compiled once per standard (the build fails when the header
 * does not compile), and run: the exit status counts what was wrong.
 */
#include <quillo/xcontrol.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    int bad = 0;
    quillo_xctrl_block b;
    memset(&b, 0, sizeof b);
    b.sound_id = QUILLO_XCTRL_SPEECH(12);
    bad += sizeof b != QUILLO_XCTRL_BLOCK_SIZE;
    bad += offsetof(quillo_xctrl_block, active) != 72;
    bad += b.sound_id != 0x2000000C;
    bad += QUILLO_XCTRL_CLASS(0xA2021000u) != QUILLO_XCTRL_CLASS_STATE_MAX;
    bad += strcmp(quillo_xctrl_result_text(QUILLO_XCTRL_PENDING), "pending") != 0;
    bad += quillo_xctrl_is_fresh(&b) != 0;
    if (bad != 0)
        fprintf(stderr, "%d checks failed\n", bad);
    return bad;
}
