#include "tests/soak/QuilloSoak.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "tests/support/TestRig.h"

namespace {

using namespace qtest;

const int kActMs = 8000;

// Built-in sounds (loaded at start-up) and speech files (streamed).
const WaveSpec kWaves[] = {
    {"inhaling.wav", 24000, 1},  {"gurgling.wav", 9600, 2},   {"exhaling.wav", 19200, 3}, {"screamLow.wav", 12000, 4},
    {"screamMed.wav", 16800, 5}, {"screamHigh.wav", 21600, 6}, {"a1.wav", 7200, 7},       {"a2.wav", 9600, 8},
    {"a3.wav", 12000, 9},        {"b1.wav", 24000, 10},      {"long.wav", 72000, 11},    {"state1.wav", 14400, 12},
    {"state2Bleeding.wav", 14400, 13},
};

std::string soakConfig()
{
    return speechConfigXml(
        speechXml("1", "a1.wav") + speechXml("1", "a2.wav") + speechXml("1", "a3.wav") + speechXml("2", "b1.wav") +
        speechXml("3", "long.wav") + itemXml("state1.wav", sleepyPneumothoraxXml(), false) +
        itemXml("state2Bleeding.wav",
                conditionXml("Amputation", "Dizzy", "Elevated", "InProcess", "true", "RightThigh"), false));
}

// Every class: respiratory, screams, speech by number, by scenario state,
// IDs nothing is listed under, and no sound.
const int32_t kSoundIds[] = {1,          2,          3,          0x10000001, 0x10000002,         0x10000003,
                             0x20000001, 0x20000002, 0x20000003, (int32_t)0xA2021000, (int32_t)0x91111300,
                             5,          0x2000FFFF, -1};

// One soak run: its rig (files, the daemon, the peer) and the scenario's
// state.
struct Soak {
    const quillo_soak_options& opt;
    quillo_soak_result* result;
    SoundRig sr;
    std::mt19937 rng;
    long long start_us = 0;
    long long active_back_us = 0;  // when a stop of the scenario ends
    long long stall_end_us = 0;    // when a heartbeat stall ends
    long long next_stall_us = 0;

    Soak(const quillo_soak_options& o, quillo_soak_result* r) : opt(o), result(r), rng(o.seed) {}

    int fail(const std::string& why)
    {
        result->ok = false;
        result->why = why;
        return -1;
    }
    double elapsed() const { return (double)(nowUs() - start_us) / 1e6; }
    volatile quillo_xctrl_block* live() { return sr.live(); }
    long cardFrames() { return sr.cardFrames(); }
    long pick(long n) { return (long)(rng() % (unsigned long)n); }
    float uniform(float lo, float hi) { return lo + (hi - lo) * (float)(rng() % 10001) / 10000.0f; }

    int prepareFiles()
    {
        if (sr.makeDir("soak") != 0 || sr.writeWaves(std::vector<WaveSpec>(std::begin(kWaves), std::end(kWaves))) != 0 ||
            sr.writeConfig(soakConfig()) != 0 || sr.writeCard("qsk") != 0)
            return fail(sr.why);
        return 0;
    }

    int startAll()
    {
        removeQuilloBlock();
        if (sr.startServe() != 0) return fail(sr.why);
        volatile quillo_xctrl_block* b = live();
        b->sound_id = -1;
        b->sound_on = 1.0f;
        b->sound_volume = 60.0f;
        b->eye_in[0].param_r = b->eye_in[1].param_r = 8.0f;
        b->active = 1;
        std::vector<std::string> args = {"-eye"};
        for (const std::string& a : sr.soundArgs()) args.push_back(a);
        // The address sanitizer keeps freed memory back for a while to catch
        // late uses (256 MB in all and 1 MB per thread by default): fresh
        // memory is touched until that fills, which would pass for growth.
        // A small quarantine keeps the check for late uses and bounds it.
        if (sr.startAttached(args, kActMs, {"ASAN_OPTIONS=quarantine_size_mb=1:thread_local_quarantine_size_kb=64"}) != 0)
            return fail(sr.why);
        return 0;
    }

    // One step of the scenario.
    void act()
    {
        volatile quillo_xctrl_block* b = live();
        long r = pick(100);
        ++result->actions;
        if (r < 35) {
            volatile quillo_xctrl_eye_in* e = &b->eye_in[pick(2)];
            e->lid = uniform(0.0f, 3.0f);
            e->param_b = uniform(-2.0f, 6.0f);
            e->param_c = uniform(0.0f, 4.0f);
            e->param_d = uniform(0.0f, 4.0f);
            e->param_e = uniform(0.0f, 2.0f);
            e->param_r = uniform(5.0f, 20.0f);
        } else if (r < 65) {
            b->sound_id = kSoundIds[pick(sizeof kSoundIds / sizeof kSoundIds[0])];
        } else if (r < 77) {
            b->sound_volume = uniform(0.0f, 100.0f);
        } else if (r < 89) {
            const float values[] = {1.0f, 1.0f, 1.0f, 0.0f, 0.5f};
            b->sound_on = values[pick(5)];
        } else if (r < 97) {
            if (active_back_us == 0) {
                b->active = pick(6) == 0 ? 2 : 0;
                active_back_us = nowUs() + 300000 + pick(2000) * 1000;
            }
        }
    }

    // Stalls come every 30 to 90 s and last 2.5 to 4 s: the daemon loses
    // the heartbeat, closes the eyes, pauses sound, detaches and finds the
    // block again once it is fresh.
    void keepTime()
    {
        long long now = nowUs();
        if (active_back_us != 0 && now >= active_back_us) {
            live()->active = 1;
            active_back_us = 0;
        }
        if (stall_end_us != 0 && now >= stall_end_us) {
            kill(sr.serve.pid, SIGUSR2);
            stall_end_us = 0;
        } else if (stall_end_us == 0 && now >= next_stall_us) {
            kill(sr.serve.pid, SIGUSR1);
            ++result->stalls;
            stall_end_us = now + 2500000 + pick(1500) * 1000;
            next_stall_us = now + 30000000LL + pick(60) * 1000000LL;
        }
    }

    void sample()
    {
        std::string out = quilloRigStdout(&sr.rig);
        quillo_soak_sample s;
        s.seconds = elapsed();
        s.fds = countFds(sr.rig.pid);
        s.rss_kb = residentKb(sr.rig.pid);
        s.sounds = (long)countOf(out, "Play Sound ");
        s.card_frames = cardFrames();
        s.eye_bytes = (long)(quilloRigEyeSize(&sr.rig, 0) + quilloRigEyeSize(&sr.rig, 1));
        s.attaches = (long)countOf(out, "Attaching share memory structure");
        result->samples.push_back(s);
        if (opt.table == nullptr) return;
        fprintf(opt.table, "%8.0f %6ld %9ld %8ld %12ld %10ld %9ld\n", s.seconds, s.fds, s.rss_kb, s.sounds,
                s.card_frames, s.eye_bytes, s.attaches);
        fflush(opt.table);
    }

    int checkAlive()
    {
        std::string report = sanitizerReport(quilloRigStderr(&sr.rig));
        if (!report.empty()) return fail("sanitizer report:\n" + report);
        if (!isQuilloRigRunning(&sr.rig))
            return fail("the daemon ended (wait status " + std::to_string(sr.rig.status) + ")\n" +
                        quilloRigStderr(&sr.rig));
        return 0;
    }

    // At the end the daemon still serves: an eye change reaches the unit
    // and a scream is taken and played out.
    int checkServing()
    {
        if (stall_end_us != 0) kill(sr.serve.pid, SIGUSR2);
        volatile quillo_xctrl_block* b = live();
        b->active = 1;
        b->sound_on = 1.0f;
        b->sound_volume = 50.0f;
        size_t from = quilloRigEyeSize(&sr.rig, 0);
        b->eye_in[0].lid = 1.0f;
        b->eye_in[0].param_r = 8.0f;
        b->eye_in[0].param_b = 777.0f;
        if (!waitQuilloRigEye(&sr.rig, 0, "B777C", from, kActMs)) return fail("no eye frame at the end");
        auto readyIs = [&](float v) {
            long long end = nowUs() + kActMs * 1000LL;
            while (b->sound_ready != v)
                if (nowUs() > end) return false; else usleep(5000);
            return true;
        };
        if (!readyIs(1.0f)) return fail("sound_ready stuck at 0 at the end");
        long frames = cardFrames();
        b->sound_id = -1;
        usleep(300000);
        b->sound_id = 0x10000003;
        if (!readyIs(0.0f) || !readyIs(1.0f)) return fail("the final scream was not taken");
        if (cardFrames() <= frames) return fail("the final scream reached no card");
        return 0;
    }

    // Growth between the start (after the first sample, taken once the
    // daemon has warmed up) and the end, judged on the smallest of a few
    // samples at each end, so that a file open or a buffer held at the
    // moment of one sample does not count.
    int checkFlat()
    {
        const std::vector<quillo_soak_sample>& s = result->samples;
        if (s.size() < 4) return 0;
        size_t n = std::max<size_t>(1, std::min<size_t>(3, (s.size() - 1) / 3));
        auto minOf = [&](size_t from, long quillo_soak_sample::*field) {
            long m = s[from].*field;
            for (size_t i = from; i < from + n; ++i) m = std::min(m, s[i].*field);
            return m;
        };
        long fd0 = minOf(1, &quillo_soak_sample::fds), fd1 = minOf(s.size() - n, &quillo_soak_sample::fds);
        long rss0 = minOf(1, &quillo_soak_sample::rss_kb);
        long rss1 = minOf(s.size() - n, &quillo_soak_sample::rss_kb);
        long rssTol = std::max(opt.rss_tolerance_kb, rss0 * opt.rss_tolerance_pct / 100);
        if (opt.table != nullptr)
            fprintf(opt.table, "descriptors %ld -> %ld (tolerance %ld); resident %ld kB -> %ld kB (tolerance %ld kB)\n",
                    fd0, fd1, opt.fd_tolerance, rss0, rss1, rssTol);
        if (fd1 > fd0 + opt.fd_tolerance)
            return fail("descriptors grew from " + std::to_string(fd0) + " to " + std::to_string(fd1));
        if (rss1 > rss0 + rssTol)
            return fail("resident memory grew from " + std::to_string(rss0) + " kB to " + std::to_string(rss1) + " kB");
        return 0;
    }

    int run()
    {
        if (prepareFiles() != 0 || startAll() != 0) return -1;
        start_us = nowUs();
        next_stall_us = start_us + 20000000LL + pick(20) * 1000000LL;
        if (opt.table != nullptr) {
            fprintf(opt.table, "soak: seed %u, %ld s, a sample every %ld s\n", opt.seed, opt.seconds,
                    opt.sample_seconds);
            fprintf(opt.table, "%8s %6s %9s %8s %12s %10s %9s\n", "time s", "fds", "rss kB", "sounds",
                    "card frames", "eye bytes", "attaches");
        }
        sample();
        long long end = start_us + opt.seconds * 1000000LL;
        long long nextSample = start_us + opt.sample_seconds * 1000000LL;
        while (nowUs() < end) {
            act();
            usleep((useconds_t)(50000 + pick(350) * 1000));
            keepTime();
            if (nowUs() < nextSample) continue;
            nextSample += opt.sample_seconds * 1000000LL;
            sample();
            if (checkAlive() != 0) return -1;
        }
        if (checkAlive() != 0 || checkServing() != 0 || checkAlive() != 0) return -1;
        sample();
        if (checkFlat() != 0) return -1;
        result->ok = true;
        return 0;
    }
};

}  // namespace

int runQuilloSoak(const quillo_soak_options& options, quillo_soak_result* result)
{
    Soak soak(options, result);
    int r = soak.run();
    if (options.table != nullptr)
        fprintf(options.table, "soak: %ld actions, %ld heartbeat stalls: %s%s\n", result->actions, result->stalls,
                r == 0 ? "passed" : "FAILED: ", r == 0 ? "" : result->why.c_str());
    return r;
}
