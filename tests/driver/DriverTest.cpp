// The driver's command line, change rule, heartbeat rule and watch pass.
// Passes run on a block in local memory with pipes for the eye lines, so
// every case is exact; the attached segment is the end-to-end tests' part.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "eyesound/driver/QuilloEyeSoundProcess.h"
#include "eyesound/sound/QuilloSoundDevice.h"

namespace {

/* ------------------------------------------------------------------ */
/* Command line                                                       */
/* ------------------------------------------------------------------ */

void resetOptions()
{
    runEyeHW = 0;
    runSoundHW = 0;
    quillo_hwsnd_wavefile_path[0] = '\0';
    snprintf(quillo_hwsnd_default_devname, sizeof quillo_hwsnd_default_devname, "plughw:0,0");
    snprintf(quillo_hwsnd_default_mixername, sizeof quillo_hwsnd_default_mixername, "hw:0");
    snprintf(quillo_hwsnd_default_mixer_elementname, sizeof quillo_hwsnd_default_mixer_elementname, "Headphone");
}

struct Parsed {
    int result;
    std::string out;
};

Parsed parse(std::vector<std::string> args)
{
    resetOptions();
    args.insert(args.begin(), "quillo-eyesound");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int result = parseQuilloCommandLine((int)args.size(), argv.data());
    fflush(stdout);
    return {result, testing::internal::GetCapturedStdout()};
}

struct OptionCase {
    std::vector<std::string> args;
    int result;
    bool eye, snd;
    const char* wave;
    const char* dev;
    const char* mixer;
    const char* element;
};

TEST(CommandLine, OptionTable)
{
    const OptionCase cases[] = {
        {{}, 0, false, false, "", "plughw:0,0", "hw:0", "Headphone"},
        {{"-eyes", "eye", "-SND", "x"}, 0, false, false, "", "plughw:0,0", "hw:0", "Headphone"},
        {{"-eye"}, 1, true, false, "", "plughw:0,0", "hw:0", "Headphone"},
        {{"-snd"}, 1, false, true, "", "plughw:0,0", "hw:0", "Headphone"},
        {{"-wavP/opt/w"}, 0, false, false, "/opt/w/", "plughw:0,0", "hw:0", "Headphone"},
        {{"-wavP/opt/w/"}, 0, false, false, "/opt/w//", "plughw:0,0", "hw:0", "Headphone"},
        {{"-wavP"}, 0, false, false, "/", "plughw:0,0", "hw:0", "Headphone"},
        {{"-sndDplughw:1,0"}, 0, false, false, "", "plughw:1,0", "hw:1", "Headphone"},
        {{"-sndDhw:2,0"}, 0, false, false, "", "hw:2,0", "hw:2", "Headphone"},
        {{"-sndDdefault"}, 0, false, false, "", "default", "default", "Headphone"},
        {{"-sndDplug"}, 0, false, false, "", "plug", "", "Headphone"},
        {{"-mixDPCM"}, 0, false, false, "", "plughw:0,0", "hw:0", "PCM"},
        {{"-sndDhw:1,0", "-eye", "-sndDhw:3,1", "-mixDA", "-mixDB"}, 1, true, false, "", "hw:3,1", "hw:3", "B"},
    };
    for (const OptionCase& c : cases) {
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, c.result) << label;
        EXPECT_EQ(runEyeHW, c.eye) << label;
        EXPECT_EQ(runSoundHW, c.snd) << label;
        EXPECT_STREQ(quillo_hwsnd_wavefile_path, c.wave) << label;
        EXPECT_STREQ(quillo_hwsnd_default_devname, c.dev) << label;
        EXPECT_STREQ(quillo_hwsnd_default_mixername, c.mixer) << label;
        EXPECT_STREQ(quillo_hwsnd_default_mixer_elementname, c.element) << label;
    }
    resetOptions();
}

TEST(CommandLine, ConsoleLines)
{
    Parsed p = parse({"-wavP/w", "-sndDplughw:1,0", "-mixDPCM", "-eye"});
    EXPECT_EQ(p.out,
              "Sound Wave Path is set to  [/w/]\n"
              "Sound Device is set to plughw:1,0; Mixer set to hw:1\n"
              "Mixer element  is set to PCM\n");
    resetOptions();
}

TEST(CommandLine, OverlongValuesAreCutToTheirBuffers)
{
    std::string longPath(700, 'p');
    std::string longName(400, 'n');
    parse({"-wavP" + longPath, "-sndD" + longName, "-mixD" + longName});
    EXPECT_EQ(std::string(quillo_hwsnd_wavefile_path), std::string(510, 'p') + "/");
    EXPECT_EQ(std::string(quillo_hwsnd_default_devname), std::string(255, 'n'));
    EXPECT_EQ(std::string(quillo_hwsnd_default_mixername), std::string(255, 'n'));
    EXPECT_EQ(std::string(quillo_hwsnd_default_mixer_elementname), std::string(255, 'n'));

    /* The mixer name comes from the stored (cut) device name. */
    parse({"-sndDplug" + std::string(300, 'h') + ",0"});
    EXPECT_EQ(std::string(quillo_hwsnd_default_mixername), std::string(251, 'h'));
    resetOptions();
}

/* ------------------------------------------------------------------ */
/* Change rule and heartbeat rule                                     */
/* ------------------------------------------------------------------ */

struct ChangeCase {
    quillo_xctrl_eye_in now;
    quillo_xctrl_eye_in last;
    int changed;
    const char* why;
};

TEST(ChangeRule, BytesAndFloatsMustBothDiffer)
{
    const quillo_xctrl_eye_in d = quillo_hweye_defaultdata;
    quillo_xctrl_eye_in negZero = d;
    negZero.lid = -0.0f;
    quillo_xctrl_eye_in nanA = d;
    nanA.param_c = NAN;
    quillo_xctrl_eye_in nanB = d;
    uint32_t otherNan = 0x7fc00001u;
    memcpy(&nanB.param_c, &otherNan, sizeof otherNan);
    quillo_xctrl_eye_in moved = d;
    moved.param_r = 8.5f;
    quillo_xctrl_eye_in negZeroE = d;
    negZeroE.param_e = -0.0f;
    const ChangeCase cases[] = {
        {d, d, 0, "same record"},
        {negZero, d, 0, "-0.0 against 0.0"},
        {negZeroE, d, 0, "-0.0 against 0.0 in param_e"},
        {nanA, nanA, 0, "identical NaN bytes"},
        {nanA, d, 1, "NaN against a number"},
        {nanB, nanA, 1, "two different NaNs are unordered"},
        {moved, d, 1, "a real change, even one that truncates the same"},
    };
    for (const ChangeCase& c : cases)
        EXPECT_EQ(quilloEyeInputChanged(&c.now, &c.last), c.changed) << c.why;
}

quillo_xctrl_time agedBy(int64_t usec)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    int64_t t = (int64_t)now.tv_sec * 1000000 + now.tv_usec - usec;
    return quillo_xctrl_time{(int32_t)(t / 1000000), (int32_t)(t % 1000000)};
}

TEST(HeartbeatRule, TwoSecondsOldIsStale)
{
    quillo_xctrl_block b{};
    b.heartbeat = agedBy(2000000);
    EXPECT_EQ(isQuilloBlockStale(&b), 1) << "exactly 2 s";
    b.heartbeat = agedBy(1900000);
    EXPECT_EQ(isQuilloBlockStale(&b), 0) << "1.9 s";
    b.heartbeat = agedBy(-5000000);
    EXPECT_EQ(isQuilloBlockStale(&b), 0) << "in the future";
    b.heartbeat = quillo_xctrl_time{0, 0};
    EXPECT_EQ(isQuilloBlockStale(&b), 1) << "never set";
}

/* ------------------------------------------------------------------ */
/* Watch pass                                                         */
/* ------------------------------------------------------------------ */

/* A driver record attached to a block in local memory, with two pipes as
 * the eye lines. */
struct PassRig {
    quillo_eyesnd_ctrl ctrl;
    quillo_xctrl_block block;
    int lines[2][2];

    PassRig()
    {
        memset(&ctrl, 0, sizeof ctrl);
        memset(&block, 0, sizeof block);
        ctrl.shm.fd = -1;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(pipe2(lines[i], O_NONBLOCK), 0);
            ctrl.eye[i].fd = lines[i][1];
            snprintf(ctrl.eye[i].devname, sizeof ctrl.eye[i].devname, "/virtual/%d", i);
            ctrl.last_eye_in[i] = quillo_hweye_defaultdata;
            block.eye_in[i] = quillo_hweye_defaultdata;
        }
        block.heartbeat = agedBy(0);
        block.active = 1;
        ctrl.block = &block;
        runEyeHW = 1;
        runSoundHW = 0;
    }
    ~PassRig()
    {
        for (auto& l : lines) {
            close(l[0]);
            close(l[1]);
        }
        runEyeHW = 0;
    }
    std::string sent(int unit)
    {
        char buf[1024];
        ssize_t n = read(lines[unit][0], buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    void pass()
    {
        block.heartbeat = agedBy(0);
        runQuilloWatchPass(&ctrl);
    }
};

TEST(WatchPass, ChangedInputIsDrivenAndRemembered)
{
    PassRig r;
    r.block.eye_in[1].lid = 1.0f;
    r.pass();
    EXPECT_EQ(r.sent(0), "");
    EXPECT_EQ(r.sent(1), "A1R08B2C1D1E0;");
    EXPECT_EQ(memcmp(&r.ctrl.last_eye_in[1], &r.block.eye_in[1], sizeof r.block.eye_in[1]), 0);
    r.pass();
    EXPECT_EQ(r.sent(1), "") << "unchanged input: no frame";
}

TEST(WatchPass, NegativeZeroIsNoChange)
{
    PassRig r;
    r.block.eye_in[0].lid = -0.0f;
    r.pass();
    EXPECT_EQ(r.sent(0), "");
    EXPECT_FALSE(signbit(r.ctrl.last_eye_in[0].lid)) << "last input keeps its old bytes";
}

TEST(WatchPass, SameIntegersAreStoredButNotSent)
{
    PassRig r;
    r.block.eye_in[0].lid = 0.5f;
    r.block.eye_in[0].param_r = 8.75f;
    r.pass();
    EXPECT_EQ(r.sent(0), "");
    EXPECT_EQ(r.ctrl.last_eye_in[0].lid, 0.5f);
    EXPECT_EQ(r.ctrl.last_eye_in[0].param_r, 8.75f);
    EXPECT_EQ(r.ctrl.eye[0].driven, 1);
}

TEST(WatchPass, StoppedClosesBothEyesEveryPass)
{
    PassRig r;
    r.block.active = 0;
    r.block.eye_in[0].lid = 3.0f;
    r.pass();
    r.pass();
    EXPECT_EQ(r.sent(0), "A0;A0;") << "no drive while stopped";
    EXPECT_EQ(r.sent(1), "A0;A0;");
    EXPECT_EQ(r.ctrl.block, &r.block);

    /* Running again with the input that came while stopped: driven now. */
    r.block.active = 1;
    r.pass();
    EXPECT_EQ(r.sent(0), "A3R08B2C1D1E0;");
}

TEST(WatchPass, RestartWithUnchangedInputsSendsNothing)
{
    PassRig r;
    r.block.eye_in[0].lid = 2.0f;
    r.pass();
    EXPECT_EQ(r.sent(0), "A2R08B2C1D1E0;");
    r.block.active = 0;
    r.pass();
    EXPECT_EQ(r.sent(0), "A0;");
    EXPECT_EQ(r.sent(1), "A0;");
    r.block.active = 1;
    r.pass();
    r.pass();
    EXPECT_EQ(r.sent(0), "") << "lids stay shut until an input changes";
    EXPECT_EQ(r.sent(1), "");
}

TEST(WatchPass, OtherActiveValuesOnlyWatchTheHeartbeat)
{
    PassRig r;
    r.block.active = 2;
    r.block.eye_in[0].lid = 5.0f;
    r.pass();
    EXPECT_EQ(r.sent(0), "");
    EXPECT_EQ(r.sent(1), "");
    EXPECT_EQ(r.ctrl.block, &r.block);
}

TEST(WatchPass, StaleBlockIsDrivenOnceClosedAndDropped)
{
    PassRig r;
    r.block.eye_in[0].lid = 1.0f;
    r.block.heartbeat = quillo_xctrl_time{0, 0};
    r.ctrl.last_active = 1;
    runQuilloWatchPass(&r.ctrl);
    EXPECT_EQ(r.sent(0), "A1R08B2C1D1E0;A0;");
    EXPECT_EQ(r.sent(1), "A0;");
    EXPECT_EQ(r.ctrl.block, nullptr);
    EXPECT_EQ(r.ctrl.last_active, 0);
    EXPECT_EQ(r.ctrl.last_eye_in[0].lid, 1.0f) << "a detach keeps the last inputs";
}

TEST(WatchPass, EyesOffDrivesNothing)
{
    PassRig r;
    runEyeHW = 0;
    r.block.eye_in[0].lid = 1.0f;
    r.pass();
    r.block.active = 0;
    r.pass();
    EXPECT_EQ(r.sent(0), "");
    EXPECT_EQ(r.sent(1), "");
}

TEST(StartUp, DisplaySharedDataPrintsTheLid)
{
    quillo_xctrl_eye_in in = quillo_hweye_defaultdata;
    in.lid = 1.5f;
    testing::internal::CaptureStdout();
    displaySharedData(&in);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "EyeLid 1.500000\n");
}

}  // namespace
