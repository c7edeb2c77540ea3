// The card definitions both plugins accept: a misspelt field, a value of the
// wrong kind or out of range makes the open fail instead of giving a card
// that silently differs from what the test meant.
#include "tests/vcard/vcard_env.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The process's card configuration plus the given definitions, so the
// plugin types are known; the caller deletes it.
snd_config_t *configWith(const std::string &text)
{
    getCard("vct");  // the environment has set up the card configuration
    if (snd_config_update() < 0)
        return nullptr;
    snd_config_t *top = nullptr;
    if (snd_config_copy(&top, snd_config) < 0)
        return nullptr;
    snd_input_t *in = nullptr;
    int err = snd_input_buffer_open(&in, text.data(), (ssize_t)text.size());
    if (err >= 0) {
        err = snd_config_load(top, in);
        snd_input_close(in);
    }
    if (err >= 0)
        return top;
    snd_config_delete(top);
    return nullptr;
}

int openPcm(const std::string &body)
{
    snd_config_t *top = configWith("pcm.probe { type quillo_vcard " + body + " }");
    if (!top)
        return -999;
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open_lconf(&pcm, "probe", SND_PCM_STREAM_PLAYBACK, 0, top);
    if (err >= 0)
        snd_pcm_close(pcm);
    snd_config_delete(top);
    return err;
}

int openCtl(const std::string &body)
{
    snd_config_t *top = configWith("ctl.probe { type quillo_vcard " + body + " }");
    if (!top)
        return -999;
    snd_ctl_t *ctl = nullptr;
    int err = snd_ctl_open_lconf(&ctl, "probe", 0, top);
    if (err >= 0)
        snd_ctl_close(ctl);
    snd_config_delete(top);
    return err;
}

struct Case {
    const char *body;
    bool opens;
};

TEST(VCardOptions, PcmTakesOnlyKnownFieldsOfTheRightKindAndRange)
{
    const Case cases[] = {
        {"", true},
        {"rate 48000 periods 8 fail_after 100 vanish_after -1 file \"\" log \"\" hint.description \"x\"", true},
        {"rat 24000", false},
        {"rate \"fast\"", false},
        {"log 5", false},
        {"rate 999", false},
        {"rate 192001", false},
        {"periods 1", false},
        {"periods 65", false},
    };
    for (const Case &c : cases) {
        int err = openPcm(c.body);
        ASSERT_NE(err, -999) << c.body;
        EXPECT_EQ(err >= 0, c.opens) << c.body << " -> " << err;
    }
}

TEST(VCardOptions, ControlTakesOnlyKnownFieldsOfTheRightKindAndRange)
{
    const Case cases[] = {
        {"", true},
        {"element \"Speaker\" min 0 max 31 initial 31 file \"\"", true},
        {"elemnt \"Speaker\"", false},
        {"element 3", false},
        {"min \"low\"", false},
        {"min 10 max 5", false},
        {"min 0 max 31 initial 32", false},
        {"element \"\"", false},
    };
    for (const Case &c : cases) {
        int err = openCtl(c.body);
        ASSERT_NE(err, -999) << c.body;
        EXPECT_EQ(err >= 0, c.opens) << c.body << " -> " << err;
    }
}

}  // namespace
