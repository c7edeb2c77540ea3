// The real daemon on the harness's virtual hardware, set up the way the
// soak, the sound end-to-end tests and the fault tests need it: a folder of
// synthetic sounds and their speech configuration, a virtual sound card,
// the quilloctl peer with the block mapped, the daemon attached to it, and
// probes of what the daemon did (card frames, sound_ready, sanitizer
// reports, descriptors and memory).
#ifndef TESTS_SUPPORT_TESTRIG_H
#define TESTS_SUPPORT_TESTRIG_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/harness/QuilloRig.h"
#include "tests/support/TestSupport.h"
#include "tools/vcard/VCardConf.h"

namespace qtest {

const int32_t GURGLING = 2;
const int32_t SCREAM_MED = 0x10000002;
const int32_t SCREAM_HIGH = 0x10000003;
const int32_t SPEECH_LONG = 0x20000003;  // long.wav of the rig's speech folders

// The six built-in sounds (24000 samples a second), by file and sound ID.
struct BuiltInSound {
    const char* file;
    int32_t id;
    size_t samples;
};
extern const BuiltInSound kBuiltInSounds[6];
// The samples a built-in sound is written with (empty for another ID).
std::vector<int16_t> builtInSamples(int32_t id);

// One synthetic sound of a wave folder: makeSamples(samples, seed).
struct WaveSpec {
    std::string file;
    size_t samples;
    int seed;
};
// The six built-in sounds as specs.
std::vector<WaveSpec> builtInWaves();
// Speech files <name>.wav of `samples` each, seeds counting up from `seed`.
std::vector<WaveSpec> speechWaves(const std::vector<std::string>& names, size_t samples, int seed);
// The scenario state every rig configuration lists a file under.
std::string sleepyPneumothoraxXml();

// Text of a sanitizer's report in err, or "" when there is none.
std::string sanitizerReport(const std::string& err);
// Open descriptors and resident memory of a process (-1 when unknown).
long countFds(pid_t pid);
long residentKb(pid_t pid);
// True when the daemon runs under an emulator (the i386 configuration).
bool daemonEmulated();

// How the daemon's 100 ms pass looked from an eye unit over a window.
struct TickStats {
    int frames = 0;  // frames the unit received in the window
    double max_gap_ms = 0;
    double mean_gap_ms = 0;
};

// One daemon on the rig with its peer, block, card and wave folder.
// Every step returns 0 (or true), or -1 with the reason in `why`; the
// destructor stops everything, removes the block and the folder.
struct SoundRig {
    std::string dir;   // the wave folder and the card's files, no trailing '/'
    std::string card;  // the virtual card's name, once written
    quillo_rig rig;
    quillo_ctl_serve serve;
    quillo_xctrl_block* block = nullptr;
    std::string why;
    bool keep_dir = false;  // leave the folder for a look afterwards
    bool stdout_pipe = false;  // the daemon's standard output a pipe, as under a service manager

    SoundRig() = default;
    SoundRig(const SoundRig&) = delete;
    SoundRig& operator=(const SoundRig&) = delete;
    ~SoundRig();

    int makeDir(const std::string& tag);
    // The sounds, and quillowavecfg.xml with `config` (none when empty).
    int writeWaves(const std::vector<WaveSpec>& waves);
    int writeConfig(const std::string& config);
    // Card `name` on pcm.raw, mixer.log and events.log in dir, with the
    // fault options of `setup`.
    int writeCard(const std::string& name, quillo_vcard_setup setup = quillo_vcard_setup());

    // quilloctl serve with `fields` set (quilloctl set NAME=VALUE...), the
    // block mapped as `block` (mapped again after a restart).
    int startServe(const std::vector<std::string>& fields = {});
    // Kills serve with SIGKILL, as a crashed control process.
    void killServe();
    // The daemon with args and the card's environment (plus `env`).
    int startDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    // ... and waits until it has attached the block.
    int startAttached(const std::vector<std::string>& args, int ms, const std::vector<std::string>& env = {});
    // -snd -sndD<card> -mixDHeadphone -wavP<dir>.
    std::vector<std::string> soundArgs() const;
    // ALSA_CONFIG_PATH for the card.
    std::string cardEnv() const;
    // Daemon and peer stopped, block unmapped and removed; dir stays.
    void stop();

    volatile quillo_xctrl_block* live() { return block; }
    float ready();  // sound_ready, -1 without a block
    // A scream or speech was taken (sound_ready 0, or its end printed after
    // `from`, the size of standard output before the request was written)
    // and has ended (1 again).
    bool waitTakenThenReady(size_t from, int ms);
    // sound_ready `want` as a pass writes it after this call. A pass prints
    // its hand-over before it writes sound_ready: a test that acts on the
    // printed line may still read the pass before's 1. The block's value is
    // first overwritten with one the daemon never writes.
    bool waitReadyFromNow(float want, int ms);
    long cardFrames();
    std::vector<int16_t> cardSamples();  // every sample the card received
    long lastMixerValue();               // -1 before the first
    std::string out() { return quilloRigStdout(&rig); }
    std::string err() { return quilloRigStderr(&rig); }
    // quilloctl set NAME=VALUE...; its exit status.
    int set(std::vector<std::string> fields);

    int fail(const std::string& reason);
};

// A gtest fixture around a SoundRig: its own /dev/shm for the program, a
// fresh folder and no block before each test, everything stopped and
// removed after it (the folder kept with QUILLO_TEST_KEEP or
// QUILLO_FAULTS_KEEP), and a daemon's sanitizer report is a failure unless
// expect_clean_stderr_ is cleared. The helpers assert on their steps.
class RigTest : public ::testing::Test, public SoundRig {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The six built-in sounds, speech a1..a3 (ID 1), b1..b3 (ID 2, with
    // `withB`), long.wav (ID 3, longSamples) and state.wav (a scenario
    // state), and their configuration.
    void writeSpeechFolder(size_t longSamples, bool withB);
    // serve with `fields`, then the daemon with args, attached within ms
    // and sound_ready 1.
    void startRunning(const std::vector<std::string>& fields, const std::vector<std::string>& args,
                      int ms = 8000);
    // Eyes and sound on the card written before, running and attached.
    void startEyesAndSound(int ms = 8000);

    // Over ms, bumps param_r of `unit` so that an active daemon sends the
    // unit one frame per pass (an inactive one sends its close frames
    // anyway), and measures the gaps between the frames received.
    TickStats probeTick(int unit, int ms);
    // The tick is there: frames keep coming and none stalls for long. The
    // bounds catch a loop that blocks, not one that is slow.
    void expectTickHolds(int unit, const char* when);

    bool expect_clean_stderr_ = true;
    int probe_counter_ = 10;
};

}  // namespace qtest

#endif
