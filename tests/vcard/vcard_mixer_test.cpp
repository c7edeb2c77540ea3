// The virtual card's mixer, opened the way the daemon opens it: attach to
// the card name, register the simple mixer, load, find the element index 0.
#include "tests/vcard/vcard_env.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

// Holds the one mixer handle of a test. The pointer is null whenever no mixer is open, and
// TearDown relies on that: a test that closes the mixer itself must reset the pointer, or it would
// be closed twice.
class VCardMixer : public ::testing::Test {
protected:
    // The order matters: the card is attached first, then the simple element class is registered,
    // and only then does loading create the elements that find looks for.
    void openMixer(const quillo_vcard_setup &card)
    {
        ASSERT_EQ(snd_mixer_open(&mixer, 0), 0);
        ASSERT_EQ(snd_mixer_attach(mixer, card.name.c_str()), 0);
        ASSERT_EQ(snd_mixer_selem_register(mixer, nullptr, nullptr), 0);
        ASSERT_EQ(snd_mixer_load(mixer), 0);
    }

    // Returns null when the mixer has no such element. The id lives on this call's stack and
    // serves only for the search; the element belongs to the mixer and is valid until that is
    // closed.
    snd_mixer_elem_t *find(const char *name)
    {
        snd_mixer_selem_id_t *id;
        snd_mixer_selem_id_alloca(&id);
        snd_mixer_selem_id_set_index(id, 0);
        snd_mixer_selem_id_set_name(id, name);
        return snd_mixer_find_selem(mixer, id);
    }

    void TearDown() override
    {
        if (mixer)
            snd_mixer_close(mixer);
    }

    // An empty or missing log gives an empty string, so comparing with an expected value fails
    // cleanly instead of reading past the end.
    std::string lastLogged(const quillo_vcard_setup &card)
    {
        std::vector<std::string> lines = readLines(card.mixer_log);
        return lines.empty() ? std::string() : lines.back();
    }

    snd_mixer_t *mixer = nullptr;
};

TEST_F(VCardMixer, HeadphoneVolumeRange0To255RecordsEveryValueSet)
{
    const quillo_vcard_setup &card = getCard("vct");
    clearCardFiles(card);
    openMixer(card);
    snd_mixer_elem_t *elem = find("Headphone");
    ASSERT_NE(elem, nullptr);
    EXPECT_TRUE(snd_mixer_selem_has_playback_volume(elem));
    // Started at -1, which neither end of the range can be, so a call that left them unset would
    // be noticed.
    long lo = -1, hi = -1;
    ASSERT_EQ(snd_mixer_selem_get_playback_volume_range(elem, &lo, &hi), 0);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 255);
    // Both ends of the range are among the values, and they go up and down, so the log must show
    // the order of the calls and not a sorted or merged result.
    const long values[] = {76, 255, 0, 127};
    std::vector<std::string> want;
    for (long v : values) {
        ASSERT_EQ(snd_mixer_selem_set_playback_volume_all(elem, v), 0);
        want.push_back(std::to_string(v));
        // Checked inside the loop: the value has to be in the log by the time the set call
        // returns, not at some later flush or close.
        EXPECT_EQ(lastLogged(card), want.back());
    }
    // Comparing the whole log shows that each call leaves exactly one line, although it sets all
    // channels: four calls, four lines.
    EXPECT_EQ(readLines(card.mixer_log), want);
    long now = -1;
    ASSERT_EQ(snd_mixer_selem_get_playback_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, &now), 0);
    EXPECT_EQ(now, 127);
    // The call returns the number of events handled or a negative error, so zero is fine too.
    EXPECT_GE(snd_mixer_handle_events(mixer), 0);
}

TEST_F(VCardMixer, ValueOutsideTheRangeNeverReachesTheCard)
{
    const quillo_vcard_setup &card = getCard("vct");
    clearCardFiles(card);
    openMixer(card);
    snd_mixer_elem_t *elem = find("Headphone");
    ASSERT_NE(elem, nullptr);
    // A valid value first, so that the log is known to work; an empty log at the end would prove
    // little.
    ASSERT_EQ(snd_mixer_selem_set_playback_volume_all(elem, 40), 0);
    // The results are left unchecked on purpose of the check below: whatever libasound answers to
    // 300 and -5, neither they nor values clamped to 255 and 0 may appear in the log.
    snd_mixer_selem_set_playback_volume_all(elem, 300);
    snd_mixer_selem_set_playback_volume_all(elem, -5);
    EXPECT_EQ(readLines(card.mixer_log), std::vector<std::string>{"40"});
}

TEST_F(VCardMixer, ConfiguredElementNameAndRange)
{
    const quillo_vcard_setup &card = getCard("vctspk");
    clearCardFiles(card);
    openMixer(card);
    // The configured name takes the place of the default one; the card does not show both.
    EXPECT_EQ(find("Headphone"), nullptr);
    snd_mixer_elem_t *elem = find("Speaker");
    ASSERT_NE(elem, nullptr);
    long lo = -1, hi = -1;
    ASSERT_EQ(snd_mixer_selem_get_playback_volume_range(elem, &lo, &hi), 0);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 31);
    ASSERT_EQ(snd_mixer_selem_set_playback_volume_all(elem, 6), 0);
    // The log holds the value in the card's own range: 6 of 31 is not scaled to 0..255.
    EXPECT_EQ(lastLogged(card), "6");
}

// Like a card, the mixer keeps its setting for the next process.
TEST_F(VCardMixer, NextOpenStartsFromTheLastValueSet)
{
    const quillo_vcard_setup &card = getCard("vct");
    clearCardFiles(card);
    openMixer(card);
    snd_mixer_elem_t *elem = find("Headphone");
    ASSERT_NE(elem, nullptr);
    long v = -1;
    ASSERT_EQ(snd_mixer_selem_get_playback_volume(elem, SND_MIXER_SCHN_MONO, &v), 0);
    EXPECT_EQ(v, 0) << "an empty log starts at the bottom of the range";
    ASSERT_EQ(snd_mixer_selem_set_playback_volume_all(elem, 90), 0);
    snd_mixer_close(mixer);
    // Keeps TearDown from closing the old handle again should the next open fail.
    mixer = nullptr;
    openMixer(card);
    // The earlier element belonged to the mixer just closed, so it has to be looked up again in
    // the new one.
    elem = find("Headphone");
    ASSERT_NE(elem, nullptr);
    ASSERT_EQ(snd_mixer_selem_get_playback_volume(elem, SND_MIXER_SCHN_MONO, &v), 0);
    EXPECT_EQ(v, 90);
}

// A card without a switch file has no playback switch, as the daemon's
// default cards; one with it shows the element with a stereo switch.
TEST_F(VCardMixer, PlaybackSwitchOnlyWhereASwitchFileIsNamed)
{
    // The fixture holds a single mixer, so the two cards are examined one after the other, with a
    // close and a reset in between.
    openMixer(getCard("vct"));
    snd_mixer_elem_t *plain = find("Headphone");
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(snd_mixer_selem_has_playback_switch(plain));
    snd_mixer_close(mixer);
    mixer = nullptr;

    const quillo_vcard_setup &card = getCard("vctsw");
    clearCardFiles(card);
    // clearCardFiles leaves the switch file alone, and another test may have written it. The case
    // wanted here is that of no file at all.
    unlink(card.switch_file.c_str());
    openMixer(card);
    snd_mixer_elem_t *elem = find("Master");
    ASSERT_NE(elem, nullptr);
    EXPECT_TRUE(snd_mixer_selem_has_playback_volume(elem));
    ASSERT_TRUE(snd_mixer_selem_has_playback_switch(elem));
    int on = -1;
    ASSERT_EQ(snd_mixer_selem_get_playback_switch(elem, SND_MIXER_SCHN_FRONT_RIGHT, &on), 0);
    EXPECT_EQ(on, 1) << "no file: on";
}

// The file is the switch: what another process writes there is what the
// card reads, and what the mixer sets ends up there.
TEST_F(VCardMixer, SwitchFileIsReadAndWrittenByTheCard)
{
    const quillo_vcard_setup &card = getCard("vctsw");
    clearCardFiles(card);
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the card is opened.
    std::ofstream(card.switch_file) << "0 1\n";
    openMixer(card);
    snd_mixer_elem_t *elem = find("Master");
    ASSERT_NE(elem, nullptr);
    int left = -1, right = -1;
    ASSERT_EQ(snd_mixer_selem_get_playback_switch(elem, SND_MIXER_SCHN_FRONT_LEFT, &left), 0);
    ASSERT_EQ(snd_mixer_selem_get_playback_switch(elem, SND_MIXER_SCHN_FRONT_RIGHT, &right), 0);
    // Different values for the two channels show that the first number is the left one and the
    // second the right; equal ones would hide a swap.
    EXPECT_EQ(left, 0);
    EXPECT_EQ(right, 1);
    ASSERT_EQ(snd_mixer_selem_set_playback_switch_all(elem, 1), 0);
    // One line only: the earlier "0 1" has been replaced, not added to, unlike the mixer log,
    // which grows with each value.
    EXPECT_EQ(readLines(card.switch_file), std::vector<std::string>{"1 1"});
    ASSERT_EQ(snd_mixer_selem_set_playback_switch_all(elem, 0), 0);
    EXPECT_EQ(readLines(card.switch_file), std::vector<std::string>{"0 0"});
}

} // namespace
