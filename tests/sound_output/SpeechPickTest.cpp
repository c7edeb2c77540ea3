// Speech names come from the wave and sound indexes: the file is picked at
// random among those listed for the ID.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "eyesound/sound/QuilloSoundSelection.h"
#include "eyesound/sound/QuilloWaveRepository.h"

namespace {

// Each test starts with a freshly filled repository: SetUp builds the two global indexes and
// registers three files under one ID and one under another, and TearDown empties them again. The
// tests look names up through named(), which returns the chosen path and hands back the console
// line printed on the way.
class SpeechPick : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(quillo_hwsnd_wavefile_path, sizeof quillo_hwsnd_wavefile_path, "/waves/");
        ASSERT_EQ(0, initTAVOResourceArray(&quillo_hwsnd_waveindex, 512, 0, 512, (int)sizeof(wave_index_info),
                                           (int)sizeof(wave_index_info),
                                           sortQuilloSoundWaveIDInfo));
        ASSERT_EQ(0, initTAVOSortedArray(&quillo_hwsnd_waveindex_array, 512, 256, (int)sizeof(sound_index_entry),
                                         sortQuilloSoundWaveIndexEntry));
        // The order of registration matters: the tests expect wave IDs 0, 1 and 2 for these files
        // and 3 for solo.wav.
        for (const char* f : {"a.wav", "b.wav", "c.wav"})
            ASSERT_GE(addQuilloSoundWaveIndexing(f, 0x20000001), 0);
        ASSERT_GE(addQuilloSoundWaveIndexing("solo.wav", (int)0x81111300u), 0);
    }
    void TearDown() override
    {
        releaseQuilloSoundWaveRepository();
        // The path is a global that outlives the fixture, so it is cleared for whatever runs next.
        quillo_hwsnd_wavefile_path[0] = '\0';
    }
    std::string named(int32_t id, std::string* out = nullptr)
    {
        char name[512];
        testing::internal::CaptureStdout();
        nameQuilloSound(id, name);
        std::string printed = testing::internal::GetCapturedStdout();
        if (out) *out = printed;
        return name;
    }
};

TEST_F(SpeechPick, EveryListedFileGetsPicked)
{
    srand(7);
    std::map<std::string, int> seen;
    for (int i = 0; i < 60; ++i) {
        std::string printed;
        std::string name = named(0x20000001, &printed);
        seen[name]++;
        char want[128];
        // Any unexpected name also maps to 2; the count of distinct names after the loop catches
        // it.
        int wave = name == "/waves/a.wav" ? 0 : name == "/waves/b.wav" ? 1 : 2;
        snprintf(want, sizeof want, "Pick Sound: sndid 20000001 count 3 picked %d waveid %d\n", wave, wave);
        EXPECT_EQ(want, printed);
    }
    EXPECT_EQ(3u, seen.size());
    for (const char* f : {"/waves/a.wav", "/waves/b.wav", "/waves/c.wav"}) EXPECT_GT(seen[f], 0) << f;
}

TEST_F(SpeechPick, SingleFileDrawsNoRandomNumber)
{
    srand(3);
    int first = rand();
    // Reseeding replays the sequence, so a draw inside named() would make the final rand() return
    // the second number instead of first.
    srand(3);
    std::string printed;
    EXPECT_EQ("/waves/solo.wav", named((int32_t)0x81111300u, &printed));
    EXPECT_EQ("Pick Sound: sndid 81111300 count 1 picked 0 waveid 3\n", printed);
    EXPECT_EQ(first, rand());
}

TEST_F(SpeechPick, UnknownIdGivesAnEmptyName)
{
    std::string printed;
    EXPECT_EQ("", named(0x20000009, &printed));
    EXPECT_EQ("", printed);
    // TearDown releases again after this, so a repeated release must be harmless. The ID looked up
    // next was listed until now.
    releaseQuilloSoundWaveRepository();
    EXPECT_EQ("", named(0x20000001, &printed));
}

}  // namespace
