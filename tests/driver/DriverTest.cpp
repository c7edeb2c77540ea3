// The driver's command line, change rule, heartbeat rule and watch pass.
// Passes run on a block in local memory with pipes for the eye lines, so
// every case is exact; the attached segment is the end-to-end tests' part.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <regex.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "eyesound/driver/QuilloBlockAccess.h"
#include "eyesound/driver/QuilloEyeSoundProcess.h"
#include "eyesound/driver/QuilloServiceNotify.h"
#include "eyesound/sound/QuilloPlayback.h"
#include "eyesound/sound/QuilloSoundDevice.h"
#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/log/CSLog.h"

namespace {

/* ------------------------------------------------------------------ */
/* Command line                                                       */
/* ------------------------------------------------------------------ */

void resetOptions()
{
    // The option values are process-wide globals, so what one parse leaves behind would show up in
    // the next. Every field the table checks is put back to a known start value here, which lets a
    // row state plain defaults for whatever its options do not touch.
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

// Takes the arguments without the program name, so parse({"-eye"}) reaches the parser with a count
// of 2. Options are reset first, and what the parser prints comes back in `out` for the caller to
// compare.
Parsed parse(std::vector<std::string> args)
{
    resetOptions();
    args.insert(args.begin(), "quillo-eyesound");
    std::vector<char*> argv;
    // The pointers lead into the strings held by `args`, so that vector must not change between
    // here and the end of the parse.
    for (std::string& a : args)
        argv.push_back(&a[0]);
    // The closing null follows the C convention for argv and is left out of the count, which is
    // taken from `args` and not from `argv`.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int result = parseQuilloCommandLine((int)args.size(), argv.data());
    fflush(stdout);
    return {result, testing::internal::GetCapturedStdout()};
}

// One command line and the full state expected after it. `result` is 1 in the rows that hold -eye
// or -snd and 0 in the others, even where a path or device was set.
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
    // The rows fix several rules. Options match by exact case and whole word, so "-eyes" and
    // "-SND" do nothing. A slash is added to the wave path even when one is there. The mixer name
    // is the device without a leading "plug" and cut at the comma: "plughw:1,0" gives "hw:1", and
    // "plug" alone leaves nothing. In the last row the later of two repeated options wins.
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
        // A row may have no arguments at all, so the first one is read only after the check.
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

/* An argument that is no option is still ignored, but named: one error
 * record each, whatever else the line asks for. */
TEST(CommandLine, UnknownArgumentsAreNamedInAnErrorRecordEach)
{
    struct Case {
        std::vector<std::string> args;
        int result;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {{"-wavP/tmp/x", "-Eye"}, 0, {"-Eye"}},
        {{"-eye", "snd", "-x"}, 1, {"snd", "-x"}},
        {{"-eye", "-snd", "-wavPa", "-sndDb", "-mixDc"}, 1, {}},
    };
    for (const Case& c : cases) {
        // Standard error is captured around parse(), which captures standard output itself; the
        // two captures are separate and may overlap.
        testing::internal::CaptureStderr();
        Parsed p = parse(c.args);
        std::string err = testing::internal::GetCapturedStderr();
        // The second argument serves as the label, so a new row here needs at least two.
        EXPECT_EQ(p.result, c.result) << c.args[1];
        // Each record ends in one newline, so counting newlines counts records. The last row
        // expects zero: recognised options must not leave an error record.
        size_t lines = 0;
        for (char ch : err)
            lines += ch == '\n';
        EXPECT_EQ(lines, c.named.size()) << err;
        // The leading bar ties the match to the start of a log field, and the quotes around the
        // name keep "-x" from matching inside a longer argument.
        for (const std::string& name : c.named)
            EXPECT_NE(err.find("|Unknown option \"" + name + "\" ignored"), std::string::npos) << err;
        if (!c.named.empty()) {
            EXPECT_NE(err.find("|ERROR  |"), std::string::npos) << "at error level: " << err;
        }
    }
    resetOptions();
}

// Each option that stores a text reports the stored result, not the raw argument: the path appears
// with its added slash and the mixer as the derived "hw:1". The -eye switch prints nothing.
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
    // The slash survives the cut: 510 letters, the slash and the terminator make 512 bytes. A path
    // cut without room for the slash would run into the file name put after it.
    EXPECT_EQ(std::string(quillo_hwsnd_wavefile_path), std::string(510, 'p') + "/");
    // The names keep 255 characters, which with the terminator make 256 bytes. The long name has
    // no "plug" and no comma, so the mixer name equals the device name.
    EXPECT_EQ(std::string(quillo_hwsnd_default_devname), std::string(255, 'n'));
    EXPECT_EQ(std::string(quillo_hwsnd_default_mixername), std::string(255, 'n'));
    EXPECT_EQ(std::string(quillo_hwsnd_default_mixer_elementname), std::string(255, 'n'));

    /* The mixer name comes from the stored (cut) device name. */
    parse({"-sndDplug" + std::string(300, 'h') + ",0"});
    // The device is stored as "plug" and 251 letters, 255 in all, with the comma already cut off.
    // Dropping "plug" leaves 251. Had the mixer been taken from the raw argument, 255 letters
    // would stand here.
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

// A record counts as changed only when its bytes differ and a float comparison also finds a
// difference. The byte test keeps a steady NaN, which is unequal to itself, from being a change on
// every pass; the float test keeps a mere sign flip of zero from being one.
TEST(ChangeRule, BytesAndFloatsMustBothDiffer)
{
    const quillo_xctrl_eye_in d = quillo_hweye_defaultdata;
    quillo_xctrl_eye_in negZero = d;
    negZero.lid = -0.0f;
    quillo_xctrl_eye_in nanA = d;
    nanA.param_c = NAN;
    quillo_xctrl_eye_in nanB = d;
    // A quiet NaN whose last bit differs from the usual one. It is copied in as bytes so that the
    // exact pattern reaches the record.
    uint32_t otherNan = 0x7fc00001u;
    memcpy(&nanB.param_c, &otherNan, sizeof otherNan);
    quillo_xctrl_eye_in moved = d;
    // 8.5 and the default both become 8 in a frame, yet this is still a change; whether a frame
    // goes out is decided later, as the SameIntegersAreStoredButNotSent case shows.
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

// Gives the wall-clock time `usec` microseconds ago; a negative value lies in the future.
// agedBy(2000000) is two seconds back.
quillo_xctrl_time agedBy(int64_t usec)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The sum is done in 64 bits because microseconds since 1970 do not fit in 32. Division and
    // remainder then split it again, so the microsecond part stays below 1000000 without a borrow
    // by hand.
    int64_t t = (int64_t)now.tv_sec * 1000000 + now.tv_usec - usec;
    return quillo_xctrl_time{(int32_t)(t / 1000000), (int32_t)(t % 1000000)};
}

TEST(HeartbeatRule, TwoSecondsOldIsStale)
{
    quillo_xctrl_block b{};
    // The clock moves on between this line and the check, so the age seen is two seconds or
    // slightly more. The limit itself therefore has to count as stale.
    b.heartbeat = agedBy(2000000);
    EXPECT_EQ(isQuilloBlockStale(&b), 1) << "exactly 2 s";
    // The 100 ms of room below the limit keeps a slow machine from ageing this beat into staleness
    // before it is checked.
    b.heartbeat = agedBy(1900000);
    EXPECT_EQ(isQuilloBlockStale(&b), 0) << "1.9 s";
    b.heartbeat = agedBy(-5000000);
    EXPECT_EQ(isQuilloBlockStale(&b), 0) << "in the future";
    // Zero seconds is 1970, so a block whose heartbeat was never written is stale without a
    // special case.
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
    // For each unit, index 0 is the end the test reads and index 1 the end the driver writes as
    // its eye line.
    int lines[2][2];

    PassRig()
    {
        memset(&ctrl, 0, sizeof ctrl);
        memset(&block, 0, sizeof block);
        // Zero is a valid descriptor number, so after the memset the segment has to be marked as
        // not open with -1.
        ctrl.shm.fd = -1;
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, so that sent() returns an empty text at once when no frame was written
            // instead of hanging the test.
            EXPECT_EQ(pipe2(lines[i], O_NONBLOCK), 0);
            ctrl.eye[i].fd = lines[i][1];
            snprintf(ctrl.eye[i].devname, sizeof ctrl.eye[i].devname, "/virtual/%d", i);
            // The remembered and the present input start out equal. A first pass therefore sends
            // nothing by itself, and each frame seen comes from what the test altered.
            ctrl.last_eye_in[i] = quillo_hweye_defaultdata;
            block.eye_in[i] = quillo_hweye_defaultdata;
        }
        block.heartbeat = agedBy(0);
        block.active = 1;
        // The record points into the rig itself, so a PassRig must stay where it was built and not
        // be copied.
        ctrl.block = &block;
        // The hardware switches are globals. The destructor clears the eye switch again; a test
        // that turns sound on has to turn it off itself.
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
    // Reading empties the pipe, so each call returns the frames written since the last one, joined
    // in order. Two close frames come back as "A0;A0;".
    std::string sent(int unit)
    {
        char buf[1024];
        ssize_t n = read(lines[unit][0], buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    void pass()
    {
        // Passes sleep, so real time goes by between them; a fresh beat before each keeps the
        // block from turning stale by accident. Tests of staleness call runQuilloWatchPass
        // directly, since this line would undo the heartbeat they set.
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
    // The lid of 1.0 becomes A1 and the other fields are the defaults. Unit 0 was not altered and
    // stays silent, so the units are judged separately.
    EXPECT_EQ(r.sent(1), "A1R08B2C1D1E0;");
    // Compared as bytes, because the change rule looks at the bytes of the remembered record as
    // well as its values.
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
    // The sign bit is tested because -0.0f == 0.0f holds; an ordinary comparison could not tell
    // whether the record had been overwritten.
    EXPECT_FALSE(signbit(r.ctrl.last_eye_in[0].lid)) << "last input keeps its old bytes";
}

TEST(WatchPass, SameIntegersAreStoredButNotSent)
{
    PassRig r;
    // 0.5 truncates to 0 and 8.75 to 8, the same integers as the defaults, so the frame text would
    // not differ. The floats are remembered all the same; otherwise they would count as changed
    // again on every pass.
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
    // This input arrives while stopped and is not taken into the remembered record. That is why
    // the first running pass still sees a difference and sends A3.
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
    // The lid is already remembered as 2.0 when the stop comes, and closing does not alter that
    // record. After the restart nothing differs, so no frame reopens the eye. Compare the case
    // above, where the input came during the stop.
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
    // Neither 0 nor 1: the changed lid is not driven and no close frame is sent, but with a fresh
    // heartbeat the block stays attached.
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
    // Set to 1 beforehand so that the 0 checked below can only come from the drop.
    r.ctrl.last_active = 1;
    runQuilloWatchPass(&r.ctrl);
    // The order inside the pass is visible here: the new input is served first, then the stale
    // heartbeat is noticed and both units are closed. Unit 1 had no change and gets the close
    // frame alone.
    EXPECT_EQ(r.sent(0), "A1R08B2C1D1E0;A0;");
    EXPECT_EQ(r.sent(1), "A0;");
    EXPECT_EQ(r.ctrl.block, nullptr);
    EXPECT_EQ(r.ctrl.last_active, 0);
    EXPECT_EQ(r.ctrl.last_eye_in[0].lid, 1.0f) << "a detach keeps the last inputs";
}

// With the eye switch off the lines stay silent both for a changed input and for a stop, so even
// close frames depend on the switch.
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

/* Counts the log lines a piece of text holds. */
size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

/* Runs `hook` once, on the first character written through it. */
class HookBuf : public std::streambuf {
public:
    explicit HookBuf(std::function<void()> hook) : hook_(std::move(hook)) {}

protected:
    int overflow(int c) override
    {
        fire();
        return c;
    }
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        fire();
        return n;
    }

private:
    void fire()
    {
        if (hook_)
            hook_();
        hook_ = nullptr;
    }
    std::function<void()> hook_;
};

/* Whether the wish the playback thread sees holds sound paused. */
int publishedPaused(const quillo_hwsnd_state& snd)
{
    quillo_hwsnd_wish w;
    readSoundWish(&snd, &w);
    return w.paused;
}

/* The block the stop lands in while a pass hands a sound over. */
quillo_xctrl_block* gStopBlock = nullptr;
void stopAtHandOver(quillo_hwsnd_state*, int point)
{
    // The probe is told which point was reached; only the hand-over may trigger the stop, as an
    // earlier one would stop the pass before it had resumed anything.
    if (point == QUILLO_PROBE_HANDED_OVER && gStopBlock != nullptr)
        gStopBlock->active = 0;
}

TEST(WatchPass, StopDuringAResumedPassClosesAndPausesInThatPass)
{
    PassRig r;
    runSoundHW = 1;
    r.ctrl.snd.ready = 1;
    r.ctrl.snd.device_state = QUILLO_SND_DEVICE_UP;
    r.block.sound_id = 2;
    r.block.sound_on = 1.0f;
    // Different from the block's sound_id of 2, so the pass sees a new request and reaches the
    // hand-over where the probe sits. With last_active at 0 and the block running, the same pass
    // also has to resume sound.
    r.ctrl.last_sound_id = -1;
    r.ctrl.last_active = 0;
    /* The scenario is stopped while the pass resumes sound and hands
     * gurgling over: the moment the wish is published `active` drops to 0. */
    gStopBlock = &r.block;
    quillo_hwsnd_probe = stopAtHandOver;
    testing::internal::CaptureStdout();
    r.pass();
    testing::internal::GetCapturedStdout();
    // Hook and block pointer are cleared before the first ASSERT, which may leave the test early;
    // neither must outlive this rig.
    quillo_hwsnd_probe = nullptr;
    gStopBlock = nullptr;
    // Guards the checks below: had the hand-over not been reached, they would be judging a pass in
    // which no stop took place.
    ASSERT_EQ(r.block.active, 0) << "the probe ran during the pass";
    /* The end of the same pass acts on the stop: what was resumed is
     * paused, the request kept, and both units get their close frame. */
    EXPECT_EQ(publishedPaused(r.ctrl.snd), 1);
    quillo_hwsnd_wish w;
    readSoundWish(&r.ctrl.snd, &w);
    EXPECT_EQ(w.sound_id, 2);
    EXPECT_EQ(r.ctrl.last_active, 0);
    EXPECT_EQ(r.sent(0), "A0;");
    EXPECT_EQ(r.sent(1), "A0;");

    /* Stopped passes go on closing; sound is paused once. */
    resumeSoundWave(&r.ctrl.snd, nullptr);
    r.pass();
    EXPECT_EQ(publishedPaused(r.ctrl.snd), 0);
    EXPECT_EQ(r.sent(0), "A0;");
    runSoundHW = 0;
}

/* `active` written by the control process while a pass sleeps: the pass
 * acts on what it reads after the sleep. A stop gets its close frames and
 * pause in that pass; a restart gets no close frame after it, and the
 * next pass resumes sound. */
TEST(WatchPass, ActiveChangedDuringTheSleepIsActedOnInThatPass)
{
    // `sent` is what both units should receive during the one pass, and the two paused values are
    // the wish set up before it and expected after it. The last field is checked only in the rows
    // that end stopped.
    struct Case {
        uint8_t before, after;
        const char* sent;
        int pausedBefore, pausedAfter;
        uint8_t last_active;
    } cases[] = {
        {1, 0, "A0;", 0, 1, 0},
        {0, 1, "", 1, 1, 0},
        {0, 2, "", 1, 1, 0},
        {2, 0, "A0;", 0, 1, 0},
    };
    for (const Case& c : cases) {
        PassRig r;
        runSoundHW = 1;
        r.ctrl.snd.ready = 1;
        r.block.sound_id = -1;
        r.ctrl.last_sound_id = -1;
        r.block.sound_on = 1.0f;
        r.ctrl.last_sound_on = 1.0f;
        r.block.active = c.before;
        r.pass(); /* settles last_active on `before` */
        // The settling pass may have written close frames, as it does for a block that starts
        // stopped. They are drained so that only the watched pass is judged.
        r.sent(0);
        r.sent(1);
        // Sets the wish to the row's starting state. It takes effect for readers only with the
        // publish that follows.
        wantSoundPaused(&r.ctrl.snd, c.pausedBefore);
        publishSoundWish(&r.ctrl.snd);
        // Forces the remembered state: 0 for a block that was stopped, otherwise 1 as after
        // running. The row from 2 to 0 needs this to have a running state to leave.
        r.ctrl.last_active = c.before == 0 ? 0 : 1;

        /* The pass takes microseconds before its 100 ms sleep: 40 ms in,
         * it is asleep. The control process is a child writing into a
         * shared copy of the block, as a real one would. */
        void* shared = mmap(nullptr, sizeof r.block, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        quillo_xctrl_block* live = (quillo_xctrl_block*)shared;
        // Refreshed before the copy is taken, so the shared block starts with a current beat.
        r.block.heartbeat = agedBy(0);
        *live = r.block;
        r.ctrl.block = live;
        pid_t peer = fork();
        if (peer == 0) {
            usleep(40000);
            __atomic_store_n(&live->active, c.after, __ATOMIC_RELAXED);
            // _exit skips the exit handlers and the flush of stdio buffers inherited from the
            // test, whose text would otherwise be printed twice.
            _exit(0);
        }
        ASSERT_GT(peer, 0);
        // Called directly because pass() would refresh the beat in the rig's own block, not in the
        // shared one the driver is reading.
        runQuilloWatchPass(&r.ctrl);
        // Reaps the child and makes sure its store is done before the block is copied back.
        waitpid(peer, nullptr, 0);
        r.block = *live;
        // The record is turned back to the rig's own block before the mapping goes; the later pass
        // would otherwise read unmapped memory.
        r.ctrl.block = &r.block;
        munmap(shared, sizeof r.block);
        // to_string widens the uint8_t to a number; streamed directly it would appear as a control
        // character.
        std::string label = std::to_string(c.before) + " -> " + std::to_string(c.after);
        EXPECT_EQ(r.sent(0), c.sent) << label;
        EXPECT_EQ(r.sent(1), c.sent) << label;
        EXPECT_EQ(publishedPaused(r.ctrl.snd), c.pausedAfter) << label;
        if (c.after == 0) {
            EXPECT_EQ(r.ctrl.last_active, c.last_active) << label;
        }
        // The restart was too late for the pass that slept, so its pause still stood. The next
        // pass lifts it, and sends no frame because the inputs did not change.
        if (c.after == 1) {
            r.pass();
            EXPECT_EQ(publishedPaused(r.ctrl.snd), 0) << label << ": resumed on the next pass";
            EXPECT_EQ(r.sent(0), "") << label;
        }
        runSoundHW = 0;
    }
}

/* ------------------------------------------------------------------ */
/* The block in a real segment                                        */
/* ------------------------------------------------------------------ */

/* A segment of this test's own name (the daemon's name is the end-to-end
 * tests'), played by the test as the control process, and a driver record
 * that searches for it, with pipes as the eye lines. */
struct SegmentRig {
    // The process id in the name keeps test runs going on at the same time from sharing one
    // object.
    std::string name = "/quillo-driver-test-" + std::to_string(getpid());
    int fd = -1;
    // The control process's own mapping, apart from the one the driver makes when it attaches. It
    // is null while the object is too small to touch.
    quillo_xctrl_block* live = nullptr;
    quillo_eyesnd_ctrl ctrl;
    int lines[2][2];

    SegmentRig()
    {
        // Clears away an object left by an earlier run that had the same process id; create()
        // would otherwise open it with its old contents.
        shm_unlink(name.c_str());
        // Set-up with ASSERT checks lives in void functions such as this one because gtest does
        // not allow ASSERT in a constructor.
        create();
        memset(&ctrl, 0, sizeof ctrl);
        snprintf(ctrl.shm.name, sizeof ctrl.shm.name, "%s", name.c_str());
        ctrl.shm.size = QUILLO_XCTRL_BLOCK_SIZE;
        // No segment is open and `block` is null from the memset, so the first pass has to find
        // the object by its name.
        ctrl.shm.fd = -1;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(pipe2(lines[i], O_NONBLOCK), 0);
            ctrl.eye[i].fd = lines[i][1];
            snprintf(ctrl.eye[i].devname, sizeof ctrl.eye[i].devname, "/virtual/%d", i);
            ctrl.last_eye_in[i] = quillo_hweye_defaultdata;
        }
        runEyeHW = 1;
        runSoundHW = 0;
    }
    ~SegmentRig()
    {
        // A test may end with the driver still attached, and then its mapping and descriptor are
        // released here. After a drop or a stop the descriptor is -1 and nothing is left to do.
        if (ctrl.shm.fd != -1 && ctrl.shm.map != nullptr) {
            munmap(ctrl.shm.map, QUILLO_XCTRL_BLOCK_SIZE);
            close(ctrl.shm.fd);
        }
        release();
        shm_unlink(name.c_str());
        // A test may have closed an end already and put -1 in its place; closing -1 merely fails
        // and cannot hit a descriptor opened since.
        for (auto& l : lines) {
            close(l[0]);
            close(l[1]);
        }
        runEyeHW = 0;
    }
    /* A new object under the name, sized, running, beating. */
    void create()
    {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_NE(fd, -1);
        // Sizing comes before any access: this call also maps the object, and touching a page
        // beyond its end raises SIGBUS.
        size(QUILLO_XCTRL_BLOCK_SIZE);
        live->eye_in[0] = quillo_hweye_defaultdata;
        live->eye_in[1] = quillo_hweye_defaultdata;
        live->active = 1;
        beat();
    }
    // Lets go of the test's side only. The name and the driver's mapping remain, and the null and
    // -1 marks make a second call do nothing.
    void release()
    {
        if (live != nullptr)
            munmap(live, sizeof *live);
        live = nullptr;
        if (fd != -1)
            close(fd);
        fd = -1;
    }
    /* The control process sizes its object; below 76 bytes its own
     * mapping is given up too, as touching it would fault. */
    void size(off_t bytes)
    {
        ASSERT_EQ(ftruncate(fd, bytes), 0);
        if (bytes < QUILLO_XCTRL_BLOCK_SIZE) {
            if (live != nullptr)
                munmap(live, sizeof *live);
            live = nullptr;
            return;
        }
        // An existing mapping is kept, so sizing an object that is still mapped does not move
        // `live`; only after a shrink is a new one made.
        if (live == nullptr)
            live = (quillo_xctrl_block*)mmap(NULL, sizeof *live, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE((void*)live, MAP_FAILED);
    }
    void beat() { live->heartbeat = agedBy(0); }
    std::string sent(int unit)
    {
        char buf[1024];
        ssize_t n = read(lines[unit][0], buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    /* Passes with the driver's standard output and error captured. */
    void passes(int n)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int i = 0; i < n; ++i)
            runQuilloWatchPass(&ctrl);
        // Text is added up over the rig's whole life, so the counts in the tests are running
        // totals: 2 attaches means one at first and one more later.
        out += testing::internal::GetCapturedStdout();
        err += testing::internal::GetCapturedStderr();
    }
    std::string out;
    std::string err;
};

// The driver's console lines for taking and dropping a block; counting them tells how often each
// happened.
const char* const kAttach = "Attaching share memory structure";
const char* const kDetach = "Detaching share memory structure";

TEST(Segment, ShrunkBlockIsDroppedWithoutAFaultAndServedWhenSizedAgain)
{
    // Zero bytes makes any access raise SIGBUS. At 40 bytes the rest of the page still reads as
    // zeros without a signal, so the loss has to be noticed in another way.
    for (off_t shrunk : {0, 40}) {
        SCOPED_TRACE("shrunk to " + std::to_string((long)shrunk) + " bytes");
        SegmentRig g;
        g.passes(1);
        ASSERT_NE(g.ctrl.block, nullptr) << g.out;

        g.size(shrunk);
        g.passes(1);
        EXPECT_EQ(g.ctrl.block, nullptr) << "dropped";
        EXPECT_EQ(g.sent(0), "A0;");
        EXPECT_EQ(g.sent(1), "A0;");

        /* Searched for on every pass, never attached while too small. */
        g.passes(3);
        EXPECT_EQ(g.ctrl.block, nullptr);
        // One close frame at the drop and none after it, unlike a stale block, whose units are
        // closed again on each pass.
        EXPECT_EQ(g.sent(0), "");
        EXPECT_EQ(countOf(g.out, kAttach), 1u) << g.out;
        EXPECT_EQ(countOf(g.out, kDetach), 1u) << g.out;
        EXPECT_EQ(countOf(g.err, "Control block smaller than 76 bytes"), 1u) << g.err;

        /* Sized and written again: served on the next pass. */
        g.size(QUILLO_XCTRL_BLOCK_SIZE);
        // Shrinking threw away what lay beyond the new end and the regrown part reads as zeros, so
        // the input and state checked here are written afresh before the next pass.
        g.live->eye_in[0] = quillo_hweye_defaultdata;
        g.live->eye_in[0].lid = 1.0f;
        g.live->active = 1;
        g.beat();
        g.passes(1);
        EXPECT_NE(g.ctrl.block, nullptr);
        EXPECT_EQ(g.sent(0), "A1R08B2C1D1E0;");
        EXPECT_EQ(countOf(g.out, kAttach), 2u);
        EXPECT_EQ(countOf(g.out, "Control block is back"), 1u) << g.out;
    }
}

TEST(Segment, StaleBlockIsDroppedOnceAndClosedOnEveryPassUntilItBeats)
{
    SegmentRig g;
    g.passes(1);
    ASSERT_NE(g.ctrl.block, nullptr);
    g.live->heartbeat = quillo_xctrl_time{0, 0};
    g.live->eye_in[0].lid = 4.0f; /* a hung control process's last change */

    // The first of the six passes still serves the lid of 4, then drops the block and closes: A4
    // and one A0. The other five add one A0 each, six in all. The loss is logged once.
    g.passes(6);
    EXPECT_EQ(g.ctrl.block, nullptr);
    EXPECT_EQ(g.sent(0), "A4R08B2C1D1E0;A0;A0;A0;A0;A0;A0;") << "served once, then closed on every pass";
    EXPECT_EQ(g.sent(1), "A0;A0;A0;A0;A0;A0;");
    EXPECT_EQ(countOf(g.out, kAttach), 1u) << g.out;
    EXPECT_EQ(countOf(g.out, kDetach), 1u) << g.out;
    EXPECT_EQ(countOf(g.err, "Control block heartbeat is stale"), 1u) << g.err;

    g.beat();
    g.passes(2);
    EXPECT_NE(g.ctrl.block, nullptr);
    // The lid of 4 was remembered before the drop and has not changed since, so taking the block
    // back sends nothing and the eyes stay shut.
    EXPECT_EQ(g.sent(0), "");
    EXPECT_EQ(countOf(g.out, kAttach), 2u);
    EXPECT_EQ(countOf(g.out, "Control block is back"), 1u) << g.out;
    EXPECT_EQ(countOf(g.err, "Control block heartbeat is stale"), 1u) << "no second loss";
}

TEST(Segment, NewObjectUnderTheNameIsAttachedEvenWhileStale)
{
    SegmentRig g;
    g.passes(1);
    g.live->heartbeat = quillo_xctrl_time{0, 0};
    // The first pass drops the block and the second finds the same object still stale and leaves
    // it alone. That sets up the contrast with a new object below.
    g.passes(2);
    ASSERT_EQ(g.ctrl.block, nullptr);
    g.sent(0);

    /* A restarted control process makes a new object and has not beaten
     * yet: it is attached and served once, as any new block is. */
    g.release();
    // The name has to go first: with O_CREAT alone, create() would open the existing object again
    // and the driver would see no new one.
    ASSERT_EQ(shm_unlink(g.name.c_str()), 0);
    g.create();
    // create() leaves a fresh beat, so it is taken back here to make the new object stale from the
    // start.
    g.live->heartbeat = quillo_xctrl_time{0, 0};
    g.live->eye_in[0].lid = 2.0f;
    g.passes(1);
    EXPECT_EQ(g.sent(0), "A2R08B2C1D1E0;A0;");
    EXPECT_EQ(countOf(g.out, kAttach), 2u) << g.out;
    EXPECT_EQ(countOf(g.err, "Control block heartbeat is stale"), 1u) << "one loss until served again";
}

/* ------------------------------------------------------------------ */
/* The fault guard                                                    */
/* ------------------------------------------------------------------ */

TEST(BlockGuard, ShrunkMappingFailsTheCopyInsteadOfFaulting)
{
    std::string name = "/quillo-guard-test-" + std::to_string(getpid());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(fd, -1);
    // The object lives on through its descriptor and mapping, so the name can go at once and
    // leaves nothing behind if an ASSERT ends the test early.
    shm_unlink(name.c_str());
    ASSERT_EQ(ftruncate(fd, QUILLO_XCTRL_BLOCK_SIZE), 0);
    auto* map = (quillo_xctrl_block*)mmap(NULL, QUILLO_XCTRL_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE((void*)map, MAP_FAILED);
    // A marker that shows later whether the contents were copied and, after the shrink, whether
    // they are gone.
    map->sound_id = 77;
    quillo_xctrl_block view;
    ASSERT_EQ(copyQuilloBlock(map, &view), 0);
    EXPECT_EQ(view.sound_id, 77);

    // The mapping stays in place but no page stands behind it any more, so touching it raises
    // SIGBUS. Reading and storing must both report -1 and return, the second time as well as the
    // first.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(copyQuilloBlock(map, &view), -1);
    EXPECT_EQ(storeQuilloSoundReady(map, 1.0f), -1);
    EXPECT_EQ(copyQuilloBlock(map, &view), -1) << "the guard holds again after a fault";

    // The same mapping works again once the object has its size back, so a failed copy does not
    // force a new mmap.
    ASSERT_EQ(ftruncate(fd, QUILLO_XCTRL_BLOCK_SIZE), 0);
    EXPECT_EQ(storeQuilloSoundReady(map, 1.0f), 0);
    ASSERT_EQ(copyQuilloBlock(map, &view), 0);
    EXPECT_EQ(view.sound_ready, 1.0f);
    EXPECT_EQ(view.sound_id, 0) << "the object was emptied by the shrink";
    munmap(map, QUILLO_XCTRL_BLOCK_SIZE);
    close(fd);
}

TEST(BlockGuardDeathTest, FaultOutsideACopyStillEndsTheProcess)
{
    // The body runs in a child process. Had the access gone through, the child would leave with
    // exit(0), which EXPECT_DEATH counts as a failure, so a guard that swallowed unrelated signals
    // would be caught.
    EXPECT_DEATH(
        {
            installQuilloBlockGuard();
            FILE* f = tmpfile();
            char* p = (char*)mmap(NULL, 4096, PROT_READ, MAP_SHARED, fileno(f), 0);
            volatile char c = p[0]; /* past the end of an empty file */
            (void)c;
            fprintf(stderr, "no fault\n");
            exit(0);
        },
        "");
}

/* ------------------------------------------------------------------ */
/* Stopping                                                           */
/* ------------------------------------------------------------------ */

TEST(Stop, SignalsAreNotedAndTheStopShutsEveryOutput)
{
    ASSERT_EQ(installQuilloStopSignals(), 0);
    // The later signal replaces the earlier one. SIGTERM comes last, which is why the stop below
    // reports signal 15.
    for (int sig : {SIGINT, SIGTERM}) {
        raise(sig);
        EXPECT_EQ(quilloStopSignal(), sig);
    }
    /* As in the daemon, the start-up is over before the stop is carried out. */
    ASSERT_EQ(settleQuilloStopSignals(), 0);

    SegmentRig g;
    g.passes(1);
    ASSERT_NE(g.ctrl.block, nullptr);
    g.sent(0);
    /* An idle playback thread without a device. */
    quillo_hwsnd_state* snd = &g.ctrl.snd;
    storeSndReady(snd, 1);
    // The thread works on the sound state inside the rig, so it must be joined before the rig goes
    // out of scope; the stop under test does that.
    ASSERT_EQ(createTAVOThread(&snd->play_thread, playMonoSoundWave, snd), 0);
    g.ctrl.eye[1].fd = -1; /* a unit that never opened is left alone */
    // The driver record no longer holds this pipe end, so the test closes it. The -1 keeps the
    // destructor from closing a number that may since belong to another descriptor.
    close(g.lines[1][1]);
    g.lines[1][1] = -1;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    stopQuilloEyeSoundProcess(&g.ctrl);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.sent(0), "A0;");
    EXPECT_EQ(err, "") << "no write to the unit that never opened";
    EXPECT_EQ(g.ctrl.block, nullptr);
    EXPECT_EQ(g.ctrl.shm.fd, -1);
    EXPECT_EQ(countOf(out, kDetach), 1u) << out;
    EXPECT_EQ(countOf(out, "Stopping on signal 15"), 1u) << out;
    EXPECT_EQ(snd->play_thread, 0ul) << "the playback thread has ended and been joined";
}

/* A thread the library starts never takes a stop meant for the process,
 * whatever the mask of the thread that starts it; that thread's own mask
 * is left as it was. */
TEST(Stop, StartedThreadsLeaveTheStopSignalsToTheMainThread)
{
    sigset_t none, before, after;
    sigemptyset(&none);
    // Starts from an empty mask so that signals found blocked in the new thread cannot have been
    // inherited from this one. The old mask is kept in `before`.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &before), 0);
    // Static, because a lambda passed as a plain function pointer cannot capture a local. The join
    // below comes before the mask is read, so the two threads do not race.
    static sigset_t seen;
    unsigned long t = 0;
    ASSERT_EQ(createTAVOThread(
                  &t, [](void*) -> void* {
                      pthread_sigmask(SIG_BLOCK, nullptr, &seen);
                      return nullptr;
                  },
                  nullptr),
              0);
    ASSERT_EQ(joinTAVOThread(t, nullptr), 0);
    // One call restores the old mask and hands back the one in force until now, which shows what
    // starting the thread did to the caller.
    pthread_sigmask(SIG_SETMASK, &before, &after);
    EXPECT_EQ(sigismember(&seen, SIGTERM), 1);
    EXPECT_EQ(sigismember(&seen, SIGINT), 1);
    EXPECT_EQ(sigismember(&seen, SIGUSR1), 0) << "other signals are not touched";
    EXPECT_EQ(sigismember(&after, SIGTERM), 0) << "the caller's mask is restored";
}

/* ------------------------------------------------------------------ */
/* --help and --version                                               */
/* ------------------------------------------------------------------ */

TEST(InfoOption, HelpAndVersionAreAnsweredOtherArgumentsAreNot)
{
    struct Case {
        std::vector<std::string> args;
        int answered;
        const char* pattern; /* extended regular expression over the output */
    };
    // Both words are found behind other options, and with --version ahead of --help only the
    // version line is given. Near misses such as "-help" or "--helpx" are not answered and print
    // nothing.
    const Case cases[] = {
        {{"--help"}, 1, "^usage: quillo-eyesound .*-eye.*-snd.*-wavP<dir>.*-sndD<device>.*-mixD<element>.*--version"},
        {{"--version"}, 1, "^quillo-eyesound [0-9]+\\.[0-9]+\\.[0-9]+\n$"},
        {{"-eye", "--version", "--help"}, 1, "^quillo-eyesound [0-9]"},
        {{"-help", "help", "--helpx", "-version", "-eye"}, 0, "^$"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "quillo-eyesound");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        int answered = answerQuilloInfoOption((int)c.args.size() + 1, argv.data());
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answered, c.answered) << c.args[0];
        regex_t re;
        // Without REG_NEWLINE a dot also matches a line break and the anchors mean the start and
        // end of the whole text. The help pattern can thus check the order of options across
        // several lines.
        ASSERT_EQ(regcomp(&re, c.pattern, REG_EXTENDED), 0);
        EXPECT_EQ(regexec(&re, out.c_str(), 0, nullptr, 0), 0) << c.args[0] << ": " << out;
        regfree(&re);
    }
}

/* ------------------------------------------------------------------ */
/* Notifying the service manager                                      */
/* ------------------------------------------------------------------ */

TEST(ServiceStatus, OneLineForEyesSoundAndBlock)
{
    struct Case {
        bool eyesStarted;
        bool eyesOn;
        int fd1;
        bool soundOn;
        int32_t device;
        int8_t ready;
        bool attached;
        const char* status;
        // The two defaults let rows leave these fields out. `lost1` turns "failed" into "looked
        // for" for a unit without a descriptor, and `denied` shows only while no block is
        // attached, as the last row proves.
        bool lost1 = false;
        bool denied = false;
    };
    const Case cases[] = {
        {false, false, -1, false, QUILLO_SND_DEVICE_OFF, 1, false,
         "eyes: off; sound: off; control block: searched for"},
        {true, true, 5, true, QUILLO_SND_DEVICE_UP, 1, true,
         "eyes: ttyS1 open, ttyS0 open; sound: idle; control block: attached"},
        {true, true, -1, true, QUILLO_SND_DEVICE_UP, 0, true,
         "eyes: ttyS1 open, ttyS0 failed; sound: playing; control block: attached"},
        {true, true, -1, true, QUILLO_SND_DEVICE_WAITING, 1, false,
         "eyes: ttyS1 open, ttyS0 looked for; sound: waiting for its device; control block: searched for", true},
        {true, true, 5, false, QUILLO_SND_DEVICE_OFF, 1, false,
         "eyes: ttyS1 open, ttyS0 open; sound: off; control block: no permission", false, true},
        {true, true, 5, false, QUILLO_SND_DEVICE_OFF, 1, true,
         "eyes: ttyS1 open, ttyS0 open; sound: off; control block: attached", false, true},
    };
    // Only its address matters here: a non-null block pointer is what counts as attached.
    quillo_xctrl_block block{};
    for (const Case& c : cases) {
        quillo_eyesnd_ctrl ctrl;
        memset(&ctrl, 0, sizeof ctrl);
        if (c.eyesStarted) {
            for (int i = 0; i < 2; ++i)
                memcpy(ctrl.eye[i].devname, quillo_hweye_devname[i], sizeof ctrl.eye[i].devname);
            // Made-up descriptor numbers, since formatting only needs to tell an open line from
            // -1. Unit 0 is ttyS1 and unit 1 ttyS0, in that order in the text.
            ctrl.eye[0].fd = 4;
            ctrl.eye[1].fd = c.fd1;
            ctrl.eye[1].lost = c.lost1;
        }
        ctrl.block_denied = c.denied;
        runEyeHW = c.eyesOn;
        runSoundHW = c.soundOn;
        storeSndDeviceState(&ctrl.snd, c.device);
        storeSndReady(&ctrl.snd, c.ready);
        ctrl.block = c.attached ? &block : nullptr;
        char status[256];
        formatQuilloStatus(&ctrl, status, sizeof status);
        EXPECT_STREQ(status, c.status);
    }
    runEyeHW = 0;
    runSoundHW = 0;
}

/* Under the journal's stream, console lines that report a failure start
 * with the error priority, as error records do; others stay as they are. */
TEST(Journal, ConsoleFailureLinesCarryTheErrorPriority)
{
    testing::internal::CaptureStdout();
    struct stat st;
    // Taken after the capture began, because descriptor 1 then leads to the capture file. systemd
    // gives JOURNAL_STREAM as device and inode, "dev:inode", and the log compares that with the
    // stream it writes to.
    ASSERT_EQ(fstat(1, &st), 0);
    std::string id = std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
    setenv("JOURNAL_STREAM", id.c_str(), 1);
    // The variable was set after start-up, so the log has to look at it again. The same call after
    // unsetenv brings plain lines back for later tests.
    com_vyx::CSLog::followJournalStream();
    quillo_hweye_state eye{};
    snprintf(eye.devname, sizeof eye.devname, "/nonexistent/quillo-eye");
    int opened = openEyePort(&eye);
    const char* saved = quillo_hwsnd_xr_devpath;
    // Points the device path at a name that does not exist so that the failure is certain, and
    // puts the old path back right after the call.
    quillo_hwsnd_xr_devpath = "/nonexistent/quillo-xr";
    int unmuted = unMuteQuilloAudio(-1);
    quillo_hwsnd_xr_devpath = saved;
    quillo_hweye_state fine{};
    snprintf(fine.devname, sizeof fine.devname, "/dev/null");
    int line = openEyePort(&fine);
    fflush(stdout);
    if (line >= 0)
        close(line);
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("JOURNAL_STREAM");
    com_vyx::CSLog::followJournalStream();
    EXPECT_EQ(opened, -1);
    EXPECT_EQ(unmuted, -1);
    // "<3>" is the syslog error priority that the journal reads from the start of a line. Both
    // failures carry it and the successful open does not.
    EXPECT_EQ(out, "<3>ERROR. Serial Port /nonexistent/quillo-eye can't be opened, with ERR NO " +
                       std::to_string(ENOENT) + "\n<3>Cannot Access XR device memory !\nOK. Serial Port /dev/null [" +
                       std::to_string(line) + "] is opened\n");
}

/* A datagram socket standing in for the service manager. */
struct ManagerSocket {
    std::string path = "/tmp/quillo-notify-test-" + std::to_string(getpid());
    int fd = -1;
    ManagerSocket()
    {
        // A socket file left by an earlier run would make bind fail, as an existing path is not
        // reused.
        unlink(path.c_str());
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, (struct sockaddr*)&a, sizeof a), 0);
    }
    ~ManagerSocket()
    {
        close(fd);
        unlink(path.c_str());
    }
    /* The next message, or "" when none is waiting. */
    std::string next()
    {
        char buf[512];
        // Datagrams keep their borders, so one call returns exactly one notification. MSG_DONTWAIT
        // turns "nothing was sent" into an empty text instead of a hang.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
};

TEST(ServiceNotify, ReadyWatchdogAndChangedStatusOnlyWithANotifySocket)
{
    ManagerSocket manager;
    quillo_eyesnd_ctrl ctrl;
    memset(&ctrl, 0, sizeof ctrl);
    quillo_xctrl_block block{};
    // In systemd's protocol this variable ties the watchdog to one process; a leftover value could
    // switch the feeding off here.
    unsetenv("WATCHDOG_PID");
    setenv("NOTIFY_SOCKET", manager.path.c_str(), 1);
    // 200000 microseconds is 200 ms, so feeding is due after 100 ms. The 110 ms sleep below goes
    // just beyond that.
    setenv("WATCHDOG_USEC", "200000", 1);
    startQuilloServiceNotify();
    EXPECT_EQ(isQuilloServiceNotifyOn(), 1);

    notifyQuilloReady(&ctrl);
    EXPECT_EQ(manager.next(), "READY=1\nWATCHDOG=1\nSTATUS=eyes: off; sound: off; control block: searched for");
    notifyQuilloPass(&ctrl);
    EXPECT_EQ(manager.next(), "") << "nothing changed and the watchdog is not due";
    // Attaching changes the status text, so the next pass sends the STATUS line alone; the
    // watchdog is not yet due.
    ctrl.block = &block;
    notifyQuilloPass(&ctrl);
    EXPECT_EQ(manager.next(), "STATUS=eyes: off; sound: off; control block: attached");
    usleep(110000);
    notifyQuilloPass(&ctrl);
    EXPECT_EQ(manager.next(), "WATCHDOG=1") << "fed at half the watchdog time";
    notifyQuilloStopping();
    EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopping");

    /* Without NOTIFY_SOCKET nothing is sent, whatever else is set. */
    unsetenv("NOTIFY_SOCKET");
    // Starting again reads the environment anew, and with the variable gone notification is off.
    // The socket stays bound, so a stray message would still be seen.
    startQuilloServiceNotify();
    EXPECT_EQ(isQuilloServiceNotifyOn(), 0);
    // Alters the status once more, and the sleep makes the watchdog due, so each call below would
    // have something to send if notification were on.
    ctrl.block = nullptr;
    notifyQuilloReady(&ctrl);
    usleep(110000);
    notifyQuilloPass(&ctrl);
    notifyQuilloStopping();
    EXPECT_EQ(manager.next(), "");
    unsetenv("WATCHDOG_USEC");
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
