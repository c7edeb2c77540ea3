// quillo-wavepack's speech command: the configuration file it creates or
// edits, read back by the daemon's own repository code (through the
// check the tool prints), and the word table it shares with the daemon.
#include <gtest/gtest.h>

#include "WavePackTestUtil.h"
#include "WaveConfig.h"
#include "eyesound/sound/QuilloSoundWords.h"
#include "eyesound/sound/QuilloWaveRepository.h"

using namespace packtest;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A canonical mono 16-bit file of n samples.
void writePlainWave(const std::string& path, size_t n)
{
    std::vector<int16_t> s(n, 1000);
    // The RIFF size counts everything after its own field: 4 bytes of WAVE, 24 of the fmt chunk, 8
    // of the data header, then the samples. For 240 samples data is 480 and riff 516. The numbers
    // are written in the host's byte order, so the file is valid only where that is little-endian,
    // as WAV requires.
    uint32_t data = (uint32_t)(n * 2), riff = 36 + data, fmt = 16, rate = 24000, bytes = 48000;
    uint16_t pcm = 1, ch = 1, align = 2, bits = 16;
    FILE* f = fopen(path.c_str(), "wb");
    // ASSERT in a void helper returns from the helper only; the calling test runs on, though it is
    // already marked as failed.
    ASSERT_NE(nullptr, f);
    fwrite("RIFF", 1, 4, f);
    fwrite(&riff, 4, 1, f);
    fwrite("WAVEfmt ", 1, 8, f);
    fwrite(&fmt, 4, 1, f);
    fwrite(&pcm, 2, 1, f);
    fwrite(&ch, 2, 1, f);
    fwrite(&rate, 4, 1, f);
    fwrite(&bytes, 4, 1, f);
    fwrite(&align, 2, 1, f);
    fwrite(&bits, 2, 1, f);
    fwrite("data", 1, 4, f);
    fwrite(&data, 4, 1, f);
    fwrite(s.data(), 2, n, f);
    // fwrite only fills a buffer, so a write error may first show when fclose flushes it.
    ASSERT_EQ(0, fclose(f));
}

void writeText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(text.c_str(), f);
    ASSERT_EQ(0, fclose(f));
}

// Edited by hand: comments, its own indentation, one line per entry or
// several, and speech under a second parent that the daemon never reads.
const char* kHandConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- mannequin voice, edited by hand -->\n"
    "<voice>\n"
    "    <numbers>\n"
    "        <!-- greeting -->\n"
    "        <speech><id>1</id><script>hello.wav</script></speech>\n"
    "        <speech>\n"
    "            <id>2</id>\n"
    "            <script>bye.wav</script>\n"
    "        </speech>\n"
    "    </numbers>\n"
    "    <states>\n"
    "        <item>\n"
    "            <key><string>calm.wav</string></key>\n"
    "            <!-- calm once treated -->\n"
    "            <SpeakingConditionState>\n"
    "                <TypeOfTrauma>Pneumothorax</TypeOfTrauma><CounsciousnessLevel>Sleepy</CounsciousnessLevel>"
    "<RespiratoryRateState>Normal</RespiratoryRateState><TreatementState>Done</TreatementState>"
    "<MedicIsNear>true</MedicIsNear><TraumaLocation>LeftArm</TraumaLocation>\n"
    "            </SpeakingConditionState>\n"
    "        </item>\n"
    "    </states>\n"
    "    <later>\n"
    "        <speech><id>9</id><script>ignored.wav</script></speech>\n"
    "    </later>\n"
    "</voice>\n";

// Two tests use this state and both expect the daemon to list it as 0x81111300; a changed word
// here needs a new ID there.
const char* kLegState =
    "trauma=Amputation,consciousness=Dizzy,rate=Elevated,treatment=InProcess,medic=true,location=RightThigh";

// Gives each test its own wave directory that already holds the built-in sounds, so the tool's
// check can complain only about what the test itself adds. The configuration is named in cfg_ but
// not created: a test that needs one writes it first, and the others see the tool start without
// one.
class WaveConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but gtest still calls TearDown, then with
        // dir_ empty.
        if (!haveTool("sox")) GTEST_SKIP() << "sox makes the sources";
        dir_ = makeScratch("wavecfg");
        ASSERT_FALSE(dir_.empty());
        waves_ = dir_ + "/waves";
        ASSERT_EQ(0, mkdir(waves_.c_str(), 0755));
        // The names come from the daemon's own table, so a built-in sound added there is made here
        // too. 240 samples at 24000 Hz last 10 ms.
        for (const quillo_builtin_sound& b : quillo_hwsnd_builtin_sounds) writePlainWave(waves_ + "/" + b.name, 240);
        // The source differs from the result in rate, channels and sample size, so every import in
        // these tests has to convert. -R makes sox repeat the same bytes on each run.
        ASSERT_TRUE(shell("sox -R -n -r 48000 -c 2 -b 24 '" + dir_ + "/take.flac' synth 0.3 sine 700 vol 0.5"));
        cfg_ = waves_ + "/quillowavecfg.xml";
    }
    void TearDown() override { removeScratch(dir_); }
    std::string take() { return dir_ + "/take.flac"; }

    std::string dir_, waves_, cfg_;
};

TEST_F(WaveConfig, AMissingConfigurationIsCreatedAndReadByTheDaemon)
{
    // Speech numbers show up in the low digits of the sound ID: 12 is 0x0C, hence 0x2000000C
    // below.
    PackRun r = runPack({"speech", "--number", "12", take(), "--to", waves_});
    ASSERT_EQ(QUILLO_PACK_OK, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("0x2000000C (speech 12) lists take.wav")) << r.out;
    // 0.3 s of source at the 24000 Hz of the written file makes 7200 frames; the count would be
    // 14400 if the 48000 Hz samples were stored as they are.
    EXPECT_NE(std::string::npos, r.out.find("  0x2000000C  speech 12  (1 file(s))\n    wave 0: " + waves_ +
                                            "/take.wav  ok, 7200 frames"))
        << r.out;
    // The second run meets the configuration and the take.wav left by the first. The same source
    // gives the same bytes, so the name is not in conflict and the run can still end in OK.
    r = runPack({"speech", "--state", kLegState, take(), "--to", waves_});
    ASSERT_EQ(QUILLO_PACK_OK, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("  0x81111300  trauma Amputation, consciousness Dizzy")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("result: everything listed loads")) << r.out;
}

TEST_F(WaveConfig, AnExistingConfigurationGainsOnlyTheNewEntry)
{
    // Every file the hand-kept configuration names has to exist, ignored.wav included, so that the
    // misplaced speech is the one thing that keeps the check from passing.
    for (const char* f : {"hello.wav", "bye.wav", "calm.wav", "ignored.wav"}) writePlainWave(waves_ + "/" + f, 240);
    writeText(cfg_, kHandConfig);
    std::string before = readFile(cfg_);

    // The hand-kept speech under a second parent is one the daemon never
    // reads: the check names it and does not pass.
    PackRun r = runPack({"speech", "--number", "2", take(), "--to", waves_});
    ASSERT_EQ(QUILLO_PACK_CHECK, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("<speech> ignored: the daemon reads only the <speech> elements next to "
                                            "the first one"))
        << r.out;
    std::string after = readFile(cfg_);
    std::string expected = before;
    // The search text matches only the last speech under numbers, since the first one is followed
    // by another speech; the 9 is the length of "</speech>", so the new entry lands right behind
    // it. Comparing whole files proves that comments, indentation and the one-line entries survive
    // byte for byte.
    expected.insert(expected.find("</speech>\n    </numbers>") + 9,
                    "\n        <speech>\n            <id>2</id>\n            <script>take.wav</script>\n        </speech>");
    EXPECT_EQ(expected, after);
    // The daemon lists both files for speech 2; the hand-kept entries are
    // all still there, and the speech under the second parent stays unread.
    EXPECT_NE(std::string::npos, r.out.find("0x20000002  speech 2  (2 file(s))")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("0x20000001  speech 1  (1 file(s))")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("0xA2021000  trauma Pneumothorax")) << r.out;
    // The number 9 stands only in the unread entry, so this also holds the tool's complaint to not
    // calling it a listed sound.
    EXPECT_EQ(std::string::npos, r.out.find("speech 9")) << r.out;

    before = after;
    r = runPack({"speech", "--state", kLegState, take(), "--to", waves_});
    ASSERT_EQ(QUILLO_PACK_CHECK, r.status) << r.err;
    after = readFile(cfg_);
    expected = before;
    // The configuration has a single item at this point, so the first "</item>" is its end, and 7
    // is the length of that tag. The expected text fixes the order of the six elements and the
    // indentation taken from the neighbouring item.
    expected.insert(expected.find("</item>") + 7,
                    "\n        <item>\n            <key>\n                <string>take.wav</string>\n            </key>"
                    "\n            <SpeakingConditionState>"
                    "\n                <TypeOfTrauma>Amputation</TypeOfTrauma>"
                    "\n                <CounsciousnessLevel>Dizzy</CounsciousnessLevel>"
                    "\n                <RespiratoryRateState>Elevated</RespiratoryRateState>"
                    "\n                <TreatementState>InProcess</TreatementState>"
                    "\n                <MedicIsNear>true</MedicIsNear>"
                    "\n                <TraumaLocation>RightThigh</TraumaLocation>"
                    "\n            </SpeakingConditionState>\n        </item>");
    EXPECT_EQ(expected, after);
    // take.wav was listed under speech 2 by the first run; sharing a file between two entries is
    // reported but not refused.
    EXPECT_NE(std::string::npos, r.out.find("note: take.wav is also listed under 0x20000002")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("0x81111300  trauma Amputation")) << r.out;

    // Asked again, nothing changes.
    r = runPack({"speech", "--number", "2", take(), "--to", waves_});
    // The status stays at CHECK because the speech under the second parent is still there, not
    // because of this run.
    EXPECT_EQ(QUILLO_PACK_CHECK, r.status) << r.err;
    EXPECT_EQ(after, readFile(cfg_));
}

TEST_F(WaveConfig, BleedingIsCarriedByTheFileName)
{
    // Bleeding has no word of its own in the daemon's listing: the tool takes AmputationBleeding,
    // names the file takeBleeding.wav, and the daemon reads that name back as trauma Amputation
    // with a bleeding file.
    std::string bleeding = "trauma=AmputationBleeding,consciousness=Normal,rate=Distress,treatment=None,medic=false,"
                           "location=LeftArm";
    PackRun r = runPack({"speech", "--state", bleeding, take(), "--to", waves_});
    ASSERT_EQ(QUILLO_PACK_OK, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("0x90200000 (" + bleeding + ") lists takeBleeding.wav")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  0x90200000  trauma Amputation (Bleeding file)")) << r.out;

    // A plain amputation under a name the daemon reads as bleeding is refused.
    ASSERT_TRUE(shell("cp '" + take() + "' '" + dir_ + "/legBleeding.flac'"));
    // Taken after the first run, so the comparison below shows that the refused run left the
    // bleeding entry alone and added none.
    std::string before = readFile(cfg_);
    std::string plain = "trauma=Amputation,consciousness=Normal,rate=Distress,treatment=None,medic=false,location=LeftArm";
    r = runPack({"speech", "--state", plain, dir_ + "/legBleeding.flac", "--to", waves_});
    EXPECT_EQ(QUILLO_PACK_REFUSED, r.status);
    EXPECT_NE(std::string::npos, r.err.find("another trauma type")) << r.err;
    EXPECT_FALSE(exists(waves_ + "/legBleeding.wav"));
    EXPECT_EQ(before, readFile(cfg_));
}

TEST_F(WaveConfig, AConfigurationThatIsNotXmlIsLeftAloneAndNothingIsWritten)
{
    // Both voice and speech are left open, so the parser fails at the end of the text.
    writeText(cfg_, "<voice><speech><id>1</id>\n");
    PackRun r = runPack({"speech", "--number", "3", take(), "--to", waves_});
    EXPECT_EQ(QUILLO_PACK_USAGE, r.status);
    EXPECT_NE(std::string::npos, r.err.find("is not well-formed XML")) << r.err;
    EXPECT_EQ("<voice><speech><id>1</id>\n", readFile(cfg_));
    // The missing take.wav shows that a configuration error leaves no converted sound behind that
    // nothing would list.
    EXPECT_FALSE(exists(waves_ + "/take.wav"));
}

// The tools' word table gives every state the sound ID the daemon's own
// configuration reader gives it.
TEST(WaveWords, EveryStateGivesTheDaemonsSoundID)
{
    const quillo_scenario_field* f = quillo_scenario_fields;
    int compared = 0;
    CaptureStdout();
    // The file name is part of the result, so each combination of words is tried with a plain name
    // and with one ending in Bleeding.
    for (const char* file : {"plain.wav", "armBleeding.wav"})
        for (int a = 0; a < f[0].count; ++a)
            for (int b = 0; b < f[1].count; ++b)
                for (int c = 0; c < f[2].count; ++c)
                    for (int d = 0; d < f[3].count; ++d)
                        for (int e = 0; e < f[4].count; ++e)
                            for (int g = 0; g < f[5].count; ++g) {
                                // The words follow the order of the field table, and the daemon's
                                // function takes them in the same order after the file name; a
                                // reordered table would pair words with the wrong parameters.
                                const char* t[] = {f[0].words[a].word, f[1].words[b].word, f[2].words[c].word,
                                                   f[3].words[d].word, f[4].words[e].word, f[5].words[g].word};
                                int32_t ours = packQuilloScenarioSoundID(t, file);
                                int32_t daemons = makeQuilloScenarioSoundID(file, t[0], t[1], t[2], t[3], t[4], t[5]);
                                ASSERT_EQ(daemons, ours) << file << " " << t[0] << " " << t[5];
                                // Equality alone would also hold if both sides refused the words
                                // with -1.
                                ASSERT_NE(-1, ours);
                                ++compared;
                            }
    // Words the daemon refuses are refused here too.
    const char* lower[] = {"amputation", "Normal", "Normal", "None", "false", "LeftArm"};
    // Only the small first letter of amputation is wrong here, which shows that words are matched
    // by case.
    EXPECT_EQ(-1, packQuilloScenarioSoundID(lower, "x.wav"));
    EXPECT_EQ(-1, makeQuilloScenarioSoundID("x.wav", lower[0], lower[1], lower[2], lower[3], lower[4], lower[5]));
    GetCapturedStdout();
    // The first 2 stands for the two file names, the other factors for the word counts of the six
    // fields, 4536 in all. The total keeps an empty or shortened table from passing unnoticed, and
    // has to be changed along with the table.
    EXPECT_EQ(2 * 3 * 3 * 3 * 3 * 2 * 14, compared);
}

}  // namespace
