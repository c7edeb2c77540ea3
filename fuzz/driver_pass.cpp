/*
 * driver_pass.cpp - fuzz target: the bytes are the control block as the
 * control process writes it, pass after pass of the watch loop.
 *
 * Each pass takes from the input how old the heartbeat is, the playback
 * thread's ready flag (ready, busy, or not started), whether the thread has
 * taken the last request, and new values for any of the block's fields.
 * The block lives in private memory (the harness attaches it again after
 * every detach), the eye units are pipes, and the loop's 100 ms sleep is
 * replaced so that a pass costs only its work. After every pass the bytes
 * each unit received must be exactly the frames the change rule asks for
 * (a frame only for a changed record whose text differs, the close frame
 * on every stopped or stale pass), the block must be detached exactly when
 * the heartbeat is two seconds old, and the sound selection must have
 * handed over what the block asked for: only while sound_ready said the
 * daemon was ready (the thread ready, no request pending), with the
 * buffered name or one of the files listed for a speech ID, the volume on a
 * change, and sound_ready 0 on the pass of a hand-over, else what the
 * thread's state says.
 *
 * As long as the driver's sound link does not run the selection itself,
 * the harness runs it on every active pass, as the loop will.
 */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "FuzzWaves.h"
#include "eyesound/driver/QuilloEyeSoundProcess.h"
#include "eyesound/eye/QuilloEyeDrive.h"
#include "eyesound/sound/QuilloPlayback.h"
#include "eyesound/sound/QuilloSoundSelection.h"
#include "eyesound/sound/QuilloWaveRepository.h"
#include "foundation/log/CSLog.h"

/* The watch tick's sleep, replaced at link time (-Wl,--wrap). */
extern "C" int __wrap__Z10tavoUSleepi(int) { return 0; }

namespace {

using quillofuzz::Reader;

const int kMaxPasses = 200;
const int kSpeechTwo = 0x20000001;   /* two files listed */
const int kSpeechOne = 0x20000002;   /* one file */
const int kScenario = (int)0xA2021000;

quillo_xctrl_block gBlock;
int gEyeRead[2] = {-1, -1};
int gEyeWrite[2] = {-1, -1};
bool gLinkRunsSelection = false;
std::map<int32_t, std::set<std::string>> gSpeechFiles;

/* Speech IDs the selection can find, built once for the process. */
void buildRepository()
{
    const quillofuzz::BuiltinWaveDir& d = quillofuzz::builtinWaveDir();
    std::string config =
        "<r><speech><id>1</id><script>one-a.wav</script></speech>"
        "<speech><id>1</id><script>one-b.wav</script></speech>"
        "<speech><id>2</id><script>two.wav</script></speech>"
        "<item><key><string>pneu.wav</string></key><SpeakingConditionState>"
        "<TypeOfTrauma>Pneumothorax</TypeOfTrauma><CounsciousnessLevel>Sleepy</CounsciousnessLevel>"
        "<RespiratoryRateState>Normal</RespiratoryRateState><TreatementState>Done</TreatementState>"
        "<MedicIsNear>true</MedicIsNear><TraumaLocation>LeftArm</TraumaLocation>"
        "</SpeakingConditionState></item></r>";
    std::string path = d.path + QUILLO_WAVE_CONFIG_NAME;
    FUZZ_CHECK(quillofuzz::writeFile(path, config.data(), config.size()));
    snprintf(quillo_hwsnd_wavefile_path, QUILLO_WAVE_PATH_SIZE, "%s", d.path.c_str());
    snprintf(quillo_hwsnd_wavecfg_filename, QUILLO_WAVE_PATH_SIZE, "%s", path.c_str());
    FUZZ_CHECK(processQuilloSoundWaveRepository() == 0);
    gSpeechFiles[kSpeechTwo] = {d.path + "one-a.wav", d.path + "one-b.wav"};
    gSpeechFiles[kSpeechOne] = {d.path + "two.wav"};
    gSpeechFiles[kScenario] = {d.path + "pneu.wav"};
}

/* Whether the driver's sound link already runs the selection: it then
 * records the sound ID it saw. Nothing else can happen with ready at 0. */
bool linkRunsSelection()
{
    memset(&hwctrl, 0, sizeof hwctrl);
    memset(&gBlock, 0, sizeof gBlock);
    hwctrl.block = &gBlock;
    gBlock.sound_id = 0x10000001;
    runSoundHW = 1;
    controlQuilloSound(&hwctrl);
    bool runs = hwctrl.last_sound_id == 0x10000001;
    memset(&hwctrl, 0, sizeof hwctrl);
    return runs;
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    for (int i = 0; i < 2; ++i) {
        int fds[2];
        FUZZ_CHECK(pipe(fds) == 0);
        FUZZ_CHECK(fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0 && fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0);
        gEyeRead[i] = fds[0];
        gEyeWrite[i] = fds[1];
    }
    buildRepository();
    gLinkRunsSelection = linkRunsSelection();
}

std::string drain(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

int32_t truncated(float v)
{
    if (!(v >= -2147483648.0f && v < 2147483648.0f))
        return INT32_MIN;
    return (int32_t)v;
}

std::string frameOf(const quillo_xctrl_eye_in& in)
{
    char f[256];
    int n = snprintf(f, sizeof f, "A%dR%02d", (int)truncated(in.lid), (int)truncated(in.param_r));
    if (truncated(in.lid) != 0)
        n += snprintf(f + n, sizeof f - (size_t)n, "B%dC%dD%dE%d", (int)truncated(in.param_b),
                      (int)truncated(in.param_c), (int)truncated(in.param_d), (int)truncated(in.param_e));
    snprintf(f + n, sizeof f - (size_t)n, ";");
    return f;
}

bool changed(const quillo_xctrl_eye_in& now, const quillo_xctrl_eye_in& last)
{
    if (memcmp(&now, &last, sizeof now) == 0)
        return false;
    const float* a = &now.lid;
    const float* b = &last.lid;
    for (int k = 0; k < 6; ++k) {
        if (!(a[k] == b[k]))
            return true;
    }
    return false;
}

bool sameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

float eyeValue(Reader& r)
{
    switch (r.u8() % 8) {
    case 0:
        return r.f32();
    case 1:
        return -0.0f;
    case 2:
        return (float)r.range(-3, 3) + 0.5f;
    default:
        return (float)r.range(-2, 120);
    }
}

float soundOn(Reader& r)
{
    switch (r.u8() % 6) {
    case 0:
        return 0.0f;
    case 1:
        return 0.5f;
    case 2:
        return NAN;
    case 3:
        return r.f32();
    default:
        return 1.0f;
    }
}

int32_t soundId(Reader& r)
{
    static const int32_t table[] = {-1, 1, 2, 3, 0x10000001, 0x10000003, kSpeechTwo, kSpeechOne, kScenario,
                                    0x2000000C, (int32_t)0x81111300, 0x0FFFFFFF};
    uint8_t sel = r.u8();
    if (sel >= 240)
        return r.i32();
    return table[sel % (sizeof table / sizeof table[0])];
}

/* New values for the fields a mask byte names. */
void writeBlock(Reader& r)
{
    uint8_t mask = r.u8();
    for (int i = 0; i < 2; ++i) {
        if (mask & (1 << i)) {
            float* v = &gBlock.eye_in[i].lid;
            for (int k = 0; k < 6; ++k) {
                if (r.u8() % 2)
                    v[k] = eyeValue(r);
            }
        }
    }
    if (mask & 0x04)
        gBlock.sound_id = soundId(r);
    if (mask & 0x08)
        gBlock.sound_volume = r.u8() % 4 == 0 ? r.f32() : (float)r.range(0, 100);
    if (mask & 0x10)
        gBlock.sound_on = soundOn(r);
    if (mask & 0x20) {
        uint8_t a = r.u8();
        gBlock.active = a < 200 ? 1 : a < 240 ? 0 : a;
    }
    if (mask & 0x40)
        gBlock.sound_ready = r.f32();
}

/* 1 when the block's heartbeat is two seconds old or older at now. */
int32_t wrap32(int64_t v)
{
    uint32_t u = (uint32_t)(uint64_t)v;
    int32_t w;
    memcpy(&w, &u, sizeof w);
    return w;
}

/* The time utilities form both differences in 32 bits, as the board's
 * 32-bit time fields do, and only the product in 64. */
int stalenessOf(const struct timeval& now)
{
    int64_t age = (int64_t)wrap32((int64_t)now.tv_sec - gBlock.heartbeat.tv_sec) * 1000000 +
                  wrap32((int64_t)now.tv_usec - gBlock.heartbeat.tv_usec);
    return age >= QUILLO_HEARTBEAT_STALE_USEC ? 1 : 0;
}

/* Mostly an age from the table; sometimes raw bytes, whose staleness may
 * change during the pass (the pass then checks only what does not depend
 * on it). */
void setHeartbeat(Reader& r, const struct timeval& now)
{
    static const int64_t ages[] = {0, 1000000, 1500000, 2000000, 5000000, -100000000};
    uint8_t sel = r.u8() % 8;
    if (sel >= 6) {
        gBlock.heartbeat.tv_sec = r.i32();
        gBlock.heartbeat.tv_usec = r.i32();
        return;
    }
    int64_t at = (int64_t)now.tv_sec * 1000000 + now.tv_usec - ages[sel];
    gBlock.heartbeat.tv_sec = (int32_t)(at / 1000000);
    gBlock.heartbeat.tv_usec = (int32_t)(at % 1000000);
}

struct SoundExpect {
    bool handed;
    std::string buffered;
    int32_t id;
};

/* sound_ready for the sound state as it stands: the card is up here, so 0
 * while a request is pending (-1 once it has waited past the deadline, a
 * stuck thread) or the thread is busy, else 1. */
float expectedReadiness(int8_t ready)
{
    if (isSoundRequestPending(&hwctrl.snd))
        return quilloSoundProgress(&hwctrl.snd, NULL) == QUILLO_SND_PROGRESS_OK ? 0.0f : -1.0f;
    return ready == 1 ? 1.0f : 0.0f;
}

/* What the selection must do on this pass, applied to a copy of snd. */
SoundExpect expectSelection(int8_t ready)
{
    SoundExpect x = {false, "", 0};
    int32_t id = gBlock.sound_id;
    if (id != hwctrl.last_sound_id && expectedReadiness(ready) == 1.0f && id != -1) {
        x.handed = true;
        x.id = id;
        if ((uint32_t)id < QUILLO_FIRST_SPEECH_ID) {
            char name[64];
            snprintf(name, sizeof name, "Buffered Sound %X", (unsigned)id);
            x.buffered = name;
        }
    }
    return x;
}

void checkSelection(const SoundExpect& x, const quillo_hwsnd_state& before, int8_t ready, float volume,
                    float lastVolume, float on, int32_t id, int32_t lastIdBefore)
{
    quillo_hwsnd_wish s;
    readSoundWish(&hwctrl.snd, &s);
    const quillo_hwsnd_wish& was = before.wish;
    FUZZ_CHECK(sameBits(gBlock.sound_ready, x.handed ? 0.0f : expectedReadiness(ready)));
    FUZZ_CHECK(hwctrl.last_sound_id == id && sameBits(hwctrl.last_volume, volume) && sameBits(hwctrl.last_sound_on, on));
    FUZZ_CHECK(sameBits(s.volume, !(volume == lastVolume) ? volume : was.volume));
    if (x.handed) {
        FUZZ_CHECK(isSoundRequestPending(&hwctrl.snd) == 1 && s.sound_id == x.id && s.request == was.request + 1);
        if ((uint32_t)x.id < QUILLO_FIRST_SPEECH_ID) {
            FUZZ_CHECK(x.buffered == s.sound_name);
        } else {
            auto files = gSpeechFiles.find(x.id);
            if (files == gSpeechFiles.end())
                FUZZ_CHECK(s.sound_name[0] == '\0');
            else
                FUZZ_CHECK(files->second.count(s.sound_name) == 1);
        }
    } else {
        /* An ID that changed without a hand-over (-1, or dropped) wants
         * nothing from now on; an unchanged one leaves the request alone. */
        if (id != lastIdBefore)
            FUZZ_CHECK(s.request == was.request + 1 && s.sound_id == -1 && s.sound_name[0] == '\0');
        else
            FUZZ_CHECK(s.request == was.request && s.sound_id == was.sound_id &&
                       strcmp(s.sound_name, was.sound_name) == 0);
    }
    if (!gLinkRunsSelection)
        FUZZ_CHECK(s.paused == (on == 1.0f ? 0 : 1));
    FUZZ_CHECK(hwctrl.snd.ready == ready);
}

void resetProcess(Reader& r)
{
    memset(&hwctrl, 0, sizeof hwctrl);
    memset(&gBlock, 0, sizeof gBlock);
    hwctrl.shm.fd = -1;
    runEyeHW = 1;
    runSoundHW = 1;
    for (int i = 0; i < 2; ++i) {
        memcpy(hwctrl.eye[i].devname, quillo_hweye_devname[i], sizeof hwctrl.eye[i].devname);
        hwctrl.last_eye_in[i] = quillo_hweye_defaultdata;
        gBlock.eye_in[i] = quillo_hweye_defaultdata;
        drain(gEyeRead[i]);
    }
    /* Unit 1 is sometimes a port that did not open. */
    bool secondMissing = r.u8() % 8 == 0;
    hwctrl.eye[0].fd = gEyeWrite[0];
    hwctrl.eye[1].fd = secondMissing ? -1 : gEyeWrite[1];
    gBlock.sound_id = -1;
    gBlock.active = 1;
    /* The card is up: the harness plays the thread's ready flag only. */
    hwctrl.snd.device_state = QUILLO_SND_DEVICE_UP;
}

void runPass(Reader& r)
{
    struct timeval before;
    gettimeofday(&before, NULL);
    setHeartbeat(r, before);
    uint8_t readySel = r.u8() % 4;
    int8_t ready = readySel == 2 ? 0 : readySel == 3 ? -1 : 1;
    hwctrl.snd.ready = ready;
    if (r.flag())
        hwctrl.snd.taken_request = hwctrl.snd.wish.request; /* the thread took the request */
    writeBlock(r);
    if (hwctrl.block == NULL)
        hwctrl.block = &gBlock;  /* found and attached again */

    const uint8_t active = gBlock.active;
    std::string expect[2];
    quillo_xctrl_eye_in lastAfter[2] = {hwctrl.last_eye_in[0], hwctrl.last_eye_in[1]};
    if (active == 1) {
        for (int i = 0; i < 2; ++i) {
            const quillo_xctrl_eye_in& now = gBlock.eye_in[i];
            if (!changed(now, hwctrl.last_eye_in[i]))
                continue;
            std::string f = frameOf(now);
            if (f != frameOf(hwctrl.last_eye_in[i]) && hwctrl.eye[i].fd != -1)
                expect[i] += f;
            lastAfter[i] = now;
        }
    }
    /* Bytewise, padding included, for the comparison after the pass. */
    quillo_hwsnd_state sndBefore;
    memcpy(&sndBefore, &hwctrl.snd, sizeof sndBefore);
    const float lastVolume = hwctrl.last_volume;
    const float volume = gBlock.sound_volume;
    const float on = gBlock.sound_on;
    const int32_t id = gBlock.sound_id;
    const int32_t lastIdBefore = hwctrl.last_sound_id;
    const uint8_t lastActiveBefore = hwctrl.last_active;
    const float readyField = gBlock.sound_ready;
    SoundExpect sound = expectSelection(ready);

    int staleBefore = stalenessOf(before);
    if (!gLinkRunsSelection && active == 1)
        runQuilloSoundControl(&hwctrl);
    runQuilloWatchPass(&hwctrl);
    struct timeval after;
    gettimeofday(&after, NULL);
    bool certain = staleBefore == stalenessOf(after);
    int stale = staleBefore;

    if (certain && (stale || active == 0)) {
        for (int i = 0; i < 2; ++i) {
            if (hwctrl.eye[i].fd != -1)
                expect[i] += "A0;";
        }
    }
    for (int i = 0; i < 2; ++i) {
        std::string got = drain(gEyeRead[i]);
        if (certain && got != expect[i] && getenv("QUILLO_FUZZ_TRACE") != NULL)
            fprintf(stderr, "unit %d got [%s] expected [%s] active %d stale %d heartbeat %d %d\n", i,
                    got.c_str(), expect[i].c_str(), active, stale, gBlock.heartbeat.tv_sec, gBlock.heartbeat.tv_usec);
        if (certain)
            FUZZ_CHECK(got == expect[i]);
        FUZZ_CHECK(memcmp(&hwctrl.last_eye_in[i], &lastAfter[i], sizeof lastAfter[i]) == 0);
    }
    if (certain) {
        FUZZ_CHECK((hwctrl.block == NULL) == (stale == 1));
        /* Sound follows active 0 and 1 only; a stale block resets it. */
        uint8_t lastActive = stale ? 0 : active <= 1 ? active : lastActiveBefore;
        FUZZ_CHECK(hwctrl.last_active == lastActive);
    }
    if (active == 1) {
        checkSelection(sound, sndBefore, ready, volume, lastVolume, on, id, lastIdBefore);
    } else {
        FUZZ_CHECK(hwctrl.last_sound_id == lastIdBefore && sameBits(gBlock.sound_ready, readyField));
        FUZZ_CHECK(memcmp(&hwctrl.snd, &sndBefore, sizeof sndBefore) == 0 || gLinkRunsSelection);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpOnce();
    Reader r(data, size);
    com_vyx::CSLog::setTraceFilter(r.u8() & 1 ? TAVO_TRACE_GENERAL : 0);
    resetProcess(r);
    for (int n = 0; n < kMaxPasses && !r.empty(); ++n)
        runPass(r);
    return 0;
}
