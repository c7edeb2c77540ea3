/*
 * Builds a folder of synthetic sounds, their configuration and a virtual card, runs the daemon
 * against it and measures what came out. The usual order is folder, waves, configuration, card,
 * then the quilloctl peer with the shared block, and last the daemon, whose arguments and
 * environment name the folder and card. Failing steps return -1 through fail, which leaves the
 * reason in why for the fixture's assertions. Tests then judge the daemon by the block, its
 * captured output and the card's files.
 */
#include "tests/support/TestRig.h"

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>

namespace qtest {

const BuiltInSound kBuiltInSounds[6] = {
    {"inhaling.wav", 1, 36000},          {"gurgling.wav", 2, 6000},           {"exhaling.wav", 3, 4800},
    {"screamLow.wav", 0x10000001, 7200}, {"screamMed.wav", 0x10000002, 7200}, {"screamHigh.wav", 0x10000003, 7200},
};

namespace {

// The low byte plus ten times the top four bits, so built-in IDs that share a low byte still get
// different signals: 1 gives 1, 0x10000001 gives 11. The cast keeps the shift free of sign
// extension.
int builtInSeed(int32_t id)
{
    return (int)(id & 0xFF) + (int)((uint32_t)id >> 28) * 10;
}

}  // namespace

std::vector<int16_t> builtInSamples(int32_t id)
{
    for (const BuiltInSound& b : kBuiltInSounds)
        if (b.id == id) return makeSamples(b.samples, builtInSeed(id));
    return {};
}

std::vector<WaveSpec> builtInWaves()
{
    std::vector<WaveSpec> waves;
    for (const BuiltInSound& b : kBuiltInSounds) waves.push_back({b.file, b.samples, builtInSeed(b.id)});
    return waves;
}

std::vector<WaveSpec> speechWaves(const std::vector<std::string>& names, size_t samples, int seed)
{
    std::vector<WaveSpec> waves;
    for (const std::string& n : names) waves.push_back({n + ".wav", samples, seed++});
    return waves;
}

std::string sleepyPneumothoraxXml()
{
    return conditionXml("Pneumothorax", "Sleepy", "Normal", "Done", "true", "LeftArm");
}

std::string sanitizerReport(const std::string& err)
{
    const char* marks[] = {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:",
                           "UndefinedBehaviorSanitizer"};
    // npos is the largest size_t, so min settles on the earliest mark found and stays at npos when
    // there is none.
    size_t first = std::string::npos;
    for (const char* m : marks) first = std::min(first, err.find(m));
    if (first == std::string::npos) return std::string();
    return err.substr(first > 200 ? first - 200 : 0, 3000);
}

long countFds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return -1;
    long n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

long residentKb(pid_t pid)
{
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    // Six is the length of "VmRSS:"; atol passes over the blanks after it and stops before the
    // unit.
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

bool daemonEmulated()
{
    return !quilloRigEmulator().empty();
}

SoundRig::~SoundRig()
{
    // Processes go first, since they may still use files in the folder. After RigTest::TearDown
    // this is a second stop, which finds block already null.
    stop();
    if (dir.empty()) return;
    if (keep_dir)
        fprintf(stderr, "kept %s\n", dir.c_str());
    else if (!removeTree(dir))
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

int SoundRig::fail(const std::string& reason)
{
    why = reason;
    return -1;
}

int SoundRig::makeDir(const std::string& tag)
{
    dir = makeTempDir(tag);
    return dir.empty() ? fail("cannot make a temporary folder") : 0;
}

int SoundRig::writeWaves(const std::vector<WaveSpec>& waves)
{
    for (const WaveSpec& w : waves)
        if (!writeWav(dir + "/" + w.file, makeSamples(w.samples, w.seed))) return fail("cannot write " + w.file);
    return 0;
}

int SoundRig::writeConfig(const std::string& config)
{
    return writeFile(dir + "/quillowavecfg.xml", config) ? 0 : fail("cannot write the configuration");
}

int SoundRig::writeCard(const std::string& name, quillo_vcard_setup setup)
{
    card = name;
    setup.name = name;
    setup.pcm_file = dir + "/pcm.raw";
    setup.mixer_log = dir + "/mixer.log";
    setup.event_log = dir + "/events.log";
    return writeVCardConf(dir + "/card.conf", setup) == 0 ? 0 : fail("cannot write the card " + name);
}

int SoundRig::startServe(const std::vector<std::string>& fields)
{
    if (startQuilloCtlServe(&serve) != 0) return fail("quilloctl serve did not start");
    if (!fields.empty() && set(fields) != 0) return fail("quilloctl set failed");
    // A restart finds the old mapping still in block. It is replaced only once the new peer is up
    // and the fields are set, and pointers taken from it earlier become invalid.
    if (block != nullptr) unmapQuilloBlock(block);
    block = mapQuilloBlock();
    return block != nullptr ? 0 : fail("cannot map the block");
}

void SoundRig::killServe()
{
    // kill with 0 or -1 would signal a whole group of processes, so only a real pid may pass.
    if (serve.pid <= 0) return;
    kill(serve.pid, SIGKILL);
    waitpid(serve.pid, nullptr, 0);
    serve.pid = -1;
    unlink(serve.pidfile.c_str());
}

std::string SoundRig::cardEnv() const
{
    return "ALSA_CONFIG_PATH=" + makeVCardConfigPath({dir + "/card.conf"});
}

std::vector<std::string> SoundRig::soundArgs() const
{
    return {"-snd", "-sndD" + card, "-mixDHeadphone", "-wavP" + dir};
}

int SoundRig::startDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    quillo_rig_options o;
    o.args = args;
    o.stdout_pipe = stdout_pipe;
    o.env = {cardEnv()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return startQuilloRig(&rig, o) == 0 ? 0 : fail("daemon: " + rig.error);
}

int SoundRig::startAttached(const std::vector<std::string>& args, int ms, const std::vector<std::string>& env)
{
    if (startDaemon(args, env) != 0) return -1;
    if (!waitQuilloRigStdout(&rig, "Attaching share memory structure", 0, ms))
        return fail("the daemon never attached the block\n" + out() + err());
    return 0;
}

// Daemon first, then its peer, then this program's mapping, and the block's removal last. Nulling
// block keeps a later call from unmapping twice and makes ready give -1.
void SoundRig::stop()
{
    stopQuilloRig(&rig);
    stopQuilloCtlServe(&serve);
    if (block != nullptr) unmapQuilloBlock(block);
    block = nullptr;
    removeQuilloBlock();
}

float SoundRig::ready()
{
    return block == nullptr ? -1.0f : live()->sound_ready;
}

bool SoundRig::waitTakenThenReady(size_t from, int ms)
{
    // sound_ready is 0 for the length of the sound; a test kept waiting
    // that long by a busy machine sees the end of the sound instead.
    return waitFor([&] { return ready() == 0.0f || out().find("HEY! Done Play", from) != std::string::npos; }, ms) &&
           waitReadyFromNow(1.0f, ms);
}

bool SoundRig::waitReadyFromNow(float want, int ms)
{
    if (block == nullptr) return false;
    block->sound_ready = 2.0f;
    return waitFor([&] { return ready() == want; }, ms);
}

long SoundRig::cardFrames()
{
    // A frame is two 16-bit channels, 4 bytes: 1920 bytes are 480 frames.
    return fileSize(dir + "/pcm.raw") / 4;
}

std::vector<int16_t> SoundRig::cardSamples()
{
    std::string raw = readFile(dir + "/pcm.raw");
    std::vector<int16_t> v(raw.size() / 2);
    memcpy(v.data(), raw.data(), v.size() * 2);
    return v;
}

// Trailing newlines are skipped and the line before them is read. In "10\n20\n" the last digit is
// at index 4 and the newline before it at 2, so atol starts at 3 and gives 20.
long SoundRig::lastMixerValue()
{
    std::string t = readFile(dir + "/mixer.log");
    size_t end = t.find_last_not_of('\n');
    if (end == std::string::npos) return -1;
    size_t st = t.find_last_of('\n', end);
    return atol(t.c_str() + (st == std::string::npos ? 0 : st + 1));
}

int SoundRig::set(std::vector<std::string> fields)
{
    fields.insert(fields.begin(), "set");
    return runQuilloCtl(fields);
}

void RigTest::SetUpTestSuite()
{
    // Other test programs may use the block's fixed name at the same time.
    if (isolateQuilloShm() != 0) fprintf(stderr, "note: using the machine's /dev/shm\n");
}

void RigTest::SetUp()
{
    removeQuilloBlock();
    ASSERT_EQ(0, makeDir("rig")) << why;
    keep_dir = getenv("QUILLO_TEST_KEEP") != nullptr || getenv("QUILLO_FAULTS_KEEP") != nullptr;
}

void RigTest::TearDown()
{
    // The error output is judged only after the daemon has been stopped, so what it prints while
    // ending counts too.
    stop();
    if (expect_clean_stderr_) {
        EXPECT_EQ("", sanitizerReport(err())) << "the daemon reported a sanitizer finding";
    }
}

void RigTest::writeSpeechFolder(size_t longSamples, bool withB)
{
    std::vector<std::string> names = {"a1", "a2", "a3"};
    if (withB) names.insert(names.end(), {"b1", "b2", "b3"});
    names.push_back("state");
    std::vector<WaveSpec> waves = builtInWaves();
    // Seeds run from 40 in name order, so state gets 46 with the b files and 43 without; the 50 of
    // long.wav stays clear of both.
    for (const WaveSpec& w : speechWaves(names, 480, 40)) waves.push_back(w);
    waves.push_back({"long.wav", longSamples, 50});
    ASSERT_EQ(0, writeWaves(waves)) << why;

    std::string entries;
    for (const std::string& n : names)
        if (n != "state") entries += speechXml(n[0] == 'a' ? "1" : "2", n + ".wav");
    entries += speechXml("3", "long.wav");
    entries += itemXml("state.wav", sleepyPneumothoraxXml(), false);
    ASSERT_EQ(0, writeConfig(speechConfigXml(entries))) << why;
}

// A failed assertion here returns only from this helper, so a caller that goes on must check for
// it. ms applies to attaching and to becoming ready separately.
void RigTest::startRunning(const std::vector<std::string>& fields, const std::vector<std::string>& args, int ms)
{
    ASSERT_EQ(0, startServe(fields)) << why;
    ASSERT_EQ(0, startAttached(args, ms)) << why;
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ms)) << "sound_ready never 1\n" << out();
}

void RigTest::startEyesAndSound(int ms)
{
    std::vector<std::string> args = {"-eye"};
    for (const std::string& a : soundArgs()) args.push_back(a);
    startRunning({"active=1", "sound_id=-1", "sound_on=1", "sound_volume=50", "eye0.param_r=8", "eye1.param_r=8"},
                 args, ms);
}

TickStats RigTest::probeTick(int unit, int ms)
{
    TickStats st;
    // Taken before the first change, so frames from earlier are not counted.
    size_t from = quilloRigEyeSize(&rig, unit);
    long long end = nowUs() + (long long)ms * 1000;
    while (nowUs() < end) {
        // Values run from 10 to 99 and the counter carries over between calls. At one write per 20
        // ms, a 100 ms pass finds a value about five steps on.
        if (block != nullptr) live()->eye_in[unit].param_r = (float)(probe_counter_++ % 90 + 10);
        usleep(20000);
    }
    std::string eye = quilloRigEye(&rig, unit);
    std::vector<int64_t> times;
    for (size_t at = eye.find(';', from); at != std::string::npos; at = eye.find(';', at + 1))
        times.push_back(quilloRigEyeTime(&rig, unit, at));
    st.frames = (int)times.size();
    if (times.size() < 2) {
        // Without two frames there is no gap to measure, so the whole window stands for it;
        // expectTickHolds then fails on 1500 against its limit of 1000.
        st.max_gap_ms = ms;
        return st;
    }
    for (size_t i = 1; i < times.size(); ++i)
        st.max_gap_ms = std::max(st.max_gap_ms, (double)(times[i] - times[i - 1]) / 1000.0);
    // Times are in microseconds. Frames at 0, 100 and 300 ms give a longest gap of 200 and a mean
    // of 300 / 2 = 150.
    st.mean_gap_ms = (double)(times.back() - times.front()) / 1000.0 / (double)(times.size() - 1);
    return st;
}

void RigTest::expectTickHolds(int unit, const char* when)
{
    const int window = 1500;
    TickStats st = probeTick(unit, window);
    printf("[tick] %s: unit %d, %d frames in %d ms, mean gap %.0f ms, longest %.0f ms\n", when, unit, st.frames,
           window, st.mean_gap_ms, st.max_gap_ms);
    // A 100 ms pass would give about 15 frames in this window, so 6 leaves room for a slow
    // machine.
    EXPECT_GE(st.frames, 6) << when;
    EXPECT_LT(st.max_gap_ms, 1000.0) << when;
    EXPECT_TRUE(isQuilloRigRunning(&rig)) << when;
}

}  // namespace qtest
