/*
 * control_example.c - the smallest useful control process: opens the eyes,
 * asks for a scream and then for speech by scenario state, and waits until
 * the speech has played. Build it against the installed library with
 *   cc control_example.c $(pkg-config --cflags --libs quillo-xcontrol)
 * (the package quillo-xcontrol-dev installs this file in
 * /usr/share/doc/quillo-xcontrol-dev/examples).
 * Usage: quillo-control-example [TRAUMA CONSCIOUSNESS RATE TREATMENT MEDIC LOCATION]
 * Exit status 0 when both requests were taken.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <time.h>

#include <quillo/xcontrol.h>

/* Sleeps ms while keeping the heartbeat fresh. */
static void idle(quillo_xctrl* ctl, int ms)
{
    const struct timespec step = {0, 50 * 1000000L};
    for (int t = 0; t < ms; t += 50) {
        quillo_xctrl_beat(ctl);
        nanosleep(&step, NULL);
    }
}

static int request(quillo_xctrl* ctl, const char* what, int32_t id)
{
    /* A scream or speech still playing ends within a few seconds. */
    quillo_xctrl_result r = quillo_xctrl_request(ctl, id, 10000);
    printf("%s 0x%08X: %s\n", what, (unsigned)id, quillo_xctrl_result_text(r));
    /* Written but not taken: withdrawn, or the daemon would play it
     * whenever it comes to look, however late. One aligned store. */
    if (r == QUILLO_XCTRL_PENDING)
        *(volatile int32_t*)&ctl->block->sound_id = QUILLO_XCTRL_NO_SOUND;
    return r == QUILLO_XCTRL_TAKEN ? 0 : 1;
}

int main(int argc, char** argv)
{
    const char* words[QUILLO_SCENARIO_FIELD_COUNT] = {"Pneumothorax", "Sleepy", "Normal", "Done", "true", "LeftArm"};
    if (argc == 1 + QUILLO_SCENARIO_FIELD_COUNT) {
        for (int i = 0; i < QUILLO_SCENARIO_FIELD_COUNT; ++i)
            words[i] = argv[i + 1];
    } else if (argc != 1) {
        fprintf(stderr, "usage: %s [TRAUMA CONSCIOUSNESS RATE TREATMENT MEDIC LOCATION]\n", argv[0]);
        return 2;
    }
    const int32_t speech = quillo_xctrl_state_id(words, NULL);
    if (speech == QUILLO_XCTRL_NO_SOUND) {
        fprintf(stderr, "not a scenario state: %s %s %s %s %s %s\n", words[0], words[1], words[2], words[3],
                words[4], words[5]);
        return 2;
    }

    quillo_xctrl ctl;
    if (quillo_xctrl_open(&ctl, QUILLO_XCTRL_CREATE) != 0) {
        perror("control block");
        return 1;
    }
    /* When the daemon's service may not open the block (a creator outside
     * group quillo), ctl.daemon_may_open is 0 and open has said so on
     * stderr: the requests below would then stay pending. */

    /* A fresh heartbeat first, then both eyes open, sound on at 70 %, no
     * request pending; running last, once the rest is in place. */
    quillo_xctrl_beat(&ctl);
    const quillo_xctrl_eye_in open = {1.0f, 2.0f, 1.0f, 1.0f, 0.0f, 8.0f};
    quillo_xctrl_set_eye(&ctl, 0, &open);
    quillo_xctrl_set_eye(&ctl, 1, &open);
    quillo_xctrl_set_sound(&ctl, 70.0f, 1);
    *(volatile int32_t*)&ctl.block->sound_id = QUILLO_XCTRL_NO_SOUND;
    quillo_xctrl_set_active(&ctl, QUILLO_XCTRL_RUNNING);

    int failed = request(&ctl, "scream", QUILLO_XCTRL_SCREAM_MED);
    failed |= request(&ctl, "speech", speech);
    /* Stay until the speech has played: leaving now would let the
     * heartbeat go stale, and the daemon pauses sound then. */
    float ready = quillo_xctrl_wait_idle(&ctl, 30000);
    printf("sound_ready %g\n", (double)ready);
    idle(&ctl, 200);
    quillo_xctrl_close(&ctl);
    return failed;
}
