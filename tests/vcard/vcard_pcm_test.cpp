// The virtual card's PCM driven the way the daemon drives it: blocking
// interleaved writes of whole periods, state queries, drop, prepare, pause.
#include "tests/vcard/vcard_env.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <elf.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const unsigned kRate = 24000;
const snd_pcm_uframes_t kPeriod = 2048;

// Configures like the daemon: the same calls in the same order.
int configure(snd_pcm_t *pcm, snd_pcm_uframes_t period_request, snd_pcm_uframes_t *period,
              snd_pcm_uframes_t *buffer)
{
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = kRate;
    int dir = 0;
    snd_pcm_uframes_t frames = period_request;
    int bad = 0;
    bad |= snd_pcm_hw_params_any(pcm, hw) < 0;
    bad |= snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0;
    bad |= snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0;
    bad |= snd_pcm_hw_params_set_channels(pcm, hw, 2) < 0;
    bad |= snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir) < 0;
    bad |= snd_pcm_hw_params_set_period_size_near(pcm, hw, &frames, &dir) < 0;
    bad |= snd_pcm_hw_params(pcm, hw) < 0;
    bad |= snd_pcm_hw_params_get_period_size(hw, &frames, &dir) < 0;
    *period = frames;
    snd_pcm_hw_params_get_buffer_size(hw, buffer);
    return bad ? -1 : 0;
}

// Frame i carries i in the left channel and ~i in the right, so frames out
// of order or lost show in the file.
std::vector<int16_t> framesFrom(size_t first, size_t count)
{
    std::vector<int16_t> v(count * 2);
    for (size_t i = 0; i < count; ++i) {
        v[2 * i] = (int16_t)(first + i);
        v[2 * i + 1] = (int16_t)~(first + i);
    }
    return v;
}

class VCardPcm : public ::testing::Test {
protected:
    void SetUp() override
    {
        card = getCard("vct");
        clearCardFiles(card);
        ASSERT_EQ(snd_pcm_open(&pcm, card.name.c_str(), SND_PCM_STREAM_PLAYBACK, 0), 0);
        ASSERT_EQ(configure(pcm, kPeriod, &period, &buffer), 0);
        ASSERT_EQ(period, kPeriod);
    }

    void TearDown() override
    {
        if (pcm)
            snd_pcm_close(pcm);
    }

    snd_pcm_sframes_t writeFrames(size_t first, size_t count)
    {
        std::vector<int16_t> v = framesFrom(first, count);
        return snd_pcm_writei(pcm, v.data(), count);
    }

    // Polls the state every half millisecond until it leaves `from`, for at
    // most `limit_ms`. The change happened after `last_from` (the time just
    // before the last look that still found `from`) and before `seen` (just
    // after the first look that found `to`): a late look of the test
    // widens that bracket but never moves the change out of it.
    struct StateChange {
        int64_t last_from = 0;
        int64_t seen = 0;
        snd_pcm_state_t to = SND_PCM_STATE_OPEN;
    };
    StateChange waitStateChange(snd_pcm_state_t from, int limit_ms)
    {
        StateChange c;
        int64_t end = monotonicNowNs() + (int64_t)limit_ms * 1000000;
        for (;;) {
            int64_t before = monotonicNowNs();
            snd_pcm_state_t s = snd_pcm_state(pcm);
            if (s != from) {
                c.seen = monotonicNowNs();
                c.to = s;
                return c;
            }
            c.last_from = before;
            if (before > end)
                return c;
            struct timespec ts = {0, 500000};
            nanosleep(&ts, nullptr);
        }
    }

    int64_t framesNs(uint64_t frames) { return (int64_t)(frames * 1000000000ull / kRate); }

    quillo_vcard_setup card;
    snd_pcm_t *pcm = nullptr;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
};

TEST_F(VCardPcm, GrantsThePeriodAskedForAndABoundedBuffer)
{
    EXPECT_EQ(buffer, 4 * kPeriod);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_EQ(snd_pcm_hw_params_current(pcm, hw), 0);
    EXPECT_EQ(snd_pcm_hw_params_can_pause(hw), 1);
    unsigned rate = 0;
    int dir = 0;
    snd_pcm_hw_params_get_rate(hw, &rate, &dir);
    EXPECT_EQ(rate, kRate);
}

TEST(VCardPcmParams, AcceptsOnlyItsFormatAndKeepsOtherPeriodSizes)
{
    snd_pcm_t *pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "vct", SND_PCM_STREAM_PLAYBACK, 0), 0);
    struct {
        snd_pcm_uframes_t asked, granted;
    } periods[] = {{2048, 2048}, {1024, 1024}, {441, 441}, {4096, 4096}, {10, 64}, {100000, 16384}};
    for (const auto &p : periods) {
        snd_pcm_uframes_t period = 0, buffer = 0;
        EXPECT_EQ(configure(pcm, p.asked, &period, &buffer), 0) << p.asked;
        EXPECT_EQ(period, p.granted) << p.asked;
        EXPECT_EQ(buffer, 4 * p.granted) << p.asked;
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
    EXPECT_LT(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S32_LE), 0);
    EXPECT_LT(snd_pcm_hw_params_set_channels(pcm, hw, 1), 0);
    EXPECT_LT(snd_pcm_hw_params_set_rate(pcm, hw, 48000, 0), 0);
    unsigned rate = 44100;
    int dir = 0;
    EXPECT_EQ(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir), 0);
    EXPECT_EQ(rate, kRate);
    snd_pcm_close(pcm);
}

// 40 periods: 4 fill the buffer at once, 36 (3.07 s) wait for room; then the
// card plays the last buffer out and goes to XRUN on its own.
TEST_F(VCardPcm, BlockingWritesKeepRealTimeAndRunDryIntoXrun)
{
    const size_t kWrites = 40;
    std::vector<int64_t> done(kWrites);
    WakeProbe probe;
    int64_t t0 = monotonicNowNs();
    for (size_t k = 0; k < kWrites; ++k) {
        ASSERT_EQ(writeFrames(k * kPeriod, kPeriod), (snd_pcm_sframes_t)kPeriod) << k;
        done[k] = monotonicNowNs();
    }
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
    // Write k returns once the card has played enough to take its period.
    std::vector<int64_t> late;
    for (size_t k = 4; k < kWrites; ++k) {
        int64_t expected = t0 + framesNs((k + 1) * kPeriod - buffer);
        EXPECT_GE(done[k] - expected, -500000) << "write " << k << " returned early";
        late.push_back(done[k] - expected);
    }
    std::vector<int64_t> tail(late.end() - 5, late.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_LE(tail[2], pacingToleranceNs(probe))
        << "after 3 s the writes lag by " << tail[2] / 1000 << " us; the worst wake-up took "
        << probe.worstNs() / 1000 << " us";
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_LT(done[k] - t0, framesNs(kPeriod) / 2) << "write " << k << " waited with room in the buffer";
    }

    int64_t dry = t0 + framesNs(kWrites * kPeriod);
    StateChange c = waitStateChange(SND_PCM_STATE_RUNNING, 10000);
    ASSERT_NE(c.seen, 0) << "never left RUNNING";
    EXPECT_EQ(c.to, SND_PCM_STATE_XRUN);
    EXPECT_GE(c.seen - dry, -500000) << "XRUN before the buffer was played";
    EXPECT_LE(c.last_from - dry, xrunToleranceNs(probe))
        << "still RUNNING " << (c.last_from - dry) / 1000 << " us after running dry; the worst wake-up took "
        << probe.worstNs() / 1000 << " us";
    printf("pacing: last writes %lld us late (median of 5), XRUN between %lld and %lld us after running dry, "
           "worst wake-up %lld us\n",
           (long long)(tail[2] / 1000), (long long)((c.last_from - dry) / 1000), (long long)((c.seen - dry) / 1000),
           (long long)(probe.worstNs() / 1000));

    std::vector<int16_t> want = framesFrom(0, kWrites * kPeriod);
    EXPECT_TRUE(readSamples(card.pcm_file) == want) << "file does not hold the frames written";

    EXPECT_EQ(writeFrames(0, kPeriod), -EPIPE);
    EXPECT_EQ(snd_pcm_prepare(pcm), 0);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    EXPECT_EQ(writeFrames(0, kPeriod), (snd_pcm_sframes_t)kPeriod);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
}

TEST_F(VCardPcm, LateWriterFindsUnderrun)
{
    ASSERT_EQ(writeFrames(0, kPeriod), (snd_pcm_sframes_t)kPeriod);
    sleepMs(150);
    // The period ran dry after 85 ms; a busy machine may wake the card's
    // watcher later than this sleep ends.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING)
        waitStateChange(SND_PCM_STATE_RUNNING, 10000);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);
    EXPECT_EQ(snd_pcm_avail(pcm), -EPIPE);
    EXPECT_EQ(writeFrames(kPeriod, kPeriod), -EPIPE);
    EXPECT_EQ(readSamples(card.pcm_file).size(), 2 * kPeriod);
}

TEST_F(VCardPcm, PreparedCardWithoutDataNeverRunsDry)
{
    sleepMs(120);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    EXPECT_EQ(snd_pcm_avail(pcm), (snd_pcm_sframes_t)buffer);
}

TEST_F(VCardPcm, DropStopsAtOnceAndPrepareStartsAfresh)
{
    int64_t t0 = monotonicNowNs();
    ASSERT_EQ(writeFrames(0, 3 * kPeriod), (snd_pcm_sframes_t)(3 * kPeriod));
    sleepMs(20);
    ASSERT_EQ(snd_pcm_drop(pcm), 0);
    int64_t played_at_most = monotonicNowNs() - t0;
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SETUP);
    EXPECT_EQ(writeFrames(0, kPeriod), -EBADFD);
    sleepMs(300);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SETUP) << "a dropped stream must not run dry";
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    EXPECT_EQ(snd_pcm_avail(pcm), (snd_pcm_sframes_t)buffer);
    ASSERT_EQ(writeFrames(3 * kPeriod, kPeriod), (snd_pcm_sframes_t)kPeriod);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
    // Dropped frames were received all the same: the file keeps them.
    EXPECT_TRUE(readSamples(card.pcm_file) == framesFrom(0, 4 * kPeriod));

    // The event log tells how much was still queued when the drop came.
    std::vector<std::string> events = readLines(card.event_log);
    auto stop = std::find_if(events.begin(), events.end(),
                             [](const std::string &l) { return l.find(" stop ") != std::string::npos; });
    ASSERT_NE(stop, events.end());
    std::istringstream in(*stop);
    std::string stamp, name;
    uint64_t in_file = 0, queued = 0;
    in >> stamp >> name >> in_file >> queued;
    EXPECT_EQ(in_file, 3 * kPeriod);
    EXPECT_LE(queued, 3 * kPeriod - 20 * kRate / 1000);
    EXPECT_GE(queued + (uint64_t)played_at_most * kRate / 1000000000, 3 * kPeriod);
}

TEST_F(VCardPcm, DropFromAnotherThreadReleasesABlockedWriter)
{
    ASSERT_EQ(writeFrames(0, 4 * kPeriod), (snd_pcm_sframes_t)(4 * kPeriod));
    snd_pcm_sframes_t result = 0;
    int64_t returned = 0;
    std::atomic<bool> writing{false};
    WakeProbe probe;
    std::thread writer([&] {
        writing.store(true);
        result = writeFrames(4 * kPeriod, 4 * kPeriod);
        returned = monotonicNowNs();
    });
    // The writer blocks at once on the full buffer; a busy machine may start
    // the thread late.
    while (!writing.load())
        sleepMs(1);
    sleepMs(20);
    int64_t dropped = monotonicNowNs();
    ASSERT_EQ(snd_pcm_drop(pcm), 0);
    writer.join();
    EXPECT_LT(result, (snd_pcm_sframes_t)(4 * kPeriod)) << "the writer cannot have written all after the drop";
    EXPECT_LT(returned - dropped, xrunToleranceNs(probe))
        << "the blocked writer was not woken; the worst wake-up took " << probe.worstNs() / 1000 << " us";
}

TEST_F(VCardPcm, PauseHoldsThePositionUntilResumed)
{
    ASSERT_EQ(writeFrames(0, 4 * kPeriod), (snd_pcm_sframes_t)(4 * kPeriod));
    sleepMs(30);
    ASSERT_EQ(snd_pcm_pause(pcm, 1), 0);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PAUSED);
    snd_pcm_sframes_t held = 0;
    ASSERT_EQ(snd_pcm_delay(pcm, &held), 0);
    EXPECT_GT(held, 0);
    sleepMs(250);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PAUSED) << "a paused card must not run dry";
    snd_pcm_sframes_t still = 0;
    ASSERT_EQ(snd_pcm_delay(pcm, &still), 0);
    EXPECT_EQ(still, held);

    WakeProbe probe;
    // The card plays on from the moment of the call, somewhere between
    // these two times.
    int64_t resume_called = monotonicNowNs();
    ASSERT_EQ(snd_pcm_pause(pcm, 0), 0);
    int64_t resume_returned = monotonicNowNs();
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
    StateChange c = waitStateChange(SND_PCM_STATE_RUNNING, 10000);
    ASSERT_NE(c.seen, 0) << "never left RUNNING";
    EXPECT_EQ(c.to, SND_PCM_STATE_XRUN);
    EXPECT_GE(c.seen - (resume_called + framesNs((uint64_t)held)), -1000000) << "XRUN before the held frames played";
    int64_t late = c.last_from - (resume_returned + framesNs((uint64_t)held));
    EXPECT_LE(late, xrunToleranceNs(probe))
        << "still RUNNING " << late / 1000 << " us after the held frames played; the worst wake-up took "
        << probe.worstNs() / 1000 << " us";
}

// The playback thread pauses an idle respiratory card as drop, prepare,
// pause(1): the pause is refused and the card stays prepared.
TEST_F(VCardPcm, PauseOfAPreparedCardIsRefused)
{
    ASSERT_EQ(writeFrames(0, kPeriod), (snd_pcm_sframes_t)kPeriod);
    for (int enable : {1, 0}) {
        EXPECT_EQ(snd_pcm_drop(pcm), 0);
        EXPECT_EQ(snd_pcm_prepare(pcm), 0);
        EXPECT_EQ(snd_pcm_pause(pcm, enable), -EBADFD);
        EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    }
    sleepMs(100);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
}

TEST_F(VCardPcm, DrainPlaysOutThenStops)
{
    const snd_pcm_uframes_t frames = kPeriod * 3 / 2;
    WakeProbe probe;
    int64_t t0 = monotonicNowNs();
    ASSERT_EQ(writeFrames(0, frames), (snd_pcm_sframes_t)frames);
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    int64_t elapsed = monotonicNowNs() - t0;
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SETUP);
    EXPECT_GE(elapsed, framesNs(frames) - 500000);
    // The drain notices the end at the next period boundary.
    EXPECT_LE(elapsed, framesNs(2 * kPeriod) + xrunToleranceNs(probe))
        << "the worst wake-up took " << probe.worstNs() / 1000 << " us";
}

TEST(VCardPcmFault, WritesFailWithEioAfterTheConfiguredFrames)
{
    const quillo_vcard_setup &card = getCard("vctfail");
    clearCardFiles(card);
    snd_pcm_t *pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, card.name.c_str(), SND_PCM_STREAM_PLAYBACK, 0), 0);
    snd_pcm_uframes_t period = 0, buffer = 0;
    ASSERT_EQ(configure(pcm, kPeriod, &period, &buffer), 0);
    std::vector<int16_t> v = framesFrom(0, kPeriod);
    EXPECT_EQ(snd_pcm_writei(pcm, v.data(), kPeriod), (snd_pcm_sframes_t)kPeriod);
    EXPECT_EQ(snd_pcm_writei(pcm, v.data(), kPeriod), (snd_pcm_sframes_t)kPeriod);
    EXPECT_EQ(snd_pcm_writei(pcm, v.data(), kPeriod), (snd_pcm_sframes_t)(kFailAfter - 2 * kPeriod));
    EXPECT_EQ(snd_pcm_writei(pcm, v.data(), kPeriod), -EIO);
    snd_pcm_close(pcm);
    EXPECT_EQ(readSamples(card.pcm_file).size(), 2u * kFailAfter);
}

// The plugin libasound mapped into this process is one of this build, of
// the process's own ABI (in the i386 configuration: 32-bit under qemu).
TEST(VCardPcmAbi, LoadsThePluginOfThisBuild)
{
    snd_pcm_t *pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "vct", SND_PCM_STREAM_PLAYBACK, 0), 0);
    std::ifstream maps("/proc/self/maps");
    std::string path;
    for (std::string line; std::getline(maps, line);) {
        size_t at = line.find('/');
        if (at != std::string::npos && line.find("libasound_module_pcm_quillo_vcard.so") != std::string::npos) {
            path = line.substr(at);
            break;
        }
    }
    snd_pcm_close(pcm);
    ASSERT_FALSE(path.empty()) << "plugin not mapped";
    std::string template_dir = getVCardConfTemplate();
    std::string build_dir = template_dir.substr(0, template_dir.find("/share/quillo-vcard/"));
    EXPECT_EQ(path, build_dir + "/lib/libasound_module_pcm_quillo_vcard.so");
    std::ifstream elf(path, std::ios::binary);
    unsigned char ident[EI_NIDENT] = {};
    elf.read(reinterpret_cast<char *>(ident), sizeof ident);
    EXPECT_EQ(ident[EI_CLASS], sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32);
    if (isEmulated()) {
        EXPECT_EQ(sizeof(void *), 4u);
    }
}

} // namespace
