// A virtual sound card for the whole test program: made before the first
// ALSA call, its files read by the tests.
#ifndef TESTS_SOUND_OUTPUT_VCARDENV_H
#define TESTS_SOUND_OUTPUT_VCARDENV_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/TestSupport.h"
#include "tools/vcard/VCardConf.h"

namespace sndtest {

struct VCard {
    std::string dir;
    std::string pcm;    // frames the card received
    std::string mixer;  // values the mixer was set to
    std::string events; // the PCM's event log
    std::string sw;     // the playback switch ("" for a card without one)
};

// Card "qvc" (volume 0..255) and card "qvc31" (volume 0..31), element
// "Headphone" on both; card "qvcsw" (0..255), element "Master" with a
// playback switch.
class VCardEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        sDir = qtest::makeTempDir("sndout");
        ASSERT_FALSE(sDir.empty());
        ASSERT_EQ(0, make("qvc", 255, &sCard));
        ASSERT_EQ(0, make("qvc31", 31, &sCard31));
        ASSERT_EQ(0, make("qvcsw", 255, &sCardSwitch, "Master"));
        std::string path = makeVCardConfigPath(
            {sCard.dir + "/qvc.conf", sCard31.dir + "/qvc31.conf", sCardSwitch.dir + "/qvcsw.conf"});
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }
    void TearDown() override
    {
        EXPECT_TRUE(qtest::removeTree(sDir)) << sDir;
    }
    static std::string sDir;
    static VCard sCard;
    static VCard sCard31;
    static VCard sCardSwitch;

private:
    static int make(const char* name, long max, VCard* card, const char* switched = nullptr)
    {
        card->dir = sDir;
        card->pcm = sDir + "/" + name + ".raw";
        card->mixer = sDir + "/" + name + ".mixer";
        card->events = sDir + "/" + name + ".events";
        quillo_vcard_setup setup;
        setup.name = name;
        setup.pcm_file = card->pcm;
        setup.mixer_log = card->mixer;
        setup.event_log = card->events;
        setup.vol_max = max;
        if (switched != nullptr) {
            card->sw = sDir + "/" + name + ".switch";
            setup.element = switched;
            setup.switch_file = card->sw;
        }
        return writeVCardConf(sDir + "/" + name + ".conf", setup);
    }
};

}  // namespace sndtest

#endif
