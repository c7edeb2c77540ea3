// Files people prepare, going wrong: speech files truncated, corrupted,
// replaced or removed while the daemon runs (they are streamed from disk at
// each request), a built-in sound replaced (it was loaded at start-up), and
// a speech configuration that is missing, empty, not well-formed or 10 MB.
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/faults/FaultFixture.h"

namespace {

using namespace faults;


const int ACT_MS = 6000;
const size_t kSpeechSamples = 4800;
const size_t kWavHeader = 44;

// What is done to a speech file once the daemon runs, and what playing it
// must give: the frames the card receives, and the error record, if any.
struct SpeechDamage {
    const char* name;
    void (*damage)(const std::string& path);
    long frames;
    const char* record;
};

void cutFile(const std::string& p, off_t size)
{
    if (truncate(p.c_str(), size) != 0)
        ADD_FAILURE() << "cannot cut " << p << ": " << strerror(errno);
}
void truncateInHeader(const std::string& p) { cutFile(p, 30); }
void truncateInData(const std::string& p) { cutFile(p, (off_t)(kWavHeader + 2000)); }
void corruptFormatTag(const std::string& p)
{
    std::string b = readFile(p);
    b[20] = 3;  // IEEE float instead of PCM
    writeFile(p, b);
}
void corruptChannels(const std::string& p)
{
    std::string b = readFile(p);
    b[22] = 2;
    writeFile(p, b);
}
void fillWithNoise(const std::string& p)
{
    std::string b(6000, '\0');
    unsigned x = 12345;
    for (char& c : b) c = (char)((x = x * 1103515245u + 12345u) >> 16);
    writeFile(p, b);
}
void claimHugeData(const std::string& p)
{
    std::string b = readFile(p);
    b[40] = b[41] = b[42] = (char)0xFF;
    b[43] = 0x7F;
    writeFile(p, b);
}
void replaceByRename(const std::string& p)
{
    writeWav(p + ".new", makeSamples(1234, 77));
    (void)rename((p + ".new").c_str(), p.c_str());
}
void removeFile(const std::string& p) { unlink(p.c_str()); }
void replaceByDirectory(const std::string& p)
{
    unlink(p.c_str());
    mkdir(p.c_str(), 0755);
}
// A FIFO without a writer: a plain open of it would wait for ever and take
// the playback thread with it.
void replaceByFifo(const std::string& p)
{
    unlink(p.c_str());
    mkfifo(p.c_str(), 0644);
}

const SpeechDamage kDamages[] = {
    {"truncated in the header", truncateInHeader, 0, "Error reading the wave header"},
    {"truncated in the data", truncateInData, 1000, nullptr},
    {"format tag not PCM", corruptFormatTag, 0, "Error processing the wave header"},
    {"two channels", corruptChannels, 0, "Error processing the wave header"},
    {"noise", fillWithNoise, 0, "Error reading the wave header"},
    {"data size past the end", claimHugeData, (long)kSpeechSamples, nullptr},
    {"replaced by another file", replaceByRename, 1234, nullptr},
    {"removed", removeFile, 0, nullptr},
    {"replaced by a directory", replaceByDirectory, 0, nullptr},
    {"replaced by a FIFO", replaceByFifo, 0, nullptr},
};
const int kFirstDamageId = 20;

class FilesFault : public FaultTest {
protected:
    std::string speechConfig(const std::string& extra)
    {
        std::string c = speechXml("3", "long.wav");
        for (size_t i = 0; i < sizeof kDamages / sizeof kDamages[0]; ++i)
            c += speechXml(std::to_string(kFirstDamageId + i), "d" + std::to_string(i) + ".wav");
        return speechConfigXml(c + extra);
    }
    // Requests a sound and waits until it has played out; the frames the
    // card received for it.
    long play(int32_t id)
    {
        EXPECT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS));
        long before = cardFrames();
        size_t asked = out().size();
        EXPECT_EQ(0, set({"sound_id=" + hexId(id)}));
        EXPECT_TRUE(waitTakenThenReady(asked, ACT_MS)) << "sound " << hexId(id) << " never ended\n" << out();
        long frames = cardFrames() - before;
        EXPECT_EQ(0, set({"sound_id=-1"}));
        return frames;
    }
    void startWithConfig(const std::string& config, int start_ms = 8000)
    {
        writeWaveDir();
        ASSERT_EQ(0, writeConfig(config)) << why;
        writeCard();
        startEyesAndSound(start_ms);
    }
};

TEST_F(FilesFault, SpeechFilesDamagedWhileRunningAreReportedAndSkipped)
{
    writeWaveDir();
    for (size_t i = 0; i < sizeof kDamages / sizeof kDamages[0]; ++i)
        ASSERT_TRUE(writeWav(dir + "/d" + std::to_string(i) + ".wav", makeSamples(kSpeechSamples, 60 + (int)i)));
    ASSERT_EQ(0, writeConfig(speechConfig(""))) << why;
    writeCard();
    startEyesAndSound();

    for (size_t i = 0; i < sizeof kDamages / sizeof kDamages[0]; ++i) {
        const SpeechDamage& d = kDamages[i];
        d.damage(dir + "/d" + std::to_string(i) + ".wav");
        size_t records = d.record != nullptr ? countOf(err(), d.record) : 0;
        long frames = play(0x20000000 | (kFirstDamageId + (int)i));
        printf("[files] speech %s: %ld frames played\n", d.name, frames);
        EXPECT_EQ(d.frames, frames) << d.name;
        if (d.record != nullptr) {
            EXPECT_GT(countOf(err(), d.record), records) << d.name << "\n" << err();
        }
        ASSERT_TRUE(isQuilloRigRunning(&rig)) << d.name;
    }
    expectTickHolds(1, "after the damaged speech files");
}

TEST_F(FilesFault, SpeechFileCutWhilePlayingEndsEarly)
{
    startWithConfig(speechConfig(""));
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS));
    size_t asked = out().size();
    ASSERT_EQ(0, set({"sound_id=0x20000003"}));
    ASSERT_TRUE(waitFor([&] { return cardFrames() >= 2048; }, ACT_MS));
    // The thread reads a period only once the card has room for it, one
    // period (85 ms) at a time after the first four: cut at the eighth,
    // some 300 ms ahead of it.
    ASSERT_EQ(0, truncate((dir + "/long.wav").c_str(), (off_t)(kWavHeader + 2 * 2048 * 8)));
    ASSERT_TRUE(waitTakenThenReady(asked, ACT_MS)) << out();
    printf("[files] speech cut while playing: %ld of %zu frames played\n", cardFrames(),
           kLongSpeechSamples);
    EXPECT_EQ(2048 * 8, cardFrames());
    expectTickHolds(1, "after a file cut while playing");
}

TEST_F(FilesFault, BuiltInSoundReplacedOnDiskPlaysAsLoaded)
{
    startWithConfig(speechConfig(""));
    std::string path = dir + "/screamMed.wav";
    std::string loaded = readFile(path);
    ASSERT_TRUE(writeWav(path, makeSamples(100, 5)));
    long frames = play(SCREAM_MED);
    EXPECT_EQ((long)(loaded.size() - kWavHeader) / 2, frames);
    // Left samples as loaded at start-up, right samples zero.
    std::string raw = readFile(dir + "/pcm.raw");
    ASSERT_EQ(raw.size(), (loaded.size() - kWavHeader) * 2);
    EXPECT_EQ(0, memcmp(raw.data(), loaded.data() + kWavHeader, 2));
    EXPECT_EQ(0, memcmp(raw.data() + 4, loaded.data() + kWavHeader + 2, 2));
}

// A configuration the daemon cannot read releases every sound, the built-in
// ones included; the process goes on with eyes and without sounds.
struct ConfigCase {
    const char* name;
    const char* text;  // nullptr: no file at all
};

class ConfigFault : public FilesFault, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigFault, UnreadableConfigurationLeavesAProcessWithoutSounds)
{
    const ConfigCase& c = GetParam();
    writeWaveDir();
    if (c.text == nullptr)
        unlink((dir + "/quillowavecfg.xml").c_str());
    else
        ASSERT_EQ(0, writeConfig(c.text)) << why;
    writeCard();
    startEyesAndSound();
    EXPECT_NE(std::string::npos, out().find("Repository 2\n"));
    EXPECT_EQ(6u, countOf(out(), " ret 0\n")) << "the built-in sounds were loaded first";

    EXPECT_EQ(0, play(SCREAM_MED)) << c.name;
    EXPECT_EQ(0, play(0x20000001)) << c.name;
    EXPECT_EQ(0, set({"sound_id=2"}));
    usleep(400000);
    EXPECT_EQ(0, cardFrames()) << c.name;
    expectTickHolds(1, c.name);
}

const ConfigCase kConfigCases[] = {
    {"missing", nullptr},
    {"empty", ""},
    {"unclosed", "<?xml version=\"1.0\"?>\n<speechconfig><speech><id>1</id><script>a1.wav</script></speech>\n"},
    {"not_xml", "id=1 script=a1.wav\n"},
    {"two_roots", "<a><speech><id>1</id><script>a1.wav</script></speech></a><b/>"},
};

INSTANTIATE_TEST_SUITE_P(Configs, ConfigFault, ::testing::ValuesIn(kConfigCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& p) { return std::string(p.param.name); });

// A built-in sound whose header claims far more data than its file holds
// (a header written wrong, a file cut short): the daemon loads what the
// file holds and stays small. A claim of 2 GB or more reads as a negative
// size: that scream is refused, the built-in sounds with it, and the daemon
// goes on with its eyes.
struct ClaimCase {
    const char* name;
    uint32_t claimed;
    bool loads;
};

class ClaimFault : public FilesFault, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimFault, BuiltInSoundClaimingHugeDataLoadsWhatItHolds)
{
    const ClaimCase& c = GetParam();
    writeWaveDir();
    std::string path = dir + "/screamHigh.wav";
    std::string wav = readFile(path);
    ASSERT_GT(wav.size(), kWavHeader);
    for (int i = 0; i < 4; ++i) wav[40 + i] = (char)((c.claimed >> (8 * i)) & 0xFF);
    ASSERT_TRUE(writeFile(path, wav));
    writeCard();
    startEyesAndSound();
    long rss = residentKb(rig.pid);
    printf("[files] screamHigh claiming %u bytes: resident %ld kB\n", c.claimed, rss);
    // Below the claim itself; loading twice the claim took 290 MB.
    EXPECT_LT(rss, 128L * 1024) << c.name;
    if (c.loads) {
        EXPECT_EQ((long)(wav.size() - kWavHeader) / 2, play(SCREAM_HIGH)) << c.name;
        EXPECT_GT(play(SCREAM_MED), 0) << c.name;
    } else {
        // Written as the loading ends, which may come after start-up is
        // reported on a busy machine.
        EXPECT_TRUE(waitQuilloRigStderr(&rig, "Error loading the sound files", 0, 30000)) << err();
        EXPECT_EQ(0, play(SCREAM_HIGH)) << c.name;
    }
    expectTickHolds(1, c.name);
}

const ClaimCase kClaimCases[] = {
    {"claims_128MB", 128u << 20, true},
    {"claims_2GB_less_a_byte", 0x7FFFFFFFu, true},
    {"claims_2GB", 0x80000000u, false},
};

INSTANTIATE_TEST_SUITE_P(Claims, ClaimFault, ::testing::ValuesIn(kClaimCases),
                         [](const ::testing::TestParamInfo<ClaimCase>& p) { return std::string(p.param.name); });

// Ten megabytes of speech entries, each under an ID of its own and most
// naming files beyond the 512 the wave index holds.
TEST_F(FilesFault, TenMegabyteConfigurationStartsAndServes)
{
    const size_t kSize = 10u << 20;
    std::string c = speechConfig(speechXml("1", "a1.wav"));
    c.resize(c.size() - strlen("</speechconfig>\n"));
    for (long k = 100; c.size() < kSize; ++k) c += speechXml(std::to_string(k), "f" + std::to_string(k % 2000) + ".wav");
    c += "</speechconfig>\n";
    long long t0 = nowUs();
    // Read twice, element by element: about a second natively, many more
    // under the address sanitizer or an emulator.
    startWithConfig(c, 120000);
    double startS = (double)(nowUs() - t0) / 1e6;
    long rss = residentKb(rig.pid);
    printf("[files] 10 MB configuration (%zu bytes): serving after %.1f s, resident %ld kB\n", c.size(), startS, rss);

    EXPECT_EQ((long)(kLongSpeechSamples), play(0x20000003));
    EXPECT_EQ(480, play(0x20000001));
    EXPECT_GT(play(SCREAM_MED), 0);
    expectTickHolds(1, "10 MB configuration");
}

}  // namespace
