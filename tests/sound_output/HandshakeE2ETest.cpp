// The request handshake on sound_ready, with the real daemon on the
// harness and the virtual card: 0 from the pass that hands a request over,
// -1 while no card is open (a request is then not taken, and not played
// when the card comes back), 1 when the next request will be handed over.
// A control process that follows the rule below never loses or repeats a
// request; one that does not sees its request dropped, visibly.
//
// The rule, as a control process follows it:
//   1. wait for sound_ready 1 (-1: no card, the request cannot play);
//   2. if the block already holds the wanted ID, write -1 and wait two
//      passes, so that the daemon sees a change;
//   3. write the ID;
//   4. wait for sound_ready to leave 1: 0 = taken, -1 = no card, still 1
//      after a second = not seen (timed out).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/TestRig.h"

namespace {

using namespace qtest;

const int ACT_MS = 6000;
const int32_t SCREAM_LOW = 0x10000001;
const int32_t SPEECH_A = 0x20000001;  // a1..a3, 480 samples each

enum class Request { Taken, NoCard, TimedOut };

const char* nameOf(Request r)
{
    return r == Request::Taken ? "taken" : r == Request::NoCard ? "no card" : "timed out";
}

// The rule above on the mapped block; *takeMs is the time from writing the
// ID to sound_ready leaving 1.
Request requestByRule(volatile quillo_xctrl_block* b, int32_t id, double* takeMs = nullptr)
{
    if (!waitFor([&] { return b->sound_ready == 1.0f || b->sound_ready == -1.0f; }, 15000))
        return Request::TimedOut;
    if (b->sound_ready == -1.0f) return Request::NoCard;
    if (b->sound_id == id) {
        b->sound_id = -1;
        usleep(250 * 1000);
    }
    long long written = nowUs();
    b->sound_id = id;
    if (!waitFor([&] { return b->sound_ready != 1.0f; }, ACT_MS)) return Request::TimedOut;
    if (takeMs != nullptr) *takeMs = (double)(nowUs() - written) / 1000.0;
    return b->sound_ready == 0.0f ? Request::Taken : Request::NoCard;
}

class Handshake : public RigTest {
protected:
    void SetUp() override
    {
        RigTest::SetUp();
        if (HasFatalFailure()) return;
        writeSpeechFolder(2048 * 3, false);
    }
    void startWithCard(quillo_vcard_setup card = quillo_vcard_setup())
    {
        ASSERT_EQ(0, writeCard("qhs", card)) << why;
        startEyesAndSound();
    }
    // The stereo frames the card receives for a built-in sound.
    static std::vector<int16_t> heard(int32_t id) { return stereoOf(builtInSamples(id)); }
    // Everything the card received is exactly these sounds, in this order.
    void expectCardHeard(const std::vector<int32_t>& ids)
    {
        std::vector<int16_t> want;
        for (int32_t id : ids) {
            std::vector<int16_t> s = heard(id);
            want.insert(want.end(), s.begin(), s.end());
        }
        std::vector<int16_t> got = cardSamples();
        EXPECT_EQ(want.size(), got.size()) << "frames: wanted " << want.size() / 2 << ", got " << got.size() / 2;
        EXPECT_TRUE(want == got) << "the card did not receive the sounds once each, in order";
    }
    bool idleAgain() { return waitFor([&] { return ready() == 1.0f; }, ACT_MS); }
    std::string unplugFile() const { return dir + "/unplugged"; }
};

// A control process that writes the next ID while sound_ready reads 0 (here
// right after its scream was handed over) loses that request: it is
// dropped, said so on the console, and not played later either.
TEST_F(Handshake, IdWrittenWhileBusyIsDroppedVisibly)
{
    startWithCard();
    volatile quillo_xctrl_block* b = live();
    b->sound_id = SCREAM_MED;
    ASSERT_TRUE(waitFor([&] { return b->sound_ready == 0.0f; }, ACT_MS)) << out();
    b->sound_id = SPEECH_A;
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Sound ID 20000001 not played: busy", 0, ACT_MS)) << out();
    ASSERT_TRUE(idleAgain());
    usleep(600 * 1000);
    EXPECT_EQ(1.0f, ready());
    EXPECT_EQ(std::string::npos, out().find("Pick Sound: sndid 20000001")) << "a dropped ID picks no file\n" << out();
    expectCardHeard({SCREAM_MED});
}

// The case that lost requests silently: a scream, then 50 ms later speech.
// Now nothing the daemon saw is lost without a word: either a pass saw the
// scream (it plays alone and the speech is dropped, said so on the console;
// sound_ready read 0 unless the control process read it in the middle of
// that very pass), or no pass saw it before it was overwritten (the speech
// plays alone). Following the rule, both play.
TEST_F(Handshake, ScreamThenSpeechFiftyMsLater)
{
    startWithCard();
    volatile quillo_xctrl_block* b = live();
    int dropped = 0;
    int overwritten = 0;
    int zeroSeen = 0;
    for (int trial = 0; trial < 4; ++trial) {
        // Each trial starts from -1, so that the speech is a change even
        // when no pass sees the scream.
        b->sound_id = -1;
        usleep(250 * 1000);
        ASSERT_TRUE(idleAgain());
        long before = cardFrames();
        size_t outFrom = out().size();
        const int32_t scream = trial % 2 ? SCREAM_HIGH : SCREAM_MED;
        b->sound_id = scream;
        usleep(50 * 1000);
        const float seen = b->sound_ready;
        b->sound_id = SPEECH_A;
        ASSERT_TRUE(waitFor([&] { return b->sound_ready == 0.0f; }, ACT_MS));
        ASSERT_TRUE(idleAgain());
        usleep(300 * 1000);
        long played = cardFrames() - before;
        std::string said = out().substr(outFrom);
        const bool screamSeen = said.find("Enabled ID " + hexId(scream).substr(2)) != std::string::npos;
        if (seen == 0.0f) ++zeroSeen;
        if (screamSeen) {
            ++dropped;
            EXPECT_EQ(7200, played) << "trial " << trial << ": the scream alone";
            EXPECT_NE(std::string::npos, said.find("Sound ID 20000001 not played: busy")) << said;
        } else {
            ++overwritten;
            EXPECT_NE(0.0f, seen) << "sound_ready 0 for a scream no pass saw";
            EXPECT_EQ(480, played) << "trial " << trial << ": the speech alone";
            EXPECT_EQ(std::string::npos, said.find("not played")) << said;
        }
    }
    printf("[scream, speech 50 ms later] 4 trials: %d times the scream was seen and the speech dropped visibly "
           "(sound_ready already 0 at the write in %d), %d times overwritten before any pass saw it\n",
           dropped, zeroSeen, overwritten);

    long before = cardFrames();
    ASSERT_EQ(Request::Taken, requestByRule(b, SCREAM_MED));
    ASSERT_EQ(Request::Taken, requestByRule(b, SPEECH_A));
    ASSERT_TRUE(idleAgain());
    EXPECT_EQ(7200 + 480, cardFrames() - before) << "by the rule, both play";
}

// Fifty requests back to back by the rule: every one taken, every one heard
// once, in order. The same ID twice in a row goes through -1 (step 2).
TEST_F(Handshake, FiftyRequestsByTheRuleEachHeardOnceInOrder)
{
    startWithCard();
    volatile quillo_xctrl_block* b = live();
    const int32_t rotation[] = {SCREAM_LOW, SCREAM_MED, SCREAM_HIGH, SCREAM_HIGH, SCREAM_MED};
    std::vector<int32_t> asked;
    std::vector<double> takeMs;
    int lost = 0;
    long long start = nowUs();
    for (int i = 0; i < 50; ++i) {
        int32_t id = rotation[i % 5];
        double ms = 0;
        Request r = requestByRule(b, id, &ms);
        EXPECT_EQ(Request::Taken, r) << "request " << i << " " << hexId(id) << ": " << nameOf(r);
        if (r != Request::Taken) {
            ++lost;
            continue;
        }
        asked.push_back(id);
        takeMs.push_back(ms);
    }
    ASSERT_TRUE(idleAgain());
    double seconds = (double)(nowUs() - start) / 1e6;
    expectCardHeard(asked);
    std::sort(takeMs.begin(), takeMs.end());
    if (!takeMs.empty()) {
        printf("[rule] %d of 50 requests lost, %.1f s in all; request to sound_ready 0: min %.0f ms, median %.0f "
               "ms, max %.0f ms\n",
               lost, seconds, takeMs.front(), takeMs[takeMs.size() / 2], takeMs.back());
        // A pass is 100 ms: sound_ready drops on the next one. A busy
        // machine delays a few passes; the median stays near one.
        EXPECT_LT(takeMs[takeMs.size() / 2], 1000.0);
    }
}

// The card goes away and comes back around a request: while it is away
// sound_ready reads -1, the rule reports "no card", an ID written anyway
// is not taken and not played once the card is back; sound_ready is 1
// again then and the next request plays.
TEST_F(Handshake, CardUnpluggedAndPluggedInAroundARequest)
{
    quillo_vcard_setup card;
    card.unplug_file = unplugFile();
    startWithCard(card);
    volatile quillo_xctrl_block* b = live();

    // Unplugged during a scream: sound_ready does not stay 0.
    ASSERT_EQ(Request::Taken, requestByRule(b, SCREAM_MED));
    ASSERT_TRUE(waitFor([&] { return cardFrames() > 1000; }, ACT_MS)) << out();
    ASSERT_TRUE(writeFile(unplugFile(), ""));
    ASSERT_TRUE(waitFor([&] { return b->sound_ready == -1.0f; }, ACT_MS)) << "sound_ready " << b->sound_ready;
    long away = cardFrames();

    EXPECT_EQ(Request::NoCard, requestByRule(b, SCREAM_HIGH));
    b->sound_id = SCREAM_HIGH;
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Sound ID 10000003 not played: no sound device", 0, ACT_MS)) << out();
    usleep(300 * 1000);
    EXPECT_EQ(-1.0f, b->sound_ready);

    ASSERT_EQ(0, unlink(unplugFile().c_str()));
    long long plugged = nowUs();
    ASSERT_TRUE(idleAgain()) << "sound_ready " << b->sound_ready << "\n" << err();
    double backMs = (double)(nowUs() - plugged) / 1000.0;
    usleep(1000 * 1000);
    EXPECT_EQ(away, cardFrames()) << "the ID written while the card was away is not played";

    ASSERT_EQ(Request::Taken, requestByRule(b, SCREAM_LOW));
    ASSERT_TRUE(idleAgain());
    std::vector<int16_t> got = cardSamples();
    std::vector<int16_t> low = heard(SCREAM_LOW);
    ASSERT_EQ((size_t)away * 2 + low.size(), got.size());
    EXPECT_TRUE(std::equal(low.begin(), low.end(), got.end() - (long)low.size()));
    printf("[card away] sound_ready 1 again %.0f ms after the card came back\n", backMs);
}

}  // namespace
