// PCM, configuration and mixer on the virtual card.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "SoundTestUtil.h"
#include "VCardEnv.h"
#include "eyesound/sound/QuilloSoundDevice.h"

namespace {

using sndtest::VCardEnv;

// Points the three device globals at a card for one test.
class SoundDevice : public ::testing::Test {
protected:
    // Saves the process-wide names before changing them, because other tests in the same program
    // read the same globals. s_ is zeroed so that its name fields are empty and openSoundDevice
    // fills them from the globals.
    void SetUp() override
    {
        saved_[0] = quillo_hwsnd_default_devname;
        saved_[1] = quillo_hwsnd_default_mixername;
        saved_[2] = quillo_hwsnd_default_mixer_elementname;
        useCard("qvc", "qvc", "Headphone");
        memset(&s_, 0, sizeof s_);
    }
    void TearDown() override
    {
        // Runs after every test, including those where the PCM or the mixer never opened or s_ was
        // left zeroed, so closeSoundDevice has to cope with null handles.
        closeSoundDevice(&s_);
        useCard(saved_[0].c_str(), saved_[1].c_str(), saved_[2].c_str());
    }
    static void useCard(const char* pcm, const char* mixer, const char* element)
    {
        snprintf(quillo_hwsnd_default_devname, 256, "%s", pcm);
        snprintf(quillo_hwsnd_default_mixername, 256, "%s", mixer);
        snprintf(quillo_hwsnd_default_mixer_elementname, 256, "%s", element);
    }
    // Returns the number on the last line of a mixer log. Trailing newlines are skipped first: for
    // "25\n127\n" end is 5, the newline before it is at 2, and atol reads from 3, giving 127. A
    // single line is read from 0. An empty log gives -99999, which no test expects as a volume.
    static long lastMixerValue(const std::string& log)
    {
        std::string text = sndtest::readFile(log);
        size_t end = text.find_last_not_of('\n');
        if (end == std::string::npos) return -99999;
        size_t start = text.find_last_of('\n', end);
        return atol(text.substr(start == std::string::npos ? 0 : start + 1).c_str());
    }
    std::string saved_[3];
    quillo_hwsnd_state s_;
};

TEST_F(SoundDevice, OpensAndConfiguresTheCard)
{
    ASSERT_EQ(0, openSoundDevice(&s_));
    EXPECT_EQ(1, s_.ready);
    EXPECT_STREQ("qvc", s_.devname);
    EXPECT_STREQ("qvc", s_.mixername);
    EXPECT_NE(nullptr, s_.pcm);
    EXPECT_NE(nullptr, s_.mixer_elem);
    EXPECT_EQ(nullptr, s_.hwparams);
    ASSERT_EQ(0, setSoundDeviceParameters(&s_, s_.hwparams));
    EXPECT_GT(s_.period_frames, 0u);
    EXPECT_EQ(nullptr, s_.hwparams);

    // The period recorded is the one the card says it granted.
    std::string events = sndtest::readFile(VCardEnv::sCard.events);
    // Searches from the end, since the log may still hold configurations made by earlier tests on
    // the same card.
    size_t at = events.rfind(" hw_params ");
    ASSERT_NE(std::string::npos, at) << events;
    unsigned rate = 0;
    unsigned long period = 0;
    // %*s skips a word without counting it, so a full match returns 2: the rate and the period.
    ASSERT_EQ(2, sscanf(events.c_str() + at, " hw_params %*s %u %lu", &rate, &period)) << events;
    EXPECT_EQ(24000u, rate);
    EXPECT_EQ((unsigned long)s_.period_frames, period);
    EXPECT_EQ(SND_PCM_STATE_PREPARED, snd_pcm_state(s_.pcm));
}

TEST_F(SoundDevice, NamesAlreadySetAreKept)
{
    // Only the device name is preset; the mixer name stays empty and still comes from the global.
    snprintf(s_.devname, sizeof s_.devname, "qvc31");
    ASSERT_EQ(0, openSoundDevice(&s_));
    EXPECT_STREQ("qvc31", s_.devname);
    EXPECT_STREQ("qvc", s_.mixername);
}

TEST_F(SoundDevice, VolumeFollowsTheElementRange)
{
    struct Case {
        const char* card;
        const sndtest::VCard* files;
        float percent;
        long value;
    };
    // The element's maximum is 255 on qvc and 31 on qvc31, and fractions are cut, not rounded: 50
    // % of 255 is 127.5 and gives 127, 22.5 % of 31 is 6.975 and gives 6.
    const Case cases[] = {
        {"qvc", &VCardEnv::sCard, 100.0f, 255}, {"qvc", &VCardEnv::sCard, 0.0f, 0},
        {"qvc", &VCardEnv::sCard, 50.0f, 127},  {"qvc", &VCardEnv::sCard, (float)(50 * 0.6), 76},
        {"qvc", &VCardEnv::sCard, 48.0f, 122},  {"qvc31", &VCardEnv::sCard31, 22.5f, 6},
        {"qvc31", &VCardEnv::sCard31, 100.0f, 31},
    };
    for (const Case& c : cases) {
        useCard(c.card, c.card, "Headphone");
        // A fresh state for each case: names already set in a state are kept, so a reused one
        // would stay on the previous card.
        quillo_hwsnd_state s;
        memset(&s, 0, sizeof s);
        ASSERT_EQ(0, openSoundDevice(&s)) << c.card;
        setSoundVolume(&s, c.percent);
        EXPECT_EQ(c.value, lastMixerValue(c.files->mixer)) << c.card << " " << c.percent;
        closeSoundDevice(&s);
    }
}

TEST_F(SoundDevice, VolumeThatCannotBeAValueChangesNothing)
{
    ASSERT_EQ(0, openSoundDevice(&s_));
    // Sets a known value first: 10 % of 255 is 25.5, logged as 25. Each bad volume must leave that
    // as the last entry. 1e30 is finite, but scaled to the range it would not fit a long.
    setSoundVolume(&s_, 10.0f);
    for (float bad : {NAN, INFINITY, 1e30f}) {
        setSoundVolume(&s_, bad);
        EXPECT_EQ(25, lastMixerValue(VCardEnv::sCard.mixer)) << bad;
    }
}

TEST_F(SoundDevice, MissingElementClosesTheMixerOnly)
{
    useCard("qvc", "qvc", "NoSuchElement");
    // The return value reports the mixer, while ready reports the PCM, so -1 here goes with ready
    // 1 and a PCM that can still be configured.
    EXPECT_EQ(-1, openSoundDevice(&s_));
    EXPECT_EQ(1, s_.ready);
    EXPECT_NE(nullptr, s_.pcm);
    EXPECT_EQ(nullptr, s_.mixer);
    EXPECT_EQ(nullptr, s_.mixer_elem);
    EXPECT_EQ(nullptr, s_.mixer_elem_id);
    setSoundVolume(&s_, 50.0f);  // refused, nothing to set
    EXPECT_EQ(0, setSoundDeviceParameters(&s_, nullptr));
}

TEST_F(SoundDevice, MissingMixerCard)
{
    useCard("qvc", "no_such_card", "Headphone");
    EXPECT_EQ(-1, openSoundDevice(&s_));
    EXPECT_EQ(nullptr, s_.mixer_elem);
    EXPECT_EQ(1, s_.ready);
}

TEST_F(SoundDevice, UnopenablePcmRefusesConfiguration)
{
    useCard("no_such_pcm", "qvc", "Headphone");
    // The reverse of a missing mixer: the mixer opens, so the result is 0, and only ready tells
    // that there is no PCM.
    EXPECT_EQ(0, openSoundDevice(&s_));
    EXPECT_EQ(-1, s_.ready);
    EXPECT_EQ(nullptr, s_.pcm);
    EXPECT_EQ(-1, setSoundDeviceParameters(&s_, nullptr));
    EXPECT_EQ(0u, s_.period_frames);
}

// An element with a playback switch that is off plays into a muted
// output: setting the volume switches it on, read from the card each time
// (another program may have turned it off since), with one warning per
// mixer opened.
TEST_F(SoundDevice, VolumeSwitchesAnElementThatIsOffOnOnce)
{
    const sndtest::VCard& card = VCardEnv::sCardSwitch;
    const char* warning = "Mixer element Master on qvcsw was switched off: switched on";
    useCard("qvcsw", "qvcsw", "Master");
    // The switch file holds one number per channel, and writing it here stands for another program
    // turning the output off.
    ASSERT_TRUE(qtest::writeFile(card.sw, "0 0\n"));
    ASSERT_EQ(0, openSoundDevice(&s_));
    qtest::Printed p;
    qtest::capturePrinted(&p, [&] { setSoundVolume(&s_, 50.0f); });
    EXPECT_EQ("1 1\n", sndtest::readFile(card.sw));
    EXPECT_EQ(127, lastMixerValue(card.mixer));
    EXPECT_EQ(1u, qtest::countOf(p.err, warning)) << p.err;

    // Off again behind the mixer's back: on again at the next volume, and
    // the warning is not repeated. One channel off is off too.
    ASSERT_TRUE(qtest::writeFile(card.sw, "1 0\n"));
    qtest::capturePrinted(&p, [&] { setSoundVolume(&s_, 0.0f); });
    EXPECT_EQ("1 1\n", sndtest::readFile(card.sw)) << "volume 0 still switches on: sound_on silences";
    EXPECT_EQ(0u, qtest::countOf(p.err, warning)) << p.err;

    // Left on, it is left alone.
    qtest::capturePrinted(&p, [&] { setSoundVolume(&s_, 30.0f); });
    EXPECT_EQ("1 1\n", sndtest::readFile(card.sw));
    EXPECT_EQ(76, lastMixerValue(card.mixer));

    // A card opened again is reported again.
    closeSoundDevice(&s_);
    // Clears the names and handles of the closed card, so that the next open starts from nothing
    // and takes the names from the globals, which still say qvcsw.
    memset(&s_, 0, sizeof s_);
    // The earlier calls left the switch on, so it must be turned off again for a second warning to
    // be due.
    ASSERT_TRUE(qtest::writeFile(card.sw, "0 0\n"));
    ASSERT_EQ(0, openSoundDevice(&s_));
    qtest::capturePrinted(&p, [&] { setSoundVolume(&s_, 20.0f); });
    EXPECT_EQ("1 1\n", sndtest::readFile(card.sw));
    EXPECT_EQ(1u, qtest::countOf(p.err, warning)) << p.err;
}

// Cards without a switch are only given their volume.
TEST_F(SoundDevice, ElementWithoutSwitchOnlyGetsItsVolume)
{
    ASSERT_EQ(0, openSoundDevice(&s_));
    qtest::Printed p;
    qtest::capturePrinted(&p, [&] { setSoundVolume(&s_, 100.0f); });
    EXPECT_EQ(255, lastMixerValue(VCardEnv::sCard.mixer));
    // Looks for a bare word from the warning rather than its full text, so a message naming
    // another element or card would be caught too.
    EXPECT_EQ(std::string::npos, p.err.find("switched")) << p.err;
}

}  // namespace
