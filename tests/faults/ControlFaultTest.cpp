// A control process that misbehaves: killed and restarted over and over
// (its block kept, removed and made again, or made and sized only later),
// one that writes random bytes into every field of the block, and one that
// truncates the block under the daemon's mapping; and the daemon stopped
// with SIGTERM in the middle of a speech.
//
// The long forms run by hand, e.g.
//   QUILLO_FAULT_RESTARTS=200 QUILLO_FAULT_VERIFY_ALL=1 faults_control_test
//   QUILLO_FAULT_NOISE_SECONDS=600 faults_control_test --gtest_filter=*Random*
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <random>

#include "tests/faults/FaultFixture.h"

namespace {

using namespace faults;


const int ACT_MS = 6000;
const char* const kAttach = "Attaching share memory structure";

class ControlFault : public FaultTest {
protected:
    volatile quillo_xctrl_block* live() { return block; }
    void remapBlock()
    {
        if (block != nullptr) unmapQuilloBlock(block);
        block = mapQuilloBlock();
    }
    // The state a control process sets after its start, with a frame for
    // eye unit 0 that no earlier cycle sent.
    void setRunning(int mark)
    {
        volatile quillo_xctrl_block* b = live();
        b->sound_on = 1.0f;
        b->sound_volume = 50.0f;
        b->eye_in[0].param_r = 8.0f;
        b->eye_in[0].param_b = (float)mark;
        b->eye_in[0].lid = 1.0f;
        b->eye_in[1].param_r = 8.0f;
        b->active = 1;
    }
    static std::string frameOf(int mark) { return "A1R08B" + std::to_string(mark) + "C0D0E0;"; }
    // The daemon serves the live block again: the unit gets this cycle's
    // frame, and a scream requested now is played.
    void expectServed(int mark, size_t eyeFrom, const char* when)
    {
        EXPECT_TRUE(waitQuilloRigEye(&rig, 0, frameOf(mark), eyeFrom, ACT_MS))
            << when << ": no frame for cycle mark " << mark;
        ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << when;
        long frames = cardFrames();
        size_t asked = out().size();
        live()->sound_id = SCREAM_MED;
        EXPECT_TRUE(waitTakenThenReady(asked, ACT_MS)) << when << ": the scream was not taken";
        EXPECT_GT(cardFrames(), frames) << when;
        live()->sound_id = -1;
    }
};

TEST_F(ControlFault, ControlProcessKilledAndRestartedTwoHundredTimes)
{
    const long cycles = envNumber("QUILLO_FAULT_RESTARTS", 200);
    const long every = envNumber("QUILLO_FAULT_VERIFY_ALL", 0) != 0 ? 1 : 25;
    std::mt19937 rng((unsigned)envNumber("QUILLO_FAULT_SEED", 9));
    writeWaveDir();
    writeCard();
    startEyesAndSound();

    long removed = 0, delayed = 0, verified = 0;
    long long started = nowUs();
    for (long i = 0; i < cycles; ++i) {
        const bool check = (i + 1) % every == 0 || i == cycles - 1;
        const bool removeIt = i % 2 == 1;
        const bool sizeLate = removeIt && i % 6 == 5;
        const int mark = 100 + (int)i;
        size_t eyeFrom = quilloRigEyeSize(&rig, 0);
        killServe();
        if (removeIt) {
            removeQuilloBlock();
            ++removed;
        }
        if (sizeLate) {
            // Created now, sized only later: the daemon, once its old block
            // has gone stale, finds an object too small to map.
            int fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDWR | O_CREAT, 0660);
            ASSERT_NE(-1, fd);
            size_t attaches = countOf(out(), kAttach);
            usleep(check ? 2600000 : (useconds_t)(50000 + rng() % 250000));
            struct stat st;
            ASSERT_EQ(0, fstat(fd, &st));
            EXPECT_EQ(0, st.st_size) << "the daemon must not size the block";
            close(fd);
            if (check) {
                EXPECT_EQ(attaches, countOf(out(), kAttach)) << "attached an unsized block";
            }
            ++delayed;
        }
        ASSERT_EQ(0, startQuilloCtlServe(&serve)) << "cycle " << i;
        remapBlock();
        ASSERT_NE(nullptr, block);
        setRunning(mark);
        if (check) {
            expectServed(mark, eyeFrom, ("cycle " + std::to_string(i)).c_str());
            ++verified;
        }
        ASSERT_TRUE(isQuilloRigRunning(&rig)) << "cycle " << i;
    }
    printf("[restarts] %ld restarts (%ld with the block removed, %ld of them sized late), %ld verified, "
           "%zu attaches, %.1f s\n",
           cycles, removed, delayed, verified, countOf(out(), kAttach), (double)(nowUs() - started) / 1e6);
    expectTickHolds(1, "after the restarts");
    EXPECT_EQ(std::string::npos, err().find("Fail to map the share memory data")) << err();
}

// Random bytes into one field, several, or the whole block, every 1-5 ms;
// the heartbeat and `active` are left sane often enough that the daemon
// serves the noise and does not only wait for a fresh block.
class NoiseWriter {
public:
    explicit NoiseWriter(unsigned seed) : rng_(seed) {}
    void round(volatile quillo_xctrl_block* b)
    {
        unsigned char bytes[sizeof(quillo_xctrl_block)];
        for (unsigned char& c : bytes) c = (unsigned char)rng_();
        static const size_t kFields[][2] = {
            {0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4},
            {40, 4}, {44, 4}, {48, 4}, {52, 4}, {56, 4}, {60, 4}, {64, 4}, {68, 4}, {72, 1}, {73, 3},
        };
        volatile unsigned char* raw = (volatile unsigned char*)b;
        if (rng_() % 4 == 0) {
            for (size_t k = 0; k < sizeof bytes; ++k) raw[k] = bytes[k];
        } else {
            for (unsigned n = 1 + rng_() % 4; n > 0; --n) {
                const size_t* f = kFields[rng_() % (sizeof kFields / sizeof kFields[0])];
                for (size_t k = f[0]; k < f[0] + f[1]; ++k) raw[k] = bytes[k];
            }
        }
        if (rng_() % 2 == 0) b->sound_id = kIds[rng_() % (sizeof kIds / sizeof kIds[0])];
        if (rng_() % 4 != 0) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            b->heartbeat.tv_sec = (int32_t)now.tv_sec;
            b->heartbeat.tv_usec = (int32_t)now.tv_usec;
        }
        if (rng_() % 3 != 0) b->active = 1;
        ++rounds;
    }
    unsigned pauseUs() { return 1000 + rng_() % 4000; }
    long rounds = 0;

private:
    static constexpr int32_t kIds[] = {-1,         1,          2,          3,          5,          0x10000001,
                                       0x10000002, 0x10000003, 0x20000001, 0x20000003, 0x2000FFFF, (int32_t)0xA2021000,
                                       (int32_t)0x80000000, 0x7FFFFFFF};
    std::mt19937 rng_;
};
constexpr int32_t NoiseWriter::kIds[];

TEST_F(ControlFault, RandomBytesInEveryFieldEveryFewMilliseconds)
{
    const long seconds = envNumber("QUILLO_FAULT_NOISE_SECONDS", 20);
    const unsigned seed = (unsigned)envNumber("QUILLO_FAULT_SEED", 17);
    writeWaveDir();
    writeCard();
    startEyesAndSound();
    // From here this test is the control process: serve's heartbeat would
    // only tidy up what the noise writes.
    killServe();

    NoiseWriter noise(seed);
    long long end = nowUs() + seconds * 1000000LL;
    long long nextCheck = 0;
    while (nowUs() < end) {
        noise.round(live());
        usleep(noise.pauseUs());
        if (nowUs() >= nextCheck) {
            ASSERT_TRUE(isQuilloRigRunning(&rig)) << sanitizerReport(err()) << err();
            nextCheck = nowUs() + 1000000;
        }
    }
    std::string o = out();
    printf("[noise] seed %u, %ld s, %ld rounds; the daemon attached %zu times, played %zu sounds, "
           "%zu eye bytes on unit 0, %zu error records\n",
           seed, seconds, noise.rounds, countOf(o, kAttach), countOf(o, "Play Sound "),
           quilloRigEyeSize(&rig, 0), countOf(err(), "|ERROR  |"));

    // A sane control process again: the daemon serves it.
    ASSERT_EQ(0, startQuilloCtlServe(&serve));
    remapBlock();
    ASSERT_NE(nullptr, block);
    live()->sound_id = -1;
    size_t eyeFrom = quilloRigEyeSize(&rig, 0);
    setRunning(7);
    // A long speech picked by the noise may still be playing.
    expectServed(7, eyeFrom, "after the noise");
    expectTickHolds(1, "after the noise");
}

// A block shrunk under the daemon's mapping (to nothing, and to less than
// a block) is dropped like a vanished one: eyes closed, sound paused,
// detached, no fault. Sized and written again, it is served again; the time
// from the resize to the first frame is printed.
TEST_F(ControlFault, BlockShrunkUnderTheMappingIsDroppedAndServedAgainWhenSized)
{
    writeWaveDir();
    writeCard();
    startEyesAndSound();
    int mark = 300;
    for (int shrunk : {0, 40}) {
        SCOPED_TRACE("shrunk to " + std::to_string(shrunk) + " bytes");
        size_t eyeFrom = quilloRigEyeSize(&rig, 0);
        setRunning(++mark);
        expectServed(mark, eyeFrom, "before the shrink");

        const size_t outFrom = out().size();
        const size_t errFrom = err().size();
        const size_t from[2] = {quilloRigEyeSize(&rig, 0), quilloRigEyeSize(&rig, 1)};
        // Our own mapping would fault too: let go of it while the block is short.
        unmapQuilloBlock(block);
        block = nullptr;
        ASSERT_EQ(0, runQuilloCtl({"--inject-faults", "truncate", std::to_string(shrunk)}));
        for (int u = 0; u < 2; ++u)
            EXPECT_TRUE(waitQuilloRigEye(&rig, u, "A0;", from[u], ACT_MS)) << "unit " << u << " closed";
        ASSERT_TRUE(waitQuilloRigStdout(&rig, "Detaching share memory structure", outFrom, ACT_MS)) << out();
        usleep(600000);
        ASSERT_TRUE(isQuilloRigRunning(&rig)) << sanitizerReport(err()) << err();
        EXPECT_EQ(countOf(out().substr(outFrom), kAttach), 0u) << "a short block is never mapped";
        EXPECT_EQ(countOf(err().substr(errFrom), "Control block smaller than 76 bytes"), 1u) << err().substr(errFrom);

        // Sized again; serve beats again and the control process writes its state.
        eyeFrom = quilloRigEyeSize(&rig, 0);
        const int64_t sized = quilloRigNow();
        ASSERT_EQ(0, runQuilloCtl({"--inject-faults", "truncate", "76"}));
        remapBlock();
        ASSERT_NE(nullptr, block);
        setRunning(++mark);
        size_t at = 0;
        ASSERT_TRUE(waitQuilloRigEye(&rig, 0, frameOf(mark), eyeFrom, ACT_MS, &at)) << out().substr(outFrom);
        printf("[shrink] %d bytes: served again %.0f ms after the block was sized\n", shrunk,
               (double)(quilloRigEyeTime(&rig, 0, at) - sized) / 1000.0);
        live()->sound_id = -1;
        eyeFrom = quilloRigEyeSize(&rig, 0);
        setRunning(++mark);
        expectServed(mark, eyeFrom, "after the block was sized again");
    }
    expectTickHolds(1, "after the shrinks");
}

// SIGTERM while a speech file plays: both units get the close frame, sound
// stops with the process, the block is detached, exit status 0.
TEST_F(ControlFault, SigtermDuringSpeechStopsInOrder)
{
    writeWaveDir();
    writeCard();
    startEyesAndSound();
    size_t eyeFrom = quilloRigEyeSize(&rig, 0);
    setRunning(500);
    ASSERT_TRUE(waitQuilloRigEye(&rig, 0, frameOf(500), eyeFrom, ACT_MS));
    live()->sound_id = SPEECH_LONG;
    ASSERT_TRUE(waitFor([&] { return ready() == 0.0f; }, ACT_MS)) << "the speech was not taken";
    const long before = cardFrames();
    ASSERT_TRUE(waitFor([&] { return cardFrames() > before + 2048; }, ACT_MS)) << "the speech is not playing";

    const size_t outFrom = out().size();
    const size_t from[2] = {quilloRigEyeSize(&rig, 0), quilloRigEyeSize(&rig, 1)};
    const int64_t sent = quilloRigNow();
    ASSERT_EQ(0, kill(rig.pid, SIGTERM));
    int status = -1;
    ASSERT_TRUE(waitQuilloRigExit(&rig, 5000, &status)) << "still running after SIGTERM";
    const double exitMs = (double)(quilloRigNow() - sent) / 1000.0;
    const long atExit = cardFrames();
    usleep(300000);
    printf("[sigterm] exit %.0f ms after SIGTERM during speech; %ld card frames by then, %ld of the file's %zu "
           "played\n",
           exitMs, atExit, atExit - before, kLongSpeechSamples);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
    EXPECT_EQ(cardFrames(), atExit) << "sound stopped with the process";
    EXPECT_LT(atExit - before, (long)kLongSpeechSamples) << "the speech was cut, not played out";
    for (int u = 0; u < 2; ++u) {
        EXPECT_TRUE(waitQuilloRigEye(&rig, u, "A0;", from[u], ACT_MS)) << "unit " << u;
        EXPECT_EQ(quilloRigEye(&rig, u).substr(from[u]), "A0;") << "unit " << u;
    }
    EXPECT_TRUE(waitQuilloRigStdout(&rig, "Stopping on signal 15", outFrom, ACT_MS)) << out().substr(outFrom);
    EXPECT_TRUE(waitQuilloRigStdout(&rig, "Detaching share memory structure", outFrom, ACT_MS));
}

}  // namespace
