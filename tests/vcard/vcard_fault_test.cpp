// The card's ways of failing as hardware does: unplugged and plugged in
// again (a control file), gone after some frames for good, and suspended
// after some frames.
#include "tests/vcard/vcard_env.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

// Opens a playback stream as 16-bit stereo at 24000 Hz, without resampling and with 200 ms (200000
// us) of latency asked for. A null result means the open itself failed. If only the parameters
// were refused, the handle is still returned with *err negative, so a handle alone does not prove
// it is configured. The caller closes it.
snd_pcm_t *openCard(const std::string &name, int *err)
{
    snd_pcm_t *pcm = nullptr;
    *err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (*err < 0)
        return nullptr;
    *err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 24000, 0, 200000);
    return pcm;
}

// Tells whether the card's control can be opened: 0 or more when it can, otherwise the negative
// error. No handle is kept, so a later call is a fresh open.
int openMixer(const std::string &name)
{
    snd_ctl_t *ctl = nullptr;
    int err = snd_ctl_open(&ctl, name.c_str(), 0);
    if (err >= 0)
        snd_ctl_close(ctl);
    return err;
}

// The stream is a temporary, so the file is written and closed by the end of the statement, before
// the caller does anything else.
void touch(const std::string &path)
{
    std::ofstream(path).put('\n');
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// How long the stream took to show DISCONNECTED by itself, or -1.
int64_t msUntilDisconnected(snd_pcm_t *pcm, int limit_ms)
{
    // Only the state is queried here, with no write or prepare in between, so a change must come
    // from the card and not from a failing call. Looking every 2 ms makes the result up to about
    // that much too long.
    int64_t start = monotonicNowNs();
    while (snd_pcm_state(pcm) != SND_PCM_STATE_DISCONNECTED) {
        if (monotonicNowNs() - start > (int64_t)limit_ms * 1000000)
            return -1;
        sleepMs(2);
    }
    return (monotonicNowNs() - start) / 1000000;
}

TEST(VCardUnplug, FileAwayAndBackAsAUsbCard)
{
    const quillo_vcard_setup &card = getCard("vctplug");
    // clearCardFiles does not touch the control file, and one left behind would keep the card away
    // from the start. That there may be none to remove does not matter.
    unlink(card.unplug_file.c_str());
    clearCardFiles(card);
    int err = 0;
    snd_pcm_t *pcm = openCard(card.name, &err);
    ASSERT_NE(pcm, nullptr) << snd_strerror(err);
    ASSERT_EQ(err, 0);
    // 512 frames of two channels, hence 1024 samples; snd_pcm_writei counts in frames.
    std::vector<int16_t> frames(512 * 2, 5);
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 512), 512);
    EXPECT_EQ(openMixer(card.name), 0);

    // Unplugged: the idle stream notices by itself, every call fails, and
    // neither PCM nor control can be opened.
    WakeProbe probe;
    touch(card.unplug_file);
    int64_t ms = msUntilDisconnected(pcm, 10000);
    EXPECT_GE(ms, 0);
    // The 10 s above only ends the wait; this is the real bound. With a worst wake-up of 3 ms it
    // is 200 + 2 * 3 = 206 ms, or 506 ms when emulated. The check before it is needed because a
    // timeout, -1, would pass here.
    EXPECT_LT(ms, (isEmulated() ? 500 : 200) + 2 * probe.worstNs() / 1000000)
        << "the worst wake-up took " << probe.worstNs() / 1000 << " us";
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 512), -ENODEV);
    EXPECT_EQ(snd_pcm_prepare(pcm), -ENODEV);
    snd_pcm_t *again = openCard(card.name, &err);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(err, -ENODEV);
    EXPECT_EQ(openMixer(card.name), -ENODEV);

    // Plugged in again: new opens work, the old handle stays dead.
    unlink(card.unplug_file.c_str());
    again = openCard(card.name, &err);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(snd_pcm_writei(again, frames.data(), 512), 512);
    EXPECT_EQ(openMixer(card.name), 0);
    // Checked after the new handle has worked, which shows that the return of the card does not
    // revive a stream that has seen DISCONNECTED.
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_DISCONNECTED);
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 512), -ENODEV);
    snd_pcm_close(again);
    snd_pcm_close(pcm);
    // One write of 512 frames through each handle, two samples per frame: 2048 samples. The
    // refused writes added nothing, and the second open did not empty the file.
    EXPECT_EQ(readSamples(card.pcm_file).size(), (size_t)(2 * 512 * 2));
}

TEST(VCardUnplug, VanishingCardStaysAwayUntilTheFileIsRemoved)
{
    const quillo_vcard_setup &card = getCard("vctgone");
    unlink(card.unplug_file.c_str());
    clearCardFiles(card);
    int err = 0;
    snd_pcm_t *pcm = openCard(card.name, &err);
    ASSERT_NE(pcm, nullptr) << snd_strerror(err);
    std::vector<int16_t> frames(2048 * 2, 9);
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 2048), 2048);
    // The card takes 3000 frames in all. The first write used 2048, so this one is cut short at
    // 952, and only the next one reports the error.
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 2048), kVanishAfter - 2048);
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 2048), -ENODEV);
    // Nobody in this test made the file: the card did so itself when it vanished, and that is what
    // makes the next open fail as well.
    EXPECT_TRUE(exists(card.unplug_file));
    snd_pcm_close(pcm);
    EXPECT_EQ(openCard(card.name, &err), nullptr);
    EXPECT_EQ(err, -ENODEV);
    // Removing the file is the only step between the failed open and the one that works. It also
    // leaves the card present for whatever runs next.
    unlink(card.unplug_file.c_str());
    pcm = openCard(card.name, &err);
    ASSERT_NE(pcm, nullptr);
    snd_pcm_close(pcm);
}

TEST(VCardSuspend, SuspendedAfterItsFramesUntilPrepared)
{
    const quillo_vcard_setup &card = getCard("vctsusp");
    clearCardFiles(card);
    int err = 0;
    snd_pcm_t *pcm = openCard(card.name, &err);
    ASSERT_NE(pcm, nullptr) << snd_strerror(err);
    std::vector<int16_t> frames(2048 * 2, 3);
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 2048), 2048);
    // As with the vanishing card, the limit falls inside this write: 3000 - 2048 = 952 frames are
    // taken, and the suspension is reported by the following call.
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 2048), kSuspendAfter - 2048);
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 2048), -ESTRPIPE);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SUSPENDED);
    // No resume in hardware: the stream stays suspended until prepared.
    EXPECT_GE(snd_pcm_resume(pcm), 0);
    // The resume call reported no error, so the state has to be looked at: it alone shows that the
    // stream is still suspended.
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SUSPENDED);
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 2048), -ESTRPIPE);
    EXPECT_EQ(snd_pcm_prepare(pcm), 0);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    // Once per open: the writes go on.
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 2048), 2048);
    // This brings the frames since the prepare to 4096, more than the 3000 that led to the first
    // suspension, so a card that counted anew would stop short here.
    EXPECT_EQ(snd_pcm_writei(pcm, frames.data(), 2048), 2048);
    snd_pcm_close(pcm);
    // 3000 frames before the suspension and 4096 after it make 7096 frames, or 14192 samples. The
    // writes refused with -ESTRPIPE left no trace.
    EXPECT_EQ(readSamples(card.pcm_file).size(), (size_t)(kSuspendAfter + 2 * 2048) * 2);
    bool suspended = false;
    // The spaces around the word make it match only as a field of its own inside the line, not as
    // part of a longer word.
    for (const std::string &line : readLines(card.event_log))
        suspended = suspended || line.find(" suspend ") != std::string::npos;
    EXPECT_TRUE(suspended);
}

} // namespace
