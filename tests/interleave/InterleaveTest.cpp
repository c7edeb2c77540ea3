// Random sequences of control block writes against the real daemon on the
// harness, compared with the reference model (eyesound/driver/
// QuilloPassModel.h): sound IDs of every class, repeats and -1, active and
// sound_on flips, volume and eye input changes, heartbeat gaps and the
// control process replaced, written at and between passes. Every card
// write is named (which sound, where in it) and every eye frame read, and
// each must be allowed by some view of the block within the latency window
// before it. The seed is in every failure: QUILLO_INTERLEAVE_SEED=<seed>
// replays a run, QUILLO_INTERLEAVE_STEPS=<n> sets its length.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "eyesound/driver/QuilloPassModel.h"
#include "tests/support/TestRig.h"

namespace {

using namespace qtest;

const int ACT_MS = 8000;
const size_t kLongSamples = 2048 * 6 + 300;

// A view of the block from the moment it was written (realtime µs), and
// the view sound follows then.
struct Written {
    long long at;
    quillo_model_view view;
    quillo_model_view sound;
    std::string what;
};

// The sounds the card can receive, with their samples.
struct Known {
    int32_t id;
    std::vector<int16_t> mono;
};

// One write the card received, named.
struct CardWrite {
    long long at;
    int32_t id;      // -1: not recognised
    long index;      // first frame of the write in its sound
    long frames;
};

class Interleave : public RigTest {
protected:
    void SetUp() override
    {
        RigTest::SetUp();
        if (HasFatalFailure()) return;
        writeSpeechFolder(kLongSamples, false);
        ASSERT_EQ(0, writeCard("qil")) << why;
        for (const BuiltInSound& b : kBuiltInSounds) known_.push_back({b.id, builtInSamples(b.id)});
        // Speech by number 1 lists a1..a3 (seeds 40..42), 3 lists long.wav.
        for (int k = 0; k < 3; ++k) known_.push_back({0x20000001, makeSamples(480, 40 + k)});
        known_.push_back({SPEECH_LONG, makeSamples(kLongSamples, 50)});
        // A pass (100 ms), the card's buffer a write waits for (four
        // periods, 340 ms) and a loaded machine's scheduling. A fault of
        // the kind looked for (a sound that should not play) goes on for
        // seconds or for ever.
        latency_us_ = daemonEmulated() ? 2500000 : 1200000;
    }

    // The block now, as the model sees it.
    quillo_model_view view()
    {
        quillo_model_view v;
        v.sound_id = live()->sound_id;
        v.sound_on = live()->sound_on;
        v.active = live()->active;
        v.stale = stalled_ ? 1 : maybe_stale_ ? 2 : 0;
        return v;
    }
    void note(const std::string& what)
    {
        // Eyes: a heartbeat that may be stale allows the close frames (and
        // forbids nothing the window before does not allow); sound takes it
        // for fresh until it is surely stale.
        quillo_model_view v = view();
        quillo_model_view forSound = v;
        forSound.stale = v.stale == 1 ? 1 : 0;
        quillo_model_view followed = history_.empty() ? forSound : history_.back().sound;
        history_.push_back({nowUs(), v, quilloModelSoundView(&followed, &forSound), what});
    }

    // Does some view within the window before `at` satisfy pred?
    // (of the block itself, or with sound, of the view sound follows).
    template <class Pred>
    bool someViewBefore(long long at, bool sound, Pred pred)
    {
        const Written* standing = nullptr;  // the view when the window opened
        for (const Written& w : history_) {
            if (w.at > at) break;
            if (w.at < at - latency_us_) {
                standing = &w;
                continue;
            }
            if (pred(sound ? w.sound : w.view)) return true;
        }
        return standing != nullptr && pred(sound ? standing->sound : standing->view);
    }

    // The card's writes since the run began, each named by its content:
    // the continuation of the sound before it, or the start of a sound.
    std::vector<CardWrite> cardWrites()
    {
        std::vector<CardWrite> out;
        std::vector<int16_t> pcm = cardSamples();
        std::istringstream events(readFile(dir + "/events.log"));
        std::string line;
        int32_t curId = -1;
        const Known* cur = nullptr;
        long curNext = 0;
        bool underrun = false;  // the card ran dry since the write before
        while (std::getline(events, line)) {
            double t = 0;
            char ev[32] = "";
            unsigned long long at = 0, n = 0;
            int got = sscanf(line.c_str(), "%lf %31s %llu %llu", &t, ev, &at, &n);
            if (got >= 2 && strcmp(ev, "xrun") == 0) underrun = true;
            if (got != 4 || strcmp(ev, "write") != 0) continue;
            if ((long)at < from_frames_) continue;
            CardWrite w = {(long long)(t * 1e6), -1, 0, (long)n};
            auto matches = [&](const Known& k, long index) {
                if (index < 0 || index + (long)n > (long)k.mono.size()) return false;
                for (unsigned long long i = 0; i < n; ++i)
                    if (pcm[(at + i) * 2] != k.mono[(size_t)index + i]) return false;
                return true;
            };
            long later = -1;
            if (cur != nullptr && underrun && !matches(*cur, curNext)) {
                // A write that met the underrun lost its slice (the daemon
                // goes on with the next): the same sound, further on.
                for (long i = curNext + 1; i + (long)n <= (long)cur->mono.size() && later < 0; ++i)
                    if (matches(*cur, i)) later = i;
            }
            if (cur != nullptr && matches(*cur, curNext)) {
                w.id = curId;
                w.index = curNext;
            } else if (later >= 0) {
                w.id = curId;
                w.index = later;
            } else {
                cur = nullptr;
                for (const Known& k : known_) {
                    if (matches(k, 0)) {
                        cur = &k;
                        w.id = k.id;
                        break;
                    }
                }
                curId = w.id;
            }
            curNext = w.index + (long)n;
            underrun = false;
            if (w.id == -1 && getenv("QUILLO_INTERLEAVE_TRACE") != nullptr) {
                fprintf(stderr, "unknown write at %llu n %llu: %d %d %d; events:\n", at, n, pcm[at * 2], pcm[at * 2 + 2],
                        pcm[at * 2 + 4]);
                fprintf(stderr, "%s\n", readFile(dir + "/events.log").c_str());
            }
            out.push_back(w);
        }
        return out;
    }

    // Every card write and every eye frame against the model.
    void compareWithModel(const std::string& tag)
    {
        std::vector<CardWrite> writes = cardWrites();
        for (size_t i = compared_writes_; i < writes.size(); ++i) {
            const CardWrite& w = writes[i];
            compared_writes_ = i + 1;
            std::ostringstream where;
            where << tag << " card write at " << w.at << " of " << std::hex << w.id << std::dec << " frame " << w.index;
            ASSERT_NE(-1, w.id) << where.str() << ": not a sound the daemon may play";
            ++card_writes_;
            if (quilloModelPlaysToEnd(w.id) && w.index > 0) continue;  // plays out once started
            bool allowed = someViewBefore(w.at, true, [&](const quillo_model_view& v) {
                return quilloModelSoundAllowed(&v) == w.id;
            });
            EXPECT_TRUE(allowed) << where.str() << ": the block did not let it sound";
            if (!allowed) return;
        }
        for (int unit = 0; unit < 2; ++unit) {
            std::string bytes = quilloRigEye(&rig, unit);
            size_t start = eye_from_[unit];
            for (size_t end = bytes.find(';', start); end != std::string::npos; end = bytes.find(';', start)) {
                std::string frame = bytes.substr(start, end - start + 1);
                // Eye times are monotonic, the history realtime: shift.
                long long at = quilloRigEyeTime(&rig, unit, end) - mono_to_real_;
                start = end + 1;
                eye_from_[unit] = start;
                ++eye_frames_;
                bool close = frame == "A0;";
                bool allowed = someViewBefore(at, false, [&](const quillo_model_view& v) {
                    return close ? quilloModelEyesClosed(&v) : quilloModelEyesDriven(&v);
                });
                EXPECT_TRUE(allowed) << tag << " unit " << unit << " frame " << frame << " at " << at;
                if (!allowed) return;
            }
        }
    }

    // After a quiet spell the outputs stand still where the model says.
    void checkQuiet(const std::string& tag)
    {
        usleep((useconds_t)(latency_us_ + 1500000));
        quillo_model_view v = view();
        quillo_model_view sv = history_.back().sound;
        int32_t allowed = quilloModelSoundAllowed(&sv);
        long before = cardFrames();
        usleep(600000);
        long grew = cardFrames() - before;
        if (allowed == -1 || !quilloModelRepeats(allowed)) {
            EXPECT_EQ(0, grew) << tag << ": sound after a quiet spell, block allows " << std::hex << allowed;
        }
        // sound_ready is written on running passes only.
        if (!v.stale && v.active == 1) {
            EXPECT_EQ(1.0f, ready()) << tag << ": sound_ready after a quiet spell";
        }
        if (quilloModelEyesClosed(&v)) {
            size_t at = quilloRigEyeSize(&rig, 0);
            EXPECT_TRUE(waitQuilloRigEye(&rig, 0, "A0;", at, 2000)) << tag << ": close frames while stopped";
        }
    }

    // One random step: a write (one field or several at once), then a wait
    // of a random length, at or between the daemon's passes.
    void step(std::mt19937& rng, int n, const std::string& tag)
    {
        static const int32_t ids[] = {-1, -1, 1, 2, 2, 3, 0x10000001, 0x10000002, 0x10000003,
                                      0x20000001, SPEECH_LONG, 0x20000009};
        static const float ons[] = {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.5f};
        static const uint8_t actives[] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 2};
        static const int waits_ms[] = {0, 0, 5, 30, 60, 100, 150, 250, 400};
        int fields = 1 + (int)(rng() % 3);
        std::string what;
        for (int f = 0; f < fields; ++f) {
            switch (rng() % 10) {
            case 0: case 1: case 2: {
                int32_t id = ids[rng() % (sizeof ids / sizeof ids[0])];
                live()->sound_id = id;
                what += " sound_id=" + hexId(id);
                break;
            }
            case 3: case 4: {
                uint8_t a = actives[rng() % (sizeof actives)];
                live()->active = a;
                what += " active=" + std::to_string(a);
                break;
            }
            case 5: {
                float on = ons[rng() % (sizeof ons / sizeof ons[0])];
                live()->sound_on = on;
                what += " sound_on=" + std::to_string(on);
                break;
            }
            case 6: {
                float vol = (float)(rng() % 101);
                live()->sound_volume = vol;
                what += " sound_volume=" + std::to_string((int)vol);
                break;
            }
            default: {
                int unit = (int)(rng() % 2);
                live()->eye_in[unit].lid = (float)(rng() % 2);
                live()->eye_in[unit].param_r = (float)(1 + rng() % 9);
                what += " eye" + std::to_string(unit);
                break;
            }
            }
        }
        note(what);
        int r = (int)(rng() % 100);
        if (r == 0) {
            // The control process goes quiet past the stale age.
            // The heartbeat was last refreshed a little before the stall:
            // the daemon may find it stale somewhat before two seconds.
            ASSERT_EQ(0, stallQuilloCtlServe(&serve)) << tag;
            usleep(1500000);
            maybe_stale_ = true;
            note(" heartbeat maybe stale");
            usleep(500000);
            maybe_stale_ = false;
            stalled_ = true;
            note(" heartbeat stale");
            usleep(700000);
            ASSERT_EQ(0, resumeQuilloCtlServe(&serve)) << tag;
            usleep(200000);
            stalled_ = false;
            note(" heartbeat back");
        } else if (r == 1) {
            // The block replaced: a new control process with a new block.
            quillo_model_view before = view();
            killServe();
            stalled_ = true;
            note(" block gone");
            char on[32];
            snprintf(on, sizeof on, "sound_on=%g", (double)before.sound_on);
            ASSERT_EQ(0, startServe({"active=" + std::to_string(before.active), "sound_id=" + hexId(before.sound_id),
                                     on, "sound_volume=50"}))
                << tag << " " << why;
            stalled_ = false;
            note(" block replaced");
        }
        (void)n;
        usleep((useconds_t)waits_ms[rng() % (sizeof waits_ms / sizeof waits_ms[0])] * 1000);
    }

    void run(unsigned seed, int steps)
    {
        startEyesAndSound(ACT_MS);
        if (HasFatalFailure()) return;
        mono_to_real_ = quilloRigNow() - nowUs();
        from_frames_ = cardFrames();
        for (int u = 0; u < 2; ++u) eye_from_[u] = quilloRigEyeSize(&rig, u);
        note(" start");
        std::mt19937 rng(seed);
        for (int n = 0; n < steps; ++n) {
            std::string tag = "seed " + std::to_string(seed) + " step " + std::to_string(n);
            step(rng, n, tag);
            if (HasFatalFailure()) return;
            if ((n + 1) % 25 == 0 || n + 1 == steps) {
                checkQuiet(tag);
                compareWithModel(tag);
                if (HasFailure()) {
                    printf("history of seed %u:\n", seed);
                    for (const Written& w : history_) printf("  %lld%s\n", w.at, w.what.c_str());
                    return;
                }
            }
            ++steps_done_;
        }
        printf("[interleave] seed %u: %d steps, %ld card writes and %ld eye frames, no divergence\n", seed,
               steps_done_, card_writes_, eye_frames_);
    }

    std::vector<Known> known_;
    std::vector<Written> history_;
    long long latency_us_ = 0;
    long long mono_to_real_ = 0;
    long from_frames_ = 0;
    size_t eye_from_[2] = {0, 0};
    size_t compared_writes_ = 0;
    bool stalled_ = false;
    bool maybe_stale_ = false;
    int steps_done_ = 0;
    long card_writes_ = 0;
    long eye_frames_ = 0;
};

TEST_F(Interleave, RandomBlockWritesStayWithinTheModel)
{
    unsigned seed = (unsigned)envNumber("QUILLO_INTERLEAVE_SEED", 27);
    int steps = (int)envNumber("QUILLO_INTERLEAVE_STEPS", daemonEmulated() ? 25 : 75);
    run(seed, steps);
}

}  // namespace
