// A sound card that fails: writes that fail with EIO after some frames, a
// card that disappears in the middle of a sound or while idle (every later
// call fails with ENODEV) and comes back or not, a card that is late at
// start-up, and a card whose writes or open never return (its frame file a
// FIFO nobody reads). The playback thread reports a failed write, treats a
// card that answers EIO or ENODEV as lost and looks for it again about once
// a second; sound_ready reads -1 meanwhile; a call that does not come back
// is noticed by the main thread, whose pass never waits for it; the eyes go
// on.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/faults/FaultFixture.h"

namespace {

using namespace faults;


const int ACT_MS = 6000;
const long kAccepted = 3000;  // frames the card takes before it fails

// The card option itself, in this process: the frames before the card
// leaves are kept, then it reports DISCONNECTED and refuses every call.
TEST(VCardVanish, AcceptsItsFramesThenRefusesEveryCallWithEnodev)
{
    std::string dir = makeTempDir("vanish");
    ASSERT_FALSE(dir.empty());
    quillo_vcard_setup card;
    card.name = "qfv";
    card.pcm_file = dir + "/pcm.raw";
    card.event_log = dir + "/events.log";
    card.vanish_after = kAccepted;
    ASSERT_EQ(0, writeVCardConf(dir + "/card.conf", card));
    setenv("ALSA_CONFIG_PATH", makeVCardConfigPath({dir + "/card.conf"}).c_str(), 1);

    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(0, snd_pcm_open(&pcm, "qfv", SND_PCM_STREAM_PLAYBACK, 0));
    ASSERT_EQ(0, snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 24000, 0, 200000));
    std::vector<int16_t> frames(2048 * 2, 7);
    EXPECT_EQ(2048, snd_pcm_writei(pcm, frames.data(), 2048));
    EXPECT_EQ(kAccepted - 2048, snd_pcm_writei(pcm, frames.data(), 2048));
    EXPECT_EQ(-ENODEV, snd_pcm_writei(pcm, frames.data(), 2048));
    EXPECT_EQ(SND_PCM_STATE_DISCONNECTED, snd_pcm_state(pcm));
    EXPECT_EQ(-ENODEV, snd_pcm_prepare(pcm));
    EXPECT_GT(0, snd_pcm_pause(pcm, 1));
    EXPECT_EQ(SND_PCM_STATE_DISCONNECTED, snd_pcm_state(pcm));
    snd_pcm_close(pcm);
    snd_config_update_free_global();
    // The daemons of the later tests get their own card through the rig.
    unsetenv("ALSA_CONFIG_PATH");

    EXPECT_EQ(kAccepted * 4, fileSize(dir + "/pcm.raw"));
    EXPECT_NE(std::string::npos, readFile(dir + "/events.log").find(" vanish ")) << readFile(dir + "/events.log");
    EXPECT_TRUE(removeTree(dir));
}

class CardFault : public FaultTest {
protected:
    void startWithCard(quillo_vcard_setup card)
    {
        writeWaveDir();
        writeCard(card);
        startEyesAndSound();
    }
    bool readyStays(float value, int ms)
    {
        return !waitFor([&] { return ready() != value; }, ms);
    }
    // A request taken, the card lost under it, and found again.
    void expectLostThenBack(size_t lostBefore, const char* what)
    {
        EXPECT_TRUE(waitFor([&] { return countOf(err(), "Sound device qfc lost (Input/output error)") > lostBefore; },
                            ACT_MS))
            << what << "\n" << err();
        EXPECT_TRUE(waitFor([&] { return ready() == -1.0f; }, ACT_MS)) << what << ": sound_ready " << ready();
        EXPECT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS))
            << what << ": sound_ready " << ready() << "\n" << out() << err();
    }
};

// EIO from a write is what a wedged card answers: the card counts as lost,
// is closed and opened again, and the next sound plays on the fresh open
// (this card takes kAccepted frames per open).
TEST_F(CardFault, WritesFailingWithEioLoseTheCardAndSoundComesBack)
{
    quillo_vcard_setup card;
    card.fail_after = kAccepted;
    startWithCard(card);

    // A scream runs into the failure: the accepted part, then the error.
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_MED)}));
    expectLostThenBack(0, "scream");
    EXPECT_NE(std::string::npos, out().find("error from writei: Input/output error\n")) << out();
    EXPECT_EQ(kAccepted, cardFrames());

    // A speech file the same way, through the streaming path.
    ASSERT_EQ(0, set({"sound_id=" + hexId(SPEECH_LONG)}));
    expectLostThenBack(1, "speech");
    EXPECT_NE(std::string::npos, out().find("error from write: Input/output error\n")) << out();
    EXPECT_EQ(2 * kAccepted, cardFrames());

    // Gurgling repeats on every open until the card fails again; the pass
    // is not held up.
    ASSERT_EQ(0, set({"sound_id=2"}));
    expectTickHolds(1, "card failing the writes of a repeating sound");
    EXPECT_LE(3u, countOf(err(), "Sound device qfc lost (Input/output error)")) << err();
    // sound_ready never sits at 0 for it: -1 while the card is away, 1
    // while it is up.
    ASSERT_EQ(0, set({"sound_id=-1"}));
    EXPECT_TRUE(readyStays(-1.0f, 300) || readyStays(1.0f, 300) || ready() != 0.0f) << "sound_ready " << ready();
    EXPECT_EQ(0, cardFrames() % kAccepted);
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

// A card that goes away while the daemon runs and comes back later, as a
// USB card unplugged and plugged in again: the card's unplug file. While it
// is away sound_ready reads -1 and requests are not taken (nor played once
// the card is back); the daemon logs the loss once, keeps driving the
// eyes, and finds the card again by itself once it is back.
struct AwayCase {
    const char* name;
    int32_t id;  // what plays when the card goes; -1: idle
};

class CardAway : public CardFault, public ::testing::WithParamInterface<AwayCase> {
protected:
    std::string unplugFile() const { return dir + "/unplugged"; }
    void unplug() { ASSERT_TRUE(writeFile(unplugFile(), "")); }
    void plugIn() { ASSERT_EQ(0, unlink(unplugFile().c_str())); }
    // The eyes are driven whatever the card does.
    void expectEyesDriven(const char* lid)
    {
        size_t from = quilloRigEyeSize(&rig, 0);
        ASSERT_EQ(0, set({std::string("eye0.lid=") + lid}));
        EXPECT_TRUE(waitQuilloRigEye(&rig, 0, std::string("A") + lid + "R", from, ACT_MS));
    }
    // A scream asked for while the card is away: not taken, said so,
    // nothing played, sound_ready still -1.
    void expectNotTaken(int32_t id)
    {
        long frames = cardFrames();
        size_t from = out().size();
        ASSERT_EQ(0, set({"sound_id=" + hexId(id)}));
        std::string said = "Sound ID " + hexId(id).substr(2) + " not played: no sound device";
        EXPECT_TRUE(waitQuilloRigStdout(&rig, said, from, ACT_MS)) << out();
        EXPECT_TRUE(readyStays(-1.0f, 300)) << "sound_ready " << ready();
        EXPECT_EQ(frames, cardFrames());
    }
};

TEST_P(CardAway, AwayAndBackWhileTheProcessServes)
{
    const AwayCase& c = GetParam();
    quillo_vcard_setup card;
    card.unplug_file = unplugFile();
    startWithCard(card);

    if (c.id != -1) {
        ASSERT_EQ(0, set({"sound_id=" + hexId(c.id)}));
        ASSERT_TRUE(waitFor([&] { return cardFrames() > 500; }, ACT_MS)) << out();
    }
    unplug();
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Sound device qfc lost (", 0, ACT_MS)) << err();
    EXPECT_TRUE(waitFor([&] { return ready() == -1.0f; }, ACT_MS)) << "sound_ready held at " << ready();
    expectTickHolds(1, c.name);
    if (c.id != GURGLING) expectNotTaken(c.id == SCREAM_HIGH ? SCREAM_MED : SCREAM_HIGH);
    expectEyesDriven("4");
    // Retried every second in the time away, without a line per attempt.
    usleep(2500 * 1000);
    EXPECT_EQ(1u, countOf(err(), "Sound device qfc lost (")) << err();
    EXPECT_EQ(0u, countOf(err(), "ALSA lib")) << err();
    EXPECT_EQ(0u, countOf(out() + err(), "Error initializing")) << out() << err();

    long frames = cardFrames();
    plugIn();
    int64_t back = nowUs();
    size_t at = 0;
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Sound device qfc is back", 0, ACT_MS, &at)) << out();
    int64_t reopened = nowUs();
    size_t asked = 0;
    if (c.id != GURGLING) {
        ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << "sound_ready " << ready();
        asked = out().size();
        ASSERT_EQ(0, set({"sound_id=" + hexId(SPEECH_LONG)}));
    }
    // The repeating sound starts again by itself; otherwise the sound asked
    // for once the card is back plays.
    ASSERT_TRUE(waitFor([&] { return cardFrames() > frames; }, ACT_MS)) << out();
    int64_t playing = nowUs();
    printf("[card away] %s: device back %.0f ms, sound playing %.0f ms after the card returned\n", c.name,
           (reopened - back) / 1e3, (playing - back) / 1e3);
    if (c.id != GURGLING) {
        EXPECT_TRUE(waitTakenThenReady(asked, ACT_MS));
        EXPECT_EQ((long)kLongSpeechSamples, cardFrames() - frames);
    }
    EXPECT_EQ(1u, countOf(out(), "Sound device qfc is back")) << out();
    expectEyesDriven("5");
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

const AwayCase kAwayCases[] = {
    {"scream", SCREAM_HIGH},
    {"speech", SPEECH_LONG},
    {"gurgling", GURGLING},
    {"idle", -1},
};

INSTANTIATE_TEST_SUITE_P(Sounds, CardAway, ::testing::ValuesIn(kAwayCases),
                         [](const ::testing::TestParamInfo<AwayCase>& p) { return std::string(p.param.name); });

// A card that vanishes after its frames and stays away (the unplug file is
// made then): the process serves on without sound; sound_ready reads -1
// and later requests are not taken.
TEST_F(CardFault, CardGoneForGoodLeavesTheProcessServing)
{
    quillo_vcard_setup card;
    card.vanish_after = kAccepted;
    card.unplug_file = dir + "/unplugged";
    startWithCard(card);
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_MED)}));
    EXPECT_TRUE(waitFor([&] { return ready() == -1.0f; }, ACT_MS)) << "sound_ready held at " << ready() << "\n"
                                                                    << out();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SPEECH_LONG)}));
    EXPECT_TRUE(waitQuilloRigStdout(&rig, "Sound ID 20000003 not played: no sound device", 0, ACT_MS)) << out();
    EXPECT_TRUE(readyStays(-1.0f, 1500)) << "sound_ready " << ready();
    EXPECT_NE(std::string::npos, out().find("No such device")) << out();
    EXPECT_EQ(kAccepted, cardFrames());
    EXPECT_EQ(1u, countOf(err(), "Sound device qfc lost (")) << err();
    expectTickHolds(1, "card gone for good");
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

// A card that appears only after the daemon has started (a driver that
// probes late): the eyes are driven meanwhile, sound_ready reads -1 and
// requests are not taken, and sound comes up by itself.
TEST_F(CardFault, LateCardAtStartUpBringsSoundUp)
{
    quillo_vcard_setup card;
    card.unplug_file = dir + "/unplugged";
    ASSERT_TRUE(writeFile(card.unplug_file, ""));
    writeWaveDir();
    writeCard(card);
    std::vector<std::string> args = {"-eye"};
    for (const std::string& a : soundArgs()) args.push_back(a);
    ASSERT_EQ(0, startServe({"active=1", "sound_id=-1", "sound_on=1", "sound_volume=50", "eye0.param_r=8",
                             "eye1.param_r=8"}))
        << why;
    ASSERT_EQ(0, startAttached(args, 8000)) << why;
    EXPECT_TRUE(waitQuilloRigStderr(&rig, "is not ready: no sound until it is", 0, ACT_MS)) << err();
    EXPECT_TRUE(waitFor([&] { return ready() == -1.0f; }, ACT_MS)) << "sound_ready " << ready();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_MED)}));
    EXPECT_TRUE(waitQuilloRigStdout(&rig, "Sound ID 10000002 not played: no sound device", 0, ACT_MS)) << out();
    size_t from = quilloRigEyeSize(&rig, 0);
    ASSERT_EQ(0, set({"eye0.lid=6"}));
    EXPECT_TRUE(waitQuilloRigEye(&rig, 0, "A6R", from, ACT_MS));
    usleep(2000 * 1000);
    EXPECT_EQ(0, cardFrames());

    ASSERT_EQ(0, unlink(card.unplug_file.c_str()));
    int64_t arrived = nowUs();
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Sound device qfc is up", 0, ACT_MS)) << out() << err();
    int64_t up = nowUs();
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << "sound_ready " << ready();
    size_t asked = out().size();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SPEECH_LONG)}));
    ASSERT_TRUE(waitFor([&] { return cardFrames() > 0; }, ACT_MS)) << out();
    int64_t playing = nowUs();
    EXPECT_TRUE(waitTakenThenReady(asked, ACT_MS));
    EXPECT_EQ((long)kLongSpeechSamples, cardFrames());
    printf("[late card] device up %.0f ms, sound playing %.0f ms after the card arrived\n", (up - arrived) / 1e3,
           (playing - arrived) / 1e3);
    // One record for the wait and one for sound up; the first attempt's
    // own errors once, none per retry.
    EXPECT_EQ(1u, countOf(err(), "is not ready: no sound until it is")) << err();
    EXPECT_EQ(1u, countOf(out(), "Sound device qfc is up")) << out();
    EXPECT_EQ(1u, countOf(err(), "Error initializing (1) preparing the sound mixer")) << err();
    EXPECT_TRUE(isQuilloRigRunning(&rig));
}

// ---- a playback thread that does not come back ----------------------------

// The card's frame file as a FIFO with the test at its other end: it reads
// and counts the frames, stops reading (the card's writes then block once
// the pipe is full, as a wedged stream's do), or closes its end (the
// card's open then blocks until it opens it again).
class FifoReader {
public:
    explicit FifoReader(const std::string& path) : path_(path) {}
    ~FifoReader()
    {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        closeEnd();
    }
    bool make() { return mkfifo(path_.c_str(), 0644) == 0 && openEnd(); }
    void start() { thread_ = std::thread([this] { run(); }); }
    void hold() { held_ = true; }
    void release() { held_ = false; }
    void closeEnd()
    {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool openEnd()
    {
        std::lock_guard<std::mutex> g(lock_);
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return fd_ >= 0;
    }
    long frames() const { return bytes_ / 4; }

private:
    void run()
    {
        char buf[16384];
        while (!quit_) {
            ssize_t n = -1;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (!held_ && fd_ >= 0) n = read(fd_, buf, sizeof buf);
            }
            if (n > 0)
                bytes_ += n;
            else
                usleep(5000);
        }
    }
    std::string path_;
    std::mutex lock_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> held_{false};
    std::atomic<long> bytes_{0};
};

// A datagram socket where the service manager's would be: every message
// with the time it came.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bound_ = fd_ >= 0 && bind(fd_, (struct sockaddr*)&a, sizeof a) == 0;
        if (bound_) thread_ = std::thread([this] { run(); });
    }
    ~ManagerSocket()
    {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // Watchdog messages since `from` (µs, nowUs()).
    int feedsSince(long long from)
    {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const auto& m : got_)
            if (m.first >= from && m.second == "WATCHDOG=1") ++n;
        return n;
    }
    // The last status line sent.
    std::string status()
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto m = got_.rbegin(); m != got_.rend(); ++m) {
            size_t at = m->second.find("STATUS=");
            if (at != std::string::npos) return m->second.substr(at + 7);
        }
        return "";
    }

private:
    void run()
    {
        while (!quit_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> g(lock_);
            got_.emplace_back(nowUs(), std::string(buf, (size_t)n));
        }
    }
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::mutex lock_;
    std::vector<std::pair<long long, std::string>> got_;
};

const char* const kStuckWriting = "sound: stuck writing to its device";

class StuckCard : public CardFault {
protected:
    // The card with its frames into a FIFO the test reads, the daemon with
    // a watchdog of one second (fed every half second).
    void startOnFifo(quillo_vcard_setup card = quillo_vcard_setup())
    {
        writeWaveDir();
        writeCard(card);
        fifo_.reset(new FifoReader(dir + "/pcm.raw"));
        ASSERT_TRUE(fifo_->make()) << strerror(errno);
        fifo_->start();
        manager_.reset(new ManagerSocket(manager_path()));
        ASSERT_TRUE(manager_->bound());
        std::vector<std::string> args = {"-eye"};
        for (const std::string& a : soundArgs()) args.push_back(a);
        ASSERT_EQ(0, startServe({"active=1", "sound_id=-1", "sound_on=1", "sound_volume=50", "eye0.param_r=8",
                                 "eye1.param_r=8"}))
            << why;
        ASSERT_EQ(0, startAttached(args, 8000, {"NOTIFY_SOCKET=" + manager_path(), "WATCHDOG_USEC=1000000"})) << why;
        ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << "sound_ready " << ready();
    }
    std::string manager_path() const { return dir + "/notify"; }
    bool statusHas(const char* text, int ms)
    {
        return waitFor([&] { return manager_->status().find(text) != std::string::npos; }, ms);
    }
    void TearDown() override
    {
        // The daemon first: its write may be blocked on the FIFO.
        CardFault::TearDown();
        fifo_.reset();
        manager_.reset();
    }
    // Made once the test's folder exists.
    std::unique_ptr<FifoReader> fifo_;
    std::unique_ptr<ManagerSocket> manager_;
};

// The card stops taking frames in the middle of a speech file: the write
// blocks. Within the deadline the main thread says so (record, status,
// sound_ready -1; a new request is not taken) while it keeps feeding the
// watchdog; once the write returns, the card is closed and opened again and
// sound plays.
TEST_F(StuckCard, WriteThatDoesNotReturnIsSeenAndTheCardRecovered)
{
    startOnFifo();
    fifo_->hold();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SPEECH_LONG)}));
    long long asked = nowUs();
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Sound playback thread stuck writing to its device", 0, 10000)) << err();
    double seenMs = (double)(nowUs() - asked) / 1000.0;
    EXPECT_TRUE(statusHas(kStuckWriting, 2000)) << manager_->status();
    EXPECT_TRUE(waitFor([&] { return ready() == -1.0f; }, 1000)) << "sound_ready " << ready();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_MED)}));
    EXPECT_TRUE(waitQuilloRigStdout(&rig, "Sound ID 10000002 not played", 0, ACT_MS)) << out();
    long long watched = nowUs();
    expectTickHolds(1, "playback thread stuck in a write");
    EXPECT_GE(manager_->feedsSince(watched), 2) << "the watchdog is still fed before the second deadline";

    fifo_->release();
    long long released = nowUs();
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Sound device qfc lost (Connection timed out)", 0, ACT_MS)) << err();
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << "sound_ready " << ready() << "\n" << err();
    double backMs = (double)(nowUs() - released) / 1000.0;
    EXPECT_NE(std::string::npos, out().find("Sound playback thread is back from its stall")) << out();
    EXPECT_TRUE(statusHas("sound: idle", 2000)) << manager_->status();

    long before = fifo_->frames();
    size_t outFrom = out().size();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_HIGH)}));
    EXPECT_TRUE(waitFor([&] { return fifo_->frames() - before >= 7200; }, ACT_MS)) << fifo_->frames() - before;
    EXPECT_TRUE(waitTakenThenReady(outFrom, ACT_MS));
    printf("[stuck write] seen %.0f ms after the request, sound_ready 1 again %.0f ms after the card read again\n",
           seenMs, backMs);
    EXPECT_EQ(1u, countOf(err(), "Sound playback thread stuck")) << err();
}

// The card's control does not answer: the mixer element's switch, read
// from the card with every volume, is a FIFO nobody writes. The volume is
// a device call of the playback thread like a write: the main thread sees
// it stuck (record, status, sound_ready -1), is never held by it (a second
// volume change, eye frames, the watchdog), and once the read returns the
// card is reopened and the newest volume set.
TEST_F(StuckCard, MixerCallThatDoesNotReturnIsSeenAndTheCardRecovered)
{
    quillo_vcard_setup card;
    card.switch_file = dir + "/switch";
    ASSERT_TRUE(writeFile(card.switch_file, "1 1\n"));
    startOnFifo(card);
    const std::string fifo = dir + "/switch.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600)) << strerror(errno);
    ASSERT_EQ(0, rename(fifo.c_str(), card.switch_file.c_str())) << strerror(errno);
    ASSERT_EQ(0, set({"sound_volume=80"}));
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Sound playback thread stuck setting the mixer of qfc", 0, 10000)) << err();
    EXPECT_TRUE(statusHas("sound: stuck setting its mixer", 2000)) << manager_->status();
    EXPECT_TRUE(waitFor([&] { return ready() == -1.0f; }, 1000)) << "sound_ready " << ready();
    // Another volume and a request while it hangs: the pass goes on.
    live()->sound_volume = 30.0f;
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_MED)}));
    EXPECT_TRUE(waitQuilloRigStdout(&rig, "Sound ID 10000002 not played", 0, ACT_MS)) << out();
    long long watched = nowUs();
    expectTickHolds(1, "playback thread stuck in a mixer call");
    EXPECT_GE(manager_->feedsSince(watched), 2) << "the watchdog is still fed before the second deadline";

    // The control answers: a writer at the FIFO (the blocked open returns),
    // and a plain file in its place for every later read.
    int fd = open(card.switch_file.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(writeFile(dir + "/switch.new", "1 1\n"));
    ASSERT_EQ(0, rename((dir + "/switch.new").c_str(), card.switch_file.c_str()));
    ASSERT_EQ(4, write(fd, "1 1\n", 4));
    close(fd);
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Sound device qfc lost (Connection timed out)", 0, ACT_MS)) << err();
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << "sound_ready " << ready() << "\n" << err();
    EXPECT_TRUE(waitFor([&] { return lastMixerValue() == 76; }, ACT_MS)) << "30 % of 0..255: " << lastMixerValue();
    EXPECT_NE(std::string::npos, out().find("Sound playback thread is back from its stall")) << out();
    long before = fifo_->frames();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_HIGH)}));
    EXPECT_TRUE(waitFor([&] { return fifo_->frames() - before >= 7200; }, ACT_MS)) << fifo_->frames() - before;
}

// Breathing while the card stops taking frames: the main thread asks for
// the stream's state on every pass while breathing plays; the pass must
// not wait for the stuck write.
TEST_F(StuckCard, BreathingIntoACardThatStopsKeepsThePass)
{
    startOnFifo();
    ASSERT_EQ(0, set({"sound_id=2"}));
    ASSERT_TRUE(statusHas("sound: playing", 3000)) << "breathing is playing: " << manager_->status();
    fifo_->hold();
    usleep(1500 * 1000);
    expectTickHolds(1, "breathing into a stuck card");
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Sound playback thread stuck writing to its device", 0, 10000)) << err();
    EXPECT_TRUE(statusHas(kStuckWriting, 2000)) << manager_->status();
    fifo_->release();
    EXPECT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << "sound_ready " << ready();
}

// The write never returns: past the second deadline the watchdog is no
// longer fed, so that the service manager restarts the daemon; the eyes
// are driven until then.
TEST_F(StuckCard, WriteThatNeverReturnsStopsFeedingTheWatchdog)
{
    startOnFifo();
    fifo_->hold();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SPEECH_LONG)}));
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "the service watchdog is no longer fed", 0, 25000)) << err();
    long long given_up = nowUs();
    expectTickHolds(1, "playback thread given up");
    usleep(1500 * 1000);
    EXPECT_EQ(0, manager_->feedsSince(given_up + 200000)) << "fed after the thread was given up";
    EXPECT_TRUE(statusHas(kStuckWriting, 100)) << manager_->status();
    EXPECT_EQ(-1.0f, ready());
    fifo_->release();
}

// After a replug the card's open blocks (nobody at the FIFO's other end):
// the main thread sees the open that does not return; once it does, the
// card is up and sound plays.
TEST_F(StuckCard, OpenThatBlocksAfterAReplugIsSeen)
{
    quillo_vcard_setup card;
    card.unplug_file = dir + "/unplugged";
    startOnFifo(card);
    ASSERT_TRUE(writeFile(card.unplug_file, ""));
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Sound device qfc lost (", 0, ACT_MS)) << err();
    fifo_->closeEnd();
    ASSERT_EQ(0, unlink(card.unplug_file.c_str()));
    ASSERT_TRUE(waitQuilloRigStderr(&rig, "Sound playback thread stuck opening its device", 0, 10000)) << err();
    EXPECT_TRUE(statusHas("sound: stuck opening its device", 2000)) << manager_->status();
    EXPECT_EQ(-1.0f, ready());
    expectTickHolds(1, "playback thread stuck in an open");

    ASSERT_TRUE(fifo_->openEnd());
    ASSERT_TRUE(waitQuilloRigStdout(&rig, "Sound device qfc is back", 0, ACT_MS)) << out();
    ASSERT_TRUE(waitFor([&] { return ready() == 1.0f; }, ACT_MS)) << "sound_ready " << ready();
    long before = fifo_->frames();
    ASSERT_EQ(0, set({"sound_id=" + hexId(SCREAM_HIGH)}));
    EXPECT_TRUE(waitFor([&] { return fifo_->frames() - before >= 7200; }, ACT_MS)) << fifo_->frames() - before;
    EXPECT_TRUE(statusHas("sound: idle", ACT_MS)) << manager_->status();
}

}  // namespace
