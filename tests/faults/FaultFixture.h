// Shared ground of the fault-injection tests: the real daemon on the
// harness's virtual hardware (pty eye units, virtual sound card), a wave
// directory of synthetic sounds, the quilloctl peer, and two probes every
// test uses: the 100 ms tick seen on an eye unit, and the daemon's standard
// error searched for a sanitizer report.
#ifndef TESTS_FAULTS_FAULTFIXTURE_H
#define TESTS_FAULTS_FAULTFIXTURE_H

#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/QuilloRig.h"
#include "tests/sound_output/SoundTestUtil.h"
#include "tools/vcard/VCardConf.h"

namespace faults {

using sndtest::fileSize;
using sndtest::makeSamples;
using sndtest::nowUs;
using sndtest::readFile;
using sndtest::waitFor;
using sndtest::writeWav;

const int32_t SCREAM_MED = 0x10000002;
const int32_t GURGLING = 2;
const int32_t SPEECH_LONG = 0x20000003;  // one file of about 1 s

// Samples of the built-in sounds (24000 per second).
struct BuiltInWave {
    const char* file;
    int32_t id;
    size_t samples;
};
extern const BuiltInWave kBuiltIns[6];
const size_t kLongSpeechSamples = 2048 * 11 + 700;

// How the daemon's 100 ms pass looked from an eye unit over a window.
struct TickStats {
    int frames = 0;       // frames the unit received in the window
    double max_gap_ms = 0;
    double mean_gap_ms = 0;
};

// An environment variable as a number, or `fallback`.
long envNumber(const char* name, long fallback);

// True when the daemon runs under an emulator (the i386 configuration).
bool daemonEmulated();

// Text of a sanitizer's report in `err`, or "" when there is none.
std::string sanitizerReport(const std::string& err);

size_t countOf(const std::string& text, const std::string& needle);

class FaultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The six built-in sounds, speech files a1..a3 (ID 1), long.wav (ID 3)
    // and state.wav (a scenario state), and their configuration.
    void writeWaveDir();
    void writeConfig(const std::string& text);
    // The virtual card "qfc" with this setup's fault options; paths are
    // filled in.
    void writeCard(quillo_vcard_setup card = quillo_vcard_setup());

    // quilloctl serve, the block mapped as block_.
    void startServe();
    // Kills serve with SIGKILL, as a crashed control process.
    void killServe();
    // The daemon with `args` (the card's environment added).
    void startDaemon(const std::vector<std::string>& args);
    // Eyes and sound on the card, attached to a running block within
    // start_ms.
    void startEyesAndSound(int start_ms = 8000);

    int set(std::vector<std::string> fields);
    float ready();
    // A scream or speech was taken (sound_ready 0) and has ended (1 again).
    bool waitTakenThenReady(int ms);
    long cardFrames();
    std::string out() { return quilloRigStdout(&rig_); }
    std::string err() { return quilloRigStderr(&rig_); }

    // Over `ms`, bumps param_r of `unit` so that an active daemon sends the
    // unit one frame per pass (an inactive one sends its close frames
    // anyway), and measures the gaps between the frames received.
    TickStats probeTick(int unit, int ms);
    // The tick is there: frames keep coming and none stalls for long. The
    // bounds catch a loop that blocks, not one that is slow.
    void expectTickHolds(int unit, const char* when);

    std::string dir_;
    quillo_rig rig_;
    quillo_ctl_serve serve_;
    quillo_xctrl_block* block_ = nullptr;
    bool expect_clean_stderr_ = true;
    int probe_counter_ = 10;
};

}  // namespace faults

#endif
