/*
 * Prepares the ground for a fault test and measures how the daemon holds up. Each test gets its
 * own temporary folder, into which the sounds, their configuration and the virtual card's
 * description are written. These must be there before startEyesAndSound, which starts the serve
 * process, maps the shared block, sets its fields and then starts the daemon. Tests read progress
 * from sound_ready in that block, from the size of the card's frame file and from the times of the
 * eye frames. TearDown ends the processes before it gives up the block and the folder.
 */
#include "tests/faults/FaultFixture.h"

#include <string.h>

namespace faults {

// Each row holds the file name, the sound ID and the length in samples.
const BuiltInWave kBuiltIns[6] = {
    {"inhaling.wav", 1, 36000},          {"gurgling.wav", 2, 6000},           {"exhaling.wav", 3, 4800},
    {"screamLow.wav", 0x10000001, 7200}, {"screamMed.wav", 0x10000002, 7200}, {"screamHigh.wav", 0x10000003, 7200},
};

namespace {

// Three files share ID 1, while ID 3 has long.wav alone; state.wav is tied to a set of conditions
// instead of a number.
const char* kConfig =
    "<?xml version=\"1.0\"?>\n<speechconfig>\n"
    "<speech><id>1</id><script>a1.wav</script></speech>\n"
    "<speech><id>1</id><script>a2.wav</script></speech>\n"
    "<speech><id>1</id><script>a3.wav</script></speech>\n"
    "<speech><id>3</id><script>long.wav</script></speech>\n"
    "<item><key><string>state.wav</string></key><SpeakingConditionState>"
    "<TypeOfTrauma>Pneumothorax</TypeOfTrauma><CounsciousnessLevel>Sleepy</CounsciousnessLevel>"
    "<RespiratoryRateState>Normal</RespiratoryRateState><TreatementState>Done</TreatementState>"
    "<MedicIsNear>true</MedicIsNear><TraumaLocation>LeftArm</TraumaLocation>"
    "</SpeakingConditionState></item>\n"
    "</speechconfig>\n";

}  // namespace

// Takes the variable only if the whole text is a decimal number: "12" gives 12, while "12x",
// "0x10", an empty or an unset variable give the fallback.
long envNumber(const char* name, long fallback)
{
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return (end != nullptr && *end == '\0') ? n : fallback;
}

bool daemonEmulated()
{
    return !quilloRigEmulator().empty();
}

// Returns the part of err around the earliest mark, or an empty string if there is none. Up to 200
// characters before the mark are kept as context: a mark at 1000 starts the text at 800, one at 50
// starts it at 0.
std::string sanitizerReport(const std::string& err)
{
    const char* marks[] = {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:",
                           "UndefinedBehaviorSanitizer"};
    size_t first = std::string::npos;
    // npos is the largest size_t, so a mark that is not found cannot win the minimum.
    for (const char* m : marks) first = std::min(first, err.find(m));
    if (first == std::string::npos) return std::string();
    size_t from = first > 200 ? first - 200 : 0;
    return err.substr(from, 3000);
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must not be empty,
// since the search moves on by its length.
size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

void FaultTest::SetUpTestSuite()
{
    // Other test programs may use the block's fixed name at the same time.
    if (isolateQuilloShm() != 0) fprintf(stderr, "note: using the machine's /dev/shm\n");
}

void FaultTest::SetUp()
{
    removeQuilloBlock();
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/quillo_faults_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
}

void FaultTest::TearDown()
{
    // Both processes are stopped before the block is unmapped and removed.
    stopQuilloRig(&rig_);
    stopQuilloCtlServe(&serve_);
    if (block_ != nullptr) unmapQuilloBlock(block_);
    block_ = nullptr;
    removeQuilloBlock();
    if (expect_clean_stderr_) {
        // Read after the daemon has been stopped, so a leak report written at its exit is
        // included.
        std::string report = sanitizerReport(quilloRigStderr(&rig_));
        EXPECT_EQ("", report) << "the daemon reported a sanitizer finding";
    }
    // Being set is enough, even to an empty value. The processes and the block are already gone;
    // just the folder stays.
    if (getenv("QUILLO_FAULTS_KEEP") != nullptr) {
        fprintf(stderr, "kept %s\n", dir_.c_str());
        return;
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

static std::vector<int16_t> builtInSamples(const BuiltInWave& b)
{
    // Gives each built-in sound its own second argument: ID 3 gives 3, and 0x10000002 gives 2 + 1
    // * 10 = 12.
    return makeSamples(b.samples, (int)(b.id & 0xFF) + (int)((uint32_t)b.id >> 28) * 10);
}

void FaultTest::writeWaveDir()
{
    for (const BuiltInWave& b : kBuiltIns) ASSERT_TRUE(writeWav(dir_ + "/" + b.file, builtInSamples(b)));
    const char* speech[] = {"a1", "a2", "a3", "state"};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(writeWav(dir_ + "/" + speech[i] + ".wav", makeSamples(480, 40 + i)));
    ASSERT_TRUE(writeWav(dir_ + "/long.wav", makeSamples(kLongSpeechSamples, 50)));
    // A test with a configuration of its own must call writeConfig after this, as each call
    // replaces the file.
    writeConfig(kConfig);
}

void FaultTest::writeConfig(const std::string& text)
{
    FILE* f = fopen((dir_ + "/quillowavecfg.xml").c_str(), "w");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(text.size(), fwrite(text.data(), 1, text.size(), f));
    // Buffered text may not reach the disk until the close, so a write error can first show here.
    ASSERT_EQ(0, fclose(f));
}

// Takes the caller's fault options and fills in the name and files. The name must match -sndDqfc
// in startEyesAndSound, and cardFrames measures pcm.raw.
void FaultTest::writeCard(quillo_vcard_setup card)
{
    card.name = "qfc";
    card.pcm_file = dir_ + "/pcm.raw";
    card.mixer_log = dir_ + "/mixer.log";
    card.event_log = dir_ + "/events.log";
    ASSERT_EQ(0, writeVCardConf(dir_ + "/card.conf", card));
}

void FaultTest::startServe()
{
    ASSERT_EQ(0, startQuilloCtlServe(&serve_));
    // A restart after killServe keeps the mapping it already has.
    if (block_ == nullptr) block_ = mapQuilloBlock();
    ASSERT_NE(nullptr, block_);
}

void FaultTest::killServe()
{
    // kill with 0 or a negative pid would signal a whole group of processes.
    if (serve_.pid <= 0) return;
    kill(serve_.pid, SIGKILL);
    // Reaps the killed process; the pid of -1 then turns a second killServe into a no-op. SIGKILL
    // leaves the process no chance to remove its pid file, so that is done here.
    waitpid(serve_.pid, nullptr, 0);
    serve_.pid = -1;
    unlink(serve_.pidfile.c_str());
}

void FaultTest::startDaemon(const std::vector<std::string>& args)
{
    quillo_rig_options o;
    o.args = args;
    o.env = {"ALSA_CONFIG_PATH=" + makeVCardConfigPath({dir_ + "/card.conf"})};
    ASSERT_EQ(0, startQuilloRig(&rig_, o)) << rig_.error;
}

void FaultTest::startEyesAndSound(int start_ms)
{
    startServe();
    // Set before the daemon starts, so that it finds these values from its first look at the
    // block.
    ASSERT_EQ(0, set({"active=1", "sound_id=-1", "sound_on=1", "sound_volume=50", "eye0.param_r=8",
                      "eye1.param_r=8"}));
    startDaemon({"-eye", "-snd", "-sndDqfc", "-mixDHeadphone", "-wavP" + dir_});
    // Each of the two waits has start_ms to itself, so together they can take twice as long.
    ASSERT_TRUE(waitQuilloRigStdout(&rig_, "Attaching share memory structure", 0, start_ms)) << out() << err();
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, start_ms)) << out();
}

int FaultTest::set(std::vector<std::string> fields)
{
    fields.insert(fields.begin(), "set");
    return runQuilloCtl(fields);
}

float FaultTest::ready()
{
    // Another process changes the field, so volatile forces a fresh read at each poll. Without a
    // mapping the result is -1, which matches neither state waited for.
    return block_ == nullptr ? -1.0f : ((volatile quillo_xctrl_block*)block_)->sound_ready;
}

bool FaultTest::waitTakenThenReady(int ms)
{
    // The drop to 0 has to be seen first; otherwise the 1 from before the request would pass for
    // the end of the sound.
    return waitFor([&] { return ready() == 0.0f; }, ms) && waitFor([&] { return ready() == 1.0f; }, ms);
}

long FaultTest::cardFrames()
{
    // A frame is two 16-bit samples, 4 bytes: 19200 bytes are 4800 frames.
    return fileSize(dir_ + "/pcm.raw") / 4;
}

TickStats FaultTest::probeTick(int unit, int ms)
{
    TickStats st;
    // Frames captured before the probe are left out.
    size_t from = quilloRigEyeSize(&rig_, unit);
    long long end = nowUs() + (long long)ms * 1000;
    volatile quillo_xctrl_block* b = block_;
    while (nowUs() < end) {
        // Runs through 10 to 99 and starts again, so each write differs from the one before.
        if (b != nullptr) b->eye_in[unit].param_r = (float)(probe_counter_++ % 90 + 10);
        usleep(20000);
    }
    std::string eye = quilloRigEye(&rig_, unit);
    std::vector<int64_t> times;
    for (size_t at = eye.find(';', from); at != std::string::npos; at = eye.find(';', at + 1))
        times.push_back(quilloRigEyeTime(&rig_, unit, at));
    st.frames = (int)times.size();
    // One frame or none gives no gap to measure, so the whole window counts as the longest, which
    // fails the limit in expectTickHolds.
    if (times.size() < 2) {
        st.max_gap_ms = ms;
        return st;
    }
    for (size_t i = 1; i < times.size(); ++i)
        st.max_gap_ms = std::max(st.max_gap_ms, (double)(times[i] - times[i - 1]) / 1000.0);
    // n frames have n - 1 gaps between them: 7 frames spread over 1200 ms give a mean of 200 ms.
    st.mean_gap_ms = (double)(times.back() - times.front()) / 1000.0 / (double)(times.size() - 1);
    return st;
}

void FaultTest::expectTickHolds(int unit, const char* when)
{
    const int window = 1500;
    TickStats st = probeTick(unit, window);
    printf("[tick] %s: unit %d, %d frames in %d ms, mean gap %.0f ms, longest %.0f ms\n", when, unit, st.frames,
           window, st.mean_gap_ms, st.max_gap_ms);
    // Six frames in 1500 ms allow 250 ms for each on average, and a single pause may still last
    // just under a second.
    EXPECT_GE(st.frames, 6) << when;
    EXPECT_LT(st.max_gap_ms, 1000.0) << when;
    EXPECT_TRUE(isQuilloRigRunning(&rig_)) << when;
}

}  // namespace faults
