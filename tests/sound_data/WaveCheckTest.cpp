/*
 * The report of quillo-wavecheck.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SoundTestFiles.h"
#include "tests/support/TestSupport.h"
#include "WaveCheck.h"
#include "eyesound/sound/QuilloWaveRepository.h"

using namespace soundtest;
using namespace qtest;

namespace {

class WaveCheckTest : public RepositoryTest {
protected:
    // 400 bytes are 200 frames of 16-bit mono, which at 24000 Hz last 0.008 s, the figures the
    // tests look for.
    WaveCheckTest() : RepositoryTest(400) {}

    /* Runs the check on dir_ (given without its '/', as to -wavP) and
     * returns the report. */
    int run() { return runOn(dir_.substr(0, dir_.size() - 1)); }
    // Keeps two outputs apart: the report goes to a temporary file handed to the check, while what
    // the daemon code prints on standard output is captured into daemonOut_. Both members hold the
    // latest run only, so a test that runs the check twice must look at the first report before
    // the second run.
    int runOn(const std::string& dir) {
        FILE* out = tmpfile();
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this function
        // returns an int.
        EXPECT_NE(out, nullptr);
        Printed printed;
        int r = capturePrinted(&printed, [&] { return runQuilloWaveCheck(dir.c_str(), out); });
        daemonOut_ = printed.out;
        report_.clear();
        // The check leaves the stream at its end after writing. C also requires a reposition
        // between writing and reading the same stream.
        rewind(out);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) {
            // The chunk has no terminating zero, so its length is passed along.
            report_.append(chunk, n);
        }
        // Closing a tmpfile stream also deletes the file.
        fclose(out);
        return r;
    }

    // A plain substring search, so expected texts may start or stop in the middle of a report
    // line.
    bool reports(const std::string& text) const { return report_.find(text) != std::string::npos; }

    std::string report_;
    std::string daemonOut_;
};

TEST_F(WaveCheckTest, EverythingLoads) {
    // 48000 bytes are 24000 frames, exactly one second at the default rate.
    writeSimpleWave(dir_ + "hello.wav", 48000);
    writeSimpleWave(dir_ + "armBleeding2.wav", 2400);
    // The same six words give 0x81111300 for s519.wav in a later test. Here the ID starts with 9
    // instead of 8, and the report says Bleeding file, because of the name armBleeding2.wav.
    std::string state = conditionXml("Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh");
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(speechXml("12", "hello.wav"), itemXml("armBleeding2.wav", state))));
    EXPECT_EQ(run(), 0) << report_;
    EXPECT_TRUE(reports("0x10000003 screamHigh.wav  loaded, 200 frames, 0.008 s")) << report_;
    EXPECT_TRUE(reports("0x2000000C  speech 12  (1 file(s))")) << report_;
    EXPECT_TRUE(reports(dir_ + "hello.wav  ok, 24000 frames, 1.000 s\n")) << report_;
    EXPECT_TRUE(reports("0x91111300  trauma Amputation (Bleeding file), consciousness Dizzy, respiratory rate "
                        "Elevated, treatment InProcess, medic near true, location RightLeg/RightThigh"))
        << report_;
    EXPECT_TRUE(reports("result: everything listed loads")) << report_;
    /* The daemon's own start-up lines came out as they do in the daemon. */
    EXPECT_NE(daemonOut_.find("Repository 1"), std::string::npos);
}

// Each file departs from the canonical layout in one way that leads to a refusal, so every reason
// in the report can be traced to one file.
TEST_F(WaveCheckTest, MissingAndRefusedSpeechFilesAreListedWithReasons) {
    WaveLayout stereo;
    stereo.channels = 2;
    writeWave(dir_ + "stereo.wav", stereo, rampSamples(100));
    WaveLayout extensible;
    // The header carries the full 40 byte fmt body, so the file is complete and only the chunk
    // size is at fault.
    extensible.fmtSize = 40;
    writeWave(dir_ + "ext.wav", extensible, rampSamples(100));
    WaveLayout listed;
    listed.foreign = "LIST";
    writeWave(dir_ + "list.wav", listed, rampSamples(100));
    WaveLayout shortFile;
    // The header claims 1000 bytes and 200 are written, which gives the 800 missing bytes in the
    // report. The rate of 44100 is not what the file is refused for.
    shortFile.dataSize = 1000;
    shortFile.rate = 44100;
    writeWave(dir_ + "short.wav", shortFile, rampSamples(200));
    // Speeches 1 and 6 name the same missing file: six entries, but five distinct files to fix.
    std::string speeches = speechXml("1", "gone.wav") + speechXml("2", "stereo.wav") + speechXml("3", "ext.wav") +
                           speechXml("4", "list.wav") + speechXml("5", "short.wav") + speechXml("6", "gone.wav");
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(speeches, "")));
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(reports("gone.wav  REFUSED: missing: No such file or directory")) << report_;
    EXPECT_TRUE(reports("stereo.wav  REFUSED: 2 channels (mono only)")) << report_;
    EXPECT_TRUE(reports("ext.wav  REFUSED: fmt chunk of 40 bytes")) << report_;
    EXPECT_TRUE(reports("list.wav  REFUSED: chunk 'LIST' between 'fmt ' and 'data'")) << report_;
    /* A file that ends before its data does is an interrupted copy: the
     * daemon would play part of it and stop. */
    EXPECT_TRUE(reports("short.wav  REFUSED: cut short: the file ends 800 bytes before the end its header gives"))
        << report_;
    /* gone.wav is listed twice but counts once. */
    EXPECT_TRUE(reports("result: 5 file(s) or setting(s) to fix")) << report_;
}

TEST_F(WaveCheckTest, MissingScreamEndsTheStartUp) {
    ASSERT_EQ(unlink((dir_ + "screamLow.wav").c_str()), 0);
    // one.wav is never written either. The expected total of 1 holds because the configuration is
    // not read once a scream is missing, so this second gap is not counted.
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(speechXml("1", "one.wav"), "")));
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(reports("repository: FAILED")) << report_;
    EXPECT_TRUE(reports("screamLow.wav   NOT LOADED: " + dir_ + "screamLow.wav: missing: No such file or directory"))
        << report_;
    // A sound file that is fine itself is told apart from the one at fault, so that only
    // screamLow.wav adds to the total.
    EXPECT_TRUE(reports("screamMed.wav   file ok, NOT LOADED only because screamLow.wav does not load, and without it "
                        "the daemon keeps no sound")) << report_;
    EXPECT_TRUE(reports("configuration: not read")) << report_;
    EXPECT_TRUE(reports("result: 1 file(s) or setting(s) to fix")) << report_;
}

// The fixture writes the six sounds but no configuration, so the bare folder is already the case
// under test.
TEST_F(WaveCheckTest, MissingConfigurationIsReported) {
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(reports("configuration " + dir_ + "quillowavecfg.xml: cannot be read: No such file or directory"))
        << report_;
    // The built-in files are intact and yet not loaded; the single fault counted is the
    // configuration.
    EXPECT_TRUE(reports("inhaling.wav    file ok, NOT LOADED only because the configuration cannot be read")) << report_;
    EXPECT_TRUE(reports("result: 1 file(s) or setting(s) to fix")) << report_;
}

/* Entries the daemon passes over without a word: each is named with its
 * reason and the check does not pass. */
struct IgnoredCase {
    const char* what;
    std::string speeches;
    std::string items;
    const char* reported;
};

// Has to stand before kIgnoredCases: objects of one source file are initialised in the order of
// their definition, and the table copies this string.
const std::string kGoodSpeech = speechXml("1", "hello.wav");

// Only the three words the cases vary are parameters; trauma, respiratory rate and treatment stay
// valid, so they cannot cause a second complaint.
std::string state(const char* consc, const char* medic, const char* location) {
    return conditionXml("Amputation", consc, "Elevated", "InProcess", medic, location);
}

// Each row holds one fault next to a good speech, since the test expects a count of exactly 1.
// Some rows carry raw markup: the second speeches block closes the element that configXml has
// opened and opens another, which leaves configXml's own closing tag to end the new one.
const IgnoredCase kIgnoredCases[] = {
    {"lower-case word", kGoodSpeech, itemXml("hello.wav", state("dizzy", "true", "RightThigh")),
     "<SpeakingConditionState> ignored: 'dizzy' is not a CounsciousnessLevel word (Normal, Dizzy, Sleepy); did you "
     "mean Dizzy?"},
    {"capital True", kGoodSpeech, itemXml("hello.wav", state("Dizzy", "True", "RightThigh")),
     "ignored: 'True' is not a MedicIsNear word (false, true); did you mean true?"},
    {"blank in a word", kGoodSpeech, itemXml("hello.wav", state("Dizzy", "true", "Right Thigh")),
     "ignored: 'Right Thigh' is not a TraumaLocation word"},
    {"missing field", kGoodSpeech, itemXml("hello.wav", state("Dizzy", "true", "")),
     "<SpeakingConditionState> ignored: no <TraumaLocation>"},
    {"second speeches block", kGoodSpeech + "</speeches><speeches>" + speechXml("2", "hello.wav"), "",
     "<speech> ignored: the daemon reads only the <speech> elements next to the first one (line 4)"},
    {"speech without script", kGoodSpeech + "<speech><id>3</id></speech>", "",
     "<speech> ignored: no <script> file name"},
    {"negative number", kGoodSpeech + speechXml("-3", "hello.wav"), "", "<speech> ignored: its <id> '-3' is negative"},
    {"number with letters", kGoodSpeech + speechXml("7abc", "hello.wav"), "",
     "<speech> misread: its <id> '7abc' is read as speech 7"},
    {"key without string", kGoodSpeech, "<item><key/>" + state("Dizzy", "true", "RightThigh") + "</item>",
     "<item> ignored: its <key> holds no <string>"},
    {"item without state", kGoodSpeech, itemXml("hello.wav", ""), "<item> ignored: no <SpeakingConditionState>"},
    {"state not next to the first", kGoodSpeech,
     "<item><key><string>hello.wav</string></key><value>" + state("Dizzy", "true", "RightThigh") + "</value><more>" +
         state("Sleepy", "true", "RightThigh") + "</more></item>",
     "<SpeakingConditionState> ignored: the daemon reads only the <SpeakingConditionState> elements next to the "
     "item's first one"},
};

// WaveCheckTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class WaveCheckIgnored : public WaveCheckTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(WaveCheckIgnored, IsNamedWithItsReasonAndFails) {
    const IgnoredCase& c = GetParam();
    // hello.wav exists and is valid, so the bad entry is the only thing that can make the check
    // fail.
    writeSimpleWave(dir_ + "hello.wav", 480);
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(c.speeches, c.items)));
    EXPECT_EQ(run(), 1) << report_;
    // The text runs on into the next line, so it pins the count to 1 and also requires the entry
    // to be given with its line.
    EXPECT_TRUE(reports("configuration entries the daemon ignores or misreads: 1\n  line ")) << report_;
    EXPECT_TRUE(reports(c.reported)) << report_;
    EXPECT_FALSE(reports("everything listed loads")) << report_;
}

INSTANTIATE_TEST_SUITE_P(Entries, WaveCheckIgnored, ::testing::ValuesIn(kIgnoredCases),
                         [](const ::testing::TestParamInfo<IgnoredCase>& i) {
                             std::string n;
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must stay distinct: "lower-case word" becomes
                             // lower_case_word. The cast matters because isalnum is undefined for
                             // negative char values.
                             for (const char* p = i.param.what; *p; ++p) n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

/* 520 files for speech 77 and one state: the daemon indexes the first 512
 * and drops the rest without a word. */
TEST_F(WaveCheckTest, FilesPastTheIndexedOnesAreNamed) {
    // The files are numbered from 0, so s0.wav to s511.wav fill the index and s512.wav to s519.wav
    // are the eight left over.
    std::string speeches;
    for (int i = 0; i < 520; ++i) {
        std::string name = "s" + std::to_string(i) + ".wav";
        writeSimpleWave(dir_ + name, 48);
        speeches += speechXml("77", name);
    }
    // The state's only file is already past the limit. Its sound ID therefore never enters the
    // index, which is why the report counts 1 sound ID and not 2.
    std::string items = itemXml("s519.wav", conditionXml("Amputation", "Dizzy", "Elevated", "InProcess", "true",
                                                         "RightThigh"));
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(speeches, items)));
    EXPECT_EQ(run(), 1) << report_;
    EXPECT_TRUE(reports("sound index: 1 sound ID(s), 512 file(s)")) << report_;
    EXPECT_TRUE(reports("files past the 512 the daemon indexes (it never plays them): 8\n  s512.wav  listed under "
                        "0x2000004D (speech 77), line 516\n"))
        << report_;
    // s519.wav is listed under the speech and under the state, and both are named, but the total
    // below stays at 8 because files are counted, not entries.
    EXPECT_TRUE(reports("  s519.wav  listed under 0x81111300 (trauma Amputation")) << report_;
    EXPECT_TRUE(reports("result: 8 file(s) or setting(s) to fix")) << report_;
}

/* A name leading out of the directory is flagged and never opened; FIFOs,
 * as a speech file or as the configuration, are reported without a hang. */
TEST_F(WaveCheckTest, NamesOutsideAndFifosAreFlaggedWithoutOpening) {
    // Nothing ever writes to this FIFO, so a plain open for reading would wait without end.
    ASSERT_EQ(mkfifo((dir_ + "pipe.wav").c_str(), 0644), 0);
    std::string speeches = speechXml("1", "../../../../../etc/passwd") + speechXml("2", "pipe.wav");
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(speeches, "")));
    // SIGALRM ends the process by default. The alarm is cancelled straight after the run so that
    // it cannot strike a later test.
    alarm(20); /* a hang ends the test run here */
    int r = run();
    alarm(0);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(reports("/../../../../../etc/passwd  REFUSED: the name leads out of the wave directory; not opened"))
        << report_;
    EXPECT_TRUE(reports("pipe.wav  REFUSED: not a regular file (a FIFO, device or directory)")) << report_;

    // This test starts the check twice. TearDown releases the repository only between tests, so it
    // is done by hand here to let the second run start afresh.
    releaseQuilloSoundWaveRepository();
    // mkfifo fails when the path exists, so the regular configuration has to go first.
    ASSERT_EQ(unlink((dir_ + "quillowavecfg.xml").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "quillowavecfg.xml").c_str(), 0644), 0);
    alarm(20);
    r = run();
    alarm(0);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(reports("quillowavecfg.xml: not a regular file")) << report_;
}

/* A wave directory that is not there is one fault, not six missing
 * files. */
TEST_F(WaveCheckTest, MissingDirectoryIsReportedOnce) {
    // The result is 2 here, against 1 for faults in files or settings, so a caller can tell the
    // two apart.
    EXPECT_EQ(runOn(dir_ + "nowhere"), 2);
    // Compares the whole report rather than searching it, which proves that no line about a single
    // sound follows.
    EXPECT_EQ(report_, "wave directory " + dir_ + "nowhere: No such file or directory\n");
}

/* Temporary files of a stopped quillo-wavepack run are reported; one a
 * live run holds locked is not. */
TEST_F(WaveCheckTest, LeftoverTemporaryFilesAreReported) {
    // The names are a dot, the target's name, a dot and six characters. The content does not
    // matter, only the size: 4800 sample bytes and a 44 byte header make the 4844 in the report,
    // and 10 make 54.
    writeSimpleWave(dir_ + ".gurgling.wav.VwOfwM", 4800);
    writeSimpleWave(dir_ + ".quillowavecfg.xml.a1B2c3", 10);
    writeSimpleWave(dir_ + ".hello.wav.Live01", 10);
    // Has the same pattern, but its target is neither a WAV file nor the configuration, so it must
    // not be reported.
    writeSimpleWave(dir_ + ".notes.txt.abcdef", 10);
    // Plays the live run. A flock lock belongs to the open file description, so it also holds
    // against another open of the same file within this process.
    int live = open((dir_ + ".hello.wav.Live01").c_str(), O_RDONLY);
    ASSERT_GE(live, 0);
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml("", "")));
    // Leftovers are only a warning: the result stays 0 and the report still says that everything
    // loads.
    EXPECT_EQ(run(), 0) << report_;
    // Closing drops the lock, so this may not move above the run.
    close(live);
    EXPECT_TRUE(reports("WARNING: temporary files left by stopped quillo-wavepack runs")) << report_;
    EXPECT_TRUE(reports(dir_ + ".gurgling.wav.VwOfwM (4844 bytes)\n")) << report_;
    EXPECT_TRUE(reports(dir_ + ".quillowavecfg.xml.a1B2c3 (54 bytes)\n")) << report_;
    EXPECT_FALSE(reports("Live01")) << report_;
    EXPECT_FALSE(reports("notes.txt")) << report_;
    EXPECT_TRUE(reports("result: everything listed loads")) << report_;
}

// Reads the hexadecimal digits from the top: in 0x81111300 the 8 is Amputation, then come Dizzy 1,
// Elevated 1, InProcess 1 and medic near 1, and 300 is the location. 0xA2021000 gives
// Pneumothorax, Sleepy 2, Normal 0, Done 2, medic near 1 and location 000.
TEST(WaveCheckWords, SoundIDsAreDecoded) {
    EXPECT_EQ(describeSoundID(3), "respiratory sound (built in)");
    EXPECT_EQ(describeSoundID(0x10000002), "scream (built in)");
    EXPECT_EQ(describeSoundID(0x2000000C), "speech 12");
    // The constants above 0x7FFFFFFF do not fit an int, hence the casts; the IDs are negative when
    // seen as int.
    EXPECT_EQ(describeSoundID((int)0x81111300u),
              "trauma Amputation, consciousness Dizzy, respiratory rate Elevated, treatment InProcess, medic near "
              "true, location RightLeg/RightThigh");
    EXPECT_EQ(describeSoundID((int)0xA2021000u),
              "trauma Pneumothorax, consciousness Sleepy, respiratory rate Normal, treatment Done, medic near true, "
              "location LeftArm/LeftForeArm/LeftAxillary");
    EXPECT_EQ(describeSoundID((int)0xB0000000u), "not a sound ID this system composes");
    // An unknown word inside a known kind of ID is named with its number, F being 15, whereas the
    // unknown leading digit B above makes the whole ID be refused.
    EXPECT_EQ(describeSoundID((int)0x8F000000u).find("consciousness unknown(15)") != std::string::npos, true);
}

}  // namespace

namespace {

/* The service runs as root without the right to override permissions: the
 * check judges each listed file, and the folder leading to it, by the bits
 * the kernel would pick for it, not by what this process may open. */
struct ServiceAccessCase {
    const char* what;
    uid_t owner;
    mode_t mode;
    mode_t folderMode; /* of a subfolder holding the file, owned like it */
    const char* refusal; /* NULL: loads */
};

// The kernel uses one set of bits only. Root as owner reads its own 0600, while for files of uid
// and gid 4321 the last digit decides: 4 in 0644 lets the service read, 0 in 0600 and 0640 does
// not. In the last row the file is readable, but 0700 on the folder gives others no right to pass
// through.
const ServiceAccessCase kServiceAccess[] = {
    {"root's own 0600", 0, 0600, 0755, NULL},
    {"another owner's 0644", 4321, 0644, 0755, NULL},
    {"another owner's 0600", 4321, 0600, 0755, "not readable by the service (owner uid 4321, group gid 4321, mode 0600)"},
    {"another owner's 0640, group not the service's", 4321, 0640, 0755, "not readable by the service"},
    {"readable file in a folder closed to others", 4321, 0644, 0700, "the service cannot enter"},
};

class WaveCheckServiceAccess : public WaveCheckTest, public ::testing::WithParamInterface<ServiceAccessCase> {};

TEST_P(WaveCheckServiceAccess, ListedFilesAreJudgedAsTheServiceReadsThem) {
    // Giving a file to another user fails without root, so the cases are skipped rather than
    // failed.
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner takes root";
    }
    const ServiceAccessCase& c = GetParam();
    std::string sub = dir_ + "team";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    writeSimpleWave(sub + "/hello.wav", 4800);
    // Owner and mode are set after the file is written. chmod is needed for exact bits, because
    // the umask may take some away when a file or folder is created.
    ASSERT_EQ(chown((sub + "/hello.wav").c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod((sub + "/hello.wav").c_str(), c.mode), 0);
    ASSERT_EQ(chown(sub.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(sub.c_str(), c.folderMode), 0);
    ASSERT_TRUE(writeFile(dir_ + "quillowavecfg.xml", configXml(speechXml("7", "team/hello.wav"), "")));
    int r = run();
    if (c.refusal == NULL) {
        EXPECT_EQ(r, 0) << report_;
        EXPECT_TRUE(reports("team/hello.wav  ok, ")) << report_;
        return;
    }
    EXPECT_EQ(r, 1) << report_;
    // The refusal is joined directly to the prefix, so the reason must start with it and not
    // merely contain it.
    EXPECT_TRUE(reports(std::string("team/hello.wav  REFUSED: ") + c.refusal)) << report_;
    EXPECT_FALSE(reports("everything listed loads")) << report_;
}

INSTANTIATE_TEST_SUITE_P(Files, WaveCheckServiceAccess, ::testing::ValuesIn(kServiceAccess),
                         [](const ::testing::TestParamInfo<ServiceAccessCase>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p) {
                                 // Turns the description into a valid test name: "root's own 0600"
                                 // becomes root_s_own_0600.
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             }
                             return name;
                         });

}  // namespace
