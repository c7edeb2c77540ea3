// Virtual sound card, playback side: an ALSA I/O plugin (type quillo_vcard)
// that behaves like a sound card's DMA buffer but plays into a file.
//
// Every frame the application transfers is appended at once to the file named
// by `file` (raw interleaved S16_LE stereo, no header), so a test reads
// exactly what the card received. Playback itself is simulated on the
// monotonic clock: frames leave the buffer at the configured rate from the
// moment the stream starts, a timerfd ticks at every period boundary (the
// "period interrupt" that wakes a blocked snd_pcm_writei), and a watcher
// thread puts the stream into XRUN at the moment the buffer runs dry, since
// snd_pcm_state only reports what the plugin stored.
//
// Configuration keys (all optional):
//   file "path"     raw frames written, appended ("" = discard)
//   log "path"      text event log, one line per event ("" = none):
//                   "<realtime sec.usec> <event> <frames in file> [detail]"
//                   events: open, hw_params, prepare, start, write, stop,
//                   pause, resume, xrun, fail, close
//   rate N          the one sample rate accepted (default 24000)
//   periods N       most periods per buffer (default 4, at least 2)
//   fail_after N    accept N frames in all, then fail writes with -EIO
//                   (default -1: never)
//   vanish_after N  accept N frames in all, then the card is gone, as when
//                   unplugged: the stream is DISCONNECTED and every later
//                   call fails with -ENODEV (default -1: never); event vanish.
//                   With unplug_file set, the file is made at that moment,
//                   so the card stays away until it is removed.
//   unplug_file "path"  while this file exists the card is unplugged: opens
//                   fail with -ENODEV, and an open stream goes DISCONNECTED
//                   within about 20 ms (or at its next call) and stays so,
//                   as the handle of a removed USB card does. Removing the
//                   file plugs the card in again for later opens.
//   prepare_fails_after N  once N frames were accepted in all, every
//                   snd_pcm_prepare fails with -EIO (default -1: never), as
//                   a card whose driver has wedged; event fail
//   suspend_after N accept N frames in all, then the stream is SUSPENDED, as
//                   after a system suspend (default -1: never; once per
//                   open); event suspend. The card cannot resume by itself:
//                   snd_pcm_resume leaves it SUSPENDED, snd_pcm_prepare
//                   brings it back.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vcard_options.h"

namespace {

const unsigned kChannels = 2;
const unsigned kFrameBytes = 4;
const unsigned kPeriodFramesMin = 64;
const unsigned kPeriodFramesMax = 16384;
const unsigned kPeriodsMin = 2;
const int64_t kNsPerSec = 1000000000;
// While the application is between the start callback and its own state
// change to RUNNING, a dry buffer cannot be flagged yet; retry this soon.
const int64_t kStartRetryNs = 1000000;
// How often an open stream looks for the unplug file.
const int64_t kUnplugCheckNs = 20000000;

struct vcard_pcm {
    snd_pcm_ioplug_t io;
    unsigned rate;
    unsigned periods_max;
    long long fail_after;
    long long vanish_after;
    long long suspend_after;
    long long prepare_fails_after;
    char *unplug_file;
    int out_fd;
    int log_fd;
    int timer_fd;

    pthread_mutex_t lock;
    pthread_cond_t wake;
    pthread_t watcher;
    bool watcher_started;
    bool quit;

    // Stream bookkeeping, all under lock. Frame counts run from the last
    // prepare; `anchor_*` tie the played position to the clock while running.
    bool running;
    bool paused;
    bool xrun_flagged;
    bool gone;
    bool suspended_once;
    uint64_t written;
    uint64_t consumed;
    uint64_t anchor_frames;
    int64_t anchor_ns;
    uint64_t file_frames;
    snd_pcm_uframes_t avail_min;
    snd_pcm_uframes_t boundary;
};

int64_t monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * kNsPerSec + ts.tv_nsec;
}

// Frames played in `ns` nanoseconds, rounded down.
uint64_t framesIn(const vcard_pcm *vc, int64_t ns)
{
    if (ns <= 0)
        return 0;
    int64_t secs = ns / kNsPerSec;
    int64_t rest = ns % kNsPerSec;
    return (uint64_t)secs * vc->rate + (uint64_t)(rest * vc->rate / kNsPerSec);
}

// Nanoseconds needed to play `frames` frames, rounded up so that a timer
// set for that moment never fires before the frames are gone.
int64_t nsFor(const vcard_pcm *vc, uint64_t frames)
{
    uint64_t secs = frames / vc->rate;
    uint64_t rest = frames % vc->rate;
    return (int64_t)secs * kNsPerSec + (int64_t)((rest * kNsPerSec + vc->rate - 1) / vc->rate);
}

void logEvent(vcard_pcm *vc, const char *event, const char *fmt, ...)
{
    if (vc->log_fd < 0)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char line[256];
    int n = snprintf(line, sizeof line, "%lld.%06ld %s %llu", (long long)ts.tv_sec, ts.tv_nsec / 1000,
                     event, (unsigned long long)vc->file_frames);
    if (fmt && n > 0 && (size_t)n < sizeof line) {
        line[n++] = ' ';
        va_list ap;
        va_start(ap, fmt);
        int m = vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
        va_end(ap);
        n = m < 0 ? n - 1 : n + m;
    }
    if (n < 0)
        return;
    if ((size_t)n >= sizeof line - 1)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    ssize_t ignored = write(vc->log_fd, line, (size_t)n);
    (void)ignored;
}

// Brings `consumed` up to the clock. Returns true when the buffer is dry,
// that is every frame written so far has been played.
bool advanceLocked(vcard_pcm *vc, int64_t now)
{
    if (!vc->running)
        return false;
    if (vc->paused)
        return vc->consumed >= vc->written;
    uint64_t due = vc->anchor_frames + framesIn(vc, now - vc->anchor_ns);
    vc->consumed = due < vc->written ? due : vc->written;
    return due >= vc->written;
}

void setTicksLocked(vcard_pcm *vc, int64_t first_ns)
{
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    if (first_ns > 0) {
        int64_t interval = nsFor(vc, vc->io.period_size);
        its.it_value.tv_sec = (time_t)(first_ns / kNsPerSec);
        its.it_value.tv_nsec = (long)(first_ns % kNsPerSec);
        its.it_interval.tv_sec = (time_t)(interval / kNsPerSec);
        its.it_interval.tv_nsec = (long)(interval % kNsPerSec);
    }
    timerfd_settime(vc->timer_fd, first_ns > 0 ? TFD_TIMER_ABSTIME : 0, &its, nullptr);
}

// Ticks fall where the played position crosses a period boundary of the
// ring, as a card's period interrupts do.
void armTicksLocked(vcard_pcm *vc)
{
    uint64_t period = vc->io.period_size;
    uint64_t to_boundary = period - vc->consumed % period;
    setTicksLocked(vc, vc->anchor_ns + nsFor(vc, to_boundary));
}

// A writer blocked in poll on another thread must learn that the stream
// stopped: one immediate expiry wakes it, and the state answers it.
void wakePollersLocked(vcard_pcm *vc)
{
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_value.tv_nsec = 1;
    timerfd_settime(vc->timer_fd, 0, &its, nullptr);
}

void clearTicks(vcard_pcm *vc)
{
    uint64_t expirations;
    ssize_t ignored = read(vc->timer_fd, &expirations, sizeof expirations);
    (void)ignored;
}

bool isUnplugged(const char *path)
{
    return path && *path && access(path, F_OK) == 0;
}

// Makes the unplug file, so that the card stays away for later opens too.
void unplugCard(const char *path)
{
    if (!path || !*path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

// The card leaves: libasound reports DISCONNECTED from now on, and a writer
// blocked in poll wakes to find it so.
void vanishLocked(vcard_pcm *vc)
{
    vc->gone = true;
    vc->running = false;
    snd_pcm_ioplug_set_state(&vc->io, SND_PCM_STATE_DISCONNECTED);
    logEvent(vc, "vanish", nullptr);
    wakePollersLocked(vc);
    pthread_cond_signal(&vc->wake);
}

// True when the card is gone, also when its unplug file has just appeared.
bool goneLocked(vcard_pcm *vc)
{
    if (!vc->gone && isUnplugged(vc->unplug_file))
        vanishLocked(vc);
    return vc->gone;
}

// The stream stops as after a system suspend; only a prepare brings it back.
void suspendLocked(vcard_pcm *vc)
{
    vc->suspended_once = true;
    vc->running = false;
    snd_pcm_ioplug_set_state(&vc->io, SND_PCM_STATE_SUSPENDED);
    logEvent(vc, "suspend", nullptr);
    wakePollersLocked(vc);
    pthread_cond_signal(&vc->wake);
}

void flagXrunLocked(vcard_pcm *vc)
{
    vc->xrun_flagged = true;
    snd_pcm_ioplug_set_state(&vc->io, SND_PCM_STATE_XRUN);
    logEvent(vc, "xrun", nullptr);
}

// Flags XRUN when the buffer is dry while the application sees the stream
// running. Returns true when the stream is (now) in XRUN.
bool checkXrunLocked(vcard_pcm *vc, int64_t now)
{
    if (vc->gone)
        return false;
    if (vc->xrun_flagged)
        return true;
    if (!advanceLocked(vc, now) || vc->io.state != SND_PCM_STATE_RUNNING)
        return false;
    flagXrunLocked(vc);
    return true;
}

// Waits for a signal, or until the monotonic time `until` when it is not 0.
void waitLocked(vcard_pcm *vc, int64_t until)
{
    if (until == 0) {
        pthread_cond_wait(&vc->wake, &vc->lock);
        return;
    }
    struct timespec ts;
    ts.tv_sec = (time_t)(until / kNsPerSec);
    ts.tv_nsec = (long)(until % kNsPerSec);
    pthread_cond_timedwait(&vc->wake, &vc->lock, &ts);
}

void *watchBuffer(void *arg)
{
    vcard_pcm *vc = static_cast<vcard_pcm *>(arg);
    pthread_mutex_lock(&vc->lock);
    const bool watchUnplug = vc->unplug_file && *vc->unplug_file;
    while (!vc->quit) {
        int64_t now = monotonicNs();
        if (watchUnplug && goneLocked(vc)) {
            pthread_cond_wait(&vc->wake, &vc->lock);
            continue;
        }
        if (!vc->running || vc->paused || vc->xrun_flagged || vc->gone) {
            waitLocked(vc, watchUnplug ? now + kUnplugCheckNs : 0);
            continue;
        }
        int64_t until = 0;
        if (!advanceLocked(vc, now)) {
            until = vc->anchor_ns + nsFor(vc, vc->written - vc->anchor_frames);
        } else if (vc->io.state == SND_PCM_STATE_RUNNING) {
            flagXrunLocked(vc);
            continue;
        } else if (vc->io.state == SND_PCM_STATE_PREPARED) {
            until = now + kStartRetryNs;
        }
        // until 0: draining; libasound stops the stream itself once it sees
        // the buffer empty, so wait for that stop.
        if (watchUnplug && (until == 0 || until > now + kUnplugCheckNs))
            until = now + kUnplugCheckNs;
        waitLocked(vc, until);
    }
    pthread_mutex_unlock(&vc->lock);
    return nullptr;
}

vcard_pcm *fromIo(snd_pcm_ioplug_t *io)
{
    return static_cast<vcard_pcm *>(io->private_data);
}

int pcmStart(snd_pcm_ioplug_t *io)
{
    vcard_pcm *vc = fromIo(io);
    pthread_mutex_lock(&vc->lock);
    if (goneLocked(vc)) {
        pthread_mutex_unlock(&vc->lock);
        return -ENODEV;
    }
    vc->running = true;
    vc->paused = false;
    vc->xrun_flagged = false;
    vc->anchor_ns = monotonicNs();
    vc->anchor_frames = vc->consumed;
    armTicksLocked(vc);
    logEvent(vc, "start", "%llu", (unsigned long long)(vc->written - vc->consumed));
    pthread_cond_signal(&vc->wake);
    pthread_mutex_unlock(&vc->lock);
    return 0;
}

int pcmStop(snd_pcm_ioplug_t *io)
{
    vcard_pcm *vc = fromIo(io);
    pthread_mutex_lock(&vc->lock);
    advanceLocked(vc, monotonicNs());
    logEvent(vc, "stop", "%llu", (unsigned long long)(vc->written - vc->consumed));
    vc->running = false;
    vc->paused = false;
    wakePollersLocked(vc);
    pthread_cond_signal(&vc->wake);
    pthread_mutex_unlock(&vc->lock);
    return 0;
}

snd_pcm_sframes_t pcmPointer(snd_pcm_ioplug_t *io)
{
    vcard_pcm *vc = fromIo(io);
    pthread_mutex_lock(&vc->lock);
    snd_pcm_sframes_t pos = -EPIPE;
    if (!checkXrunLocked(vc, monotonicNs()))
        pos = (snd_pcm_sframes_t)(vc->consumed % vc->boundary);
    pthread_mutex_unlock(&vc->lock);
    return pos;
}

// Gathers `frames` frames from the channel areas into `out` as interleaved
// 16-bit samples.
void gatherFrames(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                  snd_pcm_uframes_t frames, int16_t *out)
{
    for (snd_pcm_uframes_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < kChannels; ++c) {
            const snd_pcm_channel_area_t &a = areas[c];
            const char *p = static_cast<const char *>(a.addr) + (a.first + (offset + f) * a.step) / 8;
            memcpy(&out[f * kChannels + c], p, sizeof(int16_t));
        }
    }
}

int appendAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int appendFrames(vcard_pcm *vc, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                 snd_pcm_uframes_t frames)
{
    if (vc->out_fd < 0)
        return 0;
    int16_t chunk[1024 * kChannels];
    const snd_pcm_uframes_t chunk_frames = 1024;
    while (frames > 0) {
        snd_pcm_uframes_t n = frames < chunk_frames ? frames : chunk_frames;
        gatherFrames(areas, offset, n, chunk);
        if (appendAll(vc->out_fd, chunk, n * kFrameBytes) < 0)
            return -1;
        offset += n;
        frames -= n;
    }
    return 0;
}

// Takes the first `size` frames before a state change; the count taken.
snd_pcm_uframes_t acceptLocked(vcard_pcm *vc, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                               snd_pcm_uframes_t size)
{
    if (size == 0 || appendFrames(vc, areas, offset, size) < 0)
        return 0;
    logEvent(vc, "write", "%lu", (unsigned long)size);
    vc->written += size;
    vc->file_frames += size;
    return size;
}

snd_pcm_sframes_t transferLocked(vcard_pcm *vc, const snd_pcm_channel_area_t *areas,
                                 snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    if (goneLocked(vc))
        return -ENODEV;
    if (checkXrunLocked(vc, monotonicNs()))
        return -EPIPE;
    if (vc->suspend_after >= 0 && !vc->suspended_once &&
        (long long)(vc->file_frames + size) >= vc->suspend_after) {
        size = (snd_pcm_uframes_t)(vc->suspend_after - (long long)vc->file_frames);
        size = acceptLocked(vc, areas, offset, size);
        suspendLocked(vc);
        return size > 0 ? (snd_pcm_sframes_t)size : -ESTRPIPE;
    }
    if (vc->vanish_after >= 0 && (long long)(vc->file_frames + size) >= vc->vanish_after) {
        size = (snd_pcm_uframes_t)(vc->vanish_after - (long long)vc->file_frames);
        size = acceptLocked(vc, areas, offset, size);
        unplugCard(vc->unplug_file);
        vanishLocked(vc);
        return size > 0 ? (snd_pcm_sframes_t)size : -ENODEV;
    }
    if (vc->fail_after >= 0 && (long long)(vc->file_frames + size) > vc->fail_after)
        size = (snd_pcm_uframes_t)(vc->fail_after - (long long)vc->file_frames);
    if (size == 0 || appendFrames(vc, areas, offset, size) < 0) {
        logEvent(vc, "fail", nullptr);
        return -EIO;
    }
    logEvent(vc, "write", "%lu", (unsigned long)size);
    vc->written += size;
    vc->file_frames += size;
    return (snd_pcm_sframes_t)size;
}

snd_pcm_sframes_t pcmTransfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    vcard_pcm *vc = fromIo(io);
    pthread_mutex_lock(&vc->lock);
    snd_pcm_sframes_t result = transferLocked(vc, areas, offset, size);
    pthread_mutex_unlock(&vc->lock);
    return result;
}

int pcmPrepare(snd_pcm_ioplug_t *io)
{
    vcard_pcm *vc = fromIo(io);
    pthread_mutex_lock(&vc->lock);
    if (goneLocked(vc)) {
        pthread_mutex_unlock(&vc->lock);
        return -ENODEV;
    }
    if (vc->prepare_fails_after >= 0 && (long long)vc->file_frames >= vc->prepare_fails_after) {
        logEvent(vc, "fail", "prepare");
        pthread_mutex_unlock(&vc->lock);
        return -EIO;
    }
    vc->running = false;
    vc->paused = false;
    vc->xrun_flagged = false;
    vc->written = 0;
    vc->consumed = 0;
    vc->anchor_frames = 0;
    setTicksLocked(vc, 0);
    clearTicks(vc);
    logEvent(vc, "prepare", nullptr);
    pthread_cond_signal(&vc->wake);
    pthread_mutex_unlock(&vc->lock);
    return 0;
}

int pcmPause(snd_pcm_ioplug_t *io, int enable)
{
    vcard_pcm *vc = fromIo(io);
    pthread_mutex_lock(&vc->lock);
    int64_t now = monotonicNs();
    int result = 0;
    if (goneLocked(vc)) {
        result = -ENODEV;
    } else if (enable && checkXrunLocked(vc, now)) {
        result = -EPIPE;
    } else if (enable) {
        vc->paused = true;
        setTicksLocked(vc, 0);
        logEvent(vc, "pause", "%llu", (unsigned long long)(vc->written - vc->consumed));
    } else {
        vc->paused = false;
        vc->anchor_ns = now;
        vc->anchor_frames = vc->consumed;
        armTicksLocked(vc);
        logEvent(vc, "resume", "%llu", (unsigned long long)(vc->written - vc->consumed));
    }
    pthread_cond_signal(&vc->wake);
    pthread_mutex_unlock(&vc->lock);
    return result;
}

int pcmHwParams(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *)
{
    vcard_pcm *vc = fromIo(io);
    pthread_mutex_lock(&vc->lock);
    vc->avail_min = io->period_size;
    vc->boundary = io->buffer_size;
    logEvent(vc, "hw_params", "%u %lu %lu", io->rate, (unsigned long)io->period_size,
             (unsigned long)io->buffer_size);
    pthread_mutex_unlock(&vc->lock);
    return 0;
}

int pcmSwParams(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    vcard_pcm *vc = fromIo(io);
    snd_pcm_uframes_t avail_min = 0;
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_sw_params_get_avail_min(params, &avail_min);
    snd_pcm_sw_params_get_boundary(params, &boundary);
    pthread_mutex_lock(&vc->lock);
    vc->avail_min = avail_min > 0 ? avail_min : 1;
    if (boundary > 0)
        vc->boundary = boundary;
    pthread_mutex_unlock(&vc->lock);
    return 0;
}

// The timerfd reports POLLIN at each tick; the application wants POLLOUT
// once a write would not block, POLLERR once the stream is broken.
int pcmPollRevents(snd_pcm_ioplug_t *io, struct pollfd *, unsigned int, unsigned short *revents)
{
    vcard_pcm *vc = fromIo(io);
    clearTicks(vc);
    pthread_mutex_lock(&vc->lock);
    unsigned short ev = 0;
    if (vc->gone) {
        ev = POLLERR;
    } else if (checkXrunLocked(vc, monotonicNs())) {
        ev = POLLOUT | POLLERR;
    } else {
        snd_pcm_state_t st = io->state;
        uint64_t queued = vc->written - vc->consumed;
        uint64_t avail = queued < io->buffer_size ? io->buffer_size - queued : 0;
        if (st != SND_PCM_STATE_RUNNING && st != SND_PCM_STATE_PREPARED && st != SND_PCM_STATE_DRAINING &&
            st != SND_PCM_STATE_PAUSED)
            ev = POLLERR;
        else if (avail >= vc->avail_min)
            ev = POLLOUT;
    }
    pthread_mutex_unlock(&vc->lock);
    *revents = ev;
    return 0;
}

void releasePcm(vcard_pcm *vc)
{
    if (vc->watcher_started) {
        pthread_mutex_lock(&vc->lock);
        vc->quit = true;
        pthread_cond_signal(&vc->wake);
        pthread_mutex_unlock(&vc->lock);
        pthread_join(vc->watcher, nullptr);
    }
    logEvent(vc, "close", nullptr);
    if (vc->timer_fd >= 0)
        close(vc->timer_fd);
    if (vc->out_fd >= 0)
        close(vc->out_fd);
    if (vc->log_fd >= 0)
        close(vc->log_fd);
    pthread_cond_destroy(&vc->wake);
    pthread_mutex_destroy(&vc->lock);
    free(vc->unplug_file);
    free(vc);
}

int pcmClose(snd_pcm_ioplug_t *io)
{
    releasePcm(fromIo(io));
    return 0;
}

const snd_pcm_ioplug_callback_t *pcmCallbacks()
{
    static snd_pcm_ioplug_callback_t cb;
    cb.start = pcmStart;
    cb.stop = pcmStop;
    cb.pointer = pcmPointer;
    cb.transfer = pcmTransfer;
    cb.close = pcmClose;
    cb.hw_params = pcmHwParams;
    cb.sw_params = pcmSwParams;
    cb.prepare = pcmPrepare;
    cb.pause = pcmPause;
    cb.poll_revents = pcmPollRevents;
    return &cb;
}

struct pcm_options {
    const char *file;
    const char *log;
    long rate;
    long periods;
    long fail_after;
    long vanish_after;
    long suspend_after;
    long prepare_fails_after;
    const char *unplug_file;
};

int parseOption(snd_config_t *n, const char *id, pcm_options *opt)
{
    if (!strcmp(id, "file"))
        return vcard::readString(n, id, &opt->file);
    if (!strcmp(id, "log"))
        return vcard::readString(n, id, &opt->log);
    if (!strcmp(id, "rate"))
        return vcard::readInteger(n, id, &opt->rate);
    if (!strcmp(id, "periods"))
        return vcard::readInteger(n, id, &opt->periods);
    if (!strcmp(id, "fail_after"))
        return vcard::readInteger(n, id, &opt->fail_after);
    if (!strcmp(id, "vanish_after"))
        return vcard::readInteger(n, id, &opt->vanish_after);
    if (!strcmp(id, "suspend_after"))
        return vcard::readInteger(n, id, &opt->suspend_after);
    if (!strcmp(id, "prepare_fails_after"))
        return vcard::readInteger(n, id, &opt->prepare_fails_after);
    if (!strcmp(id, "unplug_file"))
        return vcard::readString(n, id, &opt->unplug_file);
    return vcard::unknownField(id);
}

int parseOptions(snd_config_t *conf, pcm_options *opt)
{
    int err = vcard::readFields(conf, opt, parseOption);
    if (err < 0)
        return err;
    if (opt->rate < 1000 || opt->rate > 192000 || opt->periods < (long)kPeriodsMin || opt->periods > 64) {
        SNDERR("quillo_vcard: rate or periods out of range");
        return -EINVAL;
    }
    return 0;
}

int openAppend(const char *path)
{
    if (!path || !*path)
        return -1;
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

vcard_pcm *newPcm(const pcm_options &opt)
{
    vcard_pcm *vc = static_cast<vcard_pcm *>(calloc(1, sizeof(vcard_pcm)));
    if (!vc)
        return nullptr;
    vc->rate = (unsigned)opt.rate;
    vc->periods_max = (unsigned)opt.periods;
    vc->fail_after = opt.fail_after;
    vc->vanish_after = opt.vanish_after;
    vc->suspend_after = opt.suspend_after;
    vc->prepare_fails_after = opt.prepare_fails_after;
    vc->out_fd = openAppend(opt.file);
    vc->log_fd = openAppend(opt.log);
    vc->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    vc->boundary = 1;
    vc->avail_min = 1;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&vc->wake, &ca);
    pthread_condattr_destroy(&ca);
    pthread_mutex_init(&vc->lock, nullptr);
    if (opt.unplug_file && *opt.unplug_file)
        vc->unplug_file = strdup(opt.unplug_file);
    bool files_ok = (vc->out_fd >= 0 || !opt.file || !*opt.file) && (vc->log_fd >= 0 || !opt.log || !*opt.log) &&
                    (vc->unplug_file || !opt.unplug_file || !*opt.unplug_file);
    if (files_ok && vc->timer_fd >= 0)
        return vc;
    SNDERR("quillo_vcard: cannot open the output files or the timer");
    releasePcm(vc);
    return nullptr;
}

int setConstraints(vcard_pcm *vc)
{
    snd_pcm_ioplug_t *io = &vc->io;
    static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned format[] = {SND_PCM_FORMAT_S16_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, kChannels, kChannels);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, vc->rate, vc->rate);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, kPeriodFramesMin * kFrameBytes,
                                              kPeriodFramesMax * kFrameBytes);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, kPeriodsMin, vc->periods_max);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                              kPeriodsMin * kPeriodFramesMin * kFrameBytes,
                                              vc->periods_max * kPeriodFramesMax * kFrameBytes);
    return err;
}

int openPcm(snd_pcm_t **pcmp, const char *name, snd_config_t *conf, snd_pcm_stream_t stream, int mode)
{
    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("quillo_vcard: playback only");
        return -EINVAL;
    }
    pcm_options opt = {nullptr, nullptr, 24000, 4, -1, -1, -1, -1, nullptr};
    int err = parseOptions(conf, &opt);
    if (err < 0)
        return err;
    // An unplugged card is not there to open, as with a removed USB card.
    if (isUnplugged(opt.unplug_file))
        return -ENODEV;
    vcard_pcm *vc = newPcm(opt);
    if (!vc)
        return -EIO;
    vc->io.version = SND_PCM_IOPLUG_VERSION;
    vc->io.name = "Quillo virtual sound card";
    vc->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    vc->io.poll_fd = vc->timer_fd;
    vc->io.poll_events = POLLIN;
    vc->io.mmap_rw = 0;
    vc->io.callback = pcmCallbacks();
    vc->io.private_data = vc;
    err = snd_pcm_ioplug_create(&vc->io, name, stream, mode);
    if (err < 0) {
        releasePcm(vc);
        return err;
    }
    // From here on the ioplug owns vc: closing the PCM releases it.
    err = setConstraints(vc);
    if (err >= 0)
        err = pthread_create(&vc->watcher, nullptr, watchBuffer, vc) == 0 ? 0 : -EAGAIN;
    if (err < 0) {
        snd_pcm_ioplug_delete(&vc->io);
        return err;
    }
    vc->watcher_started = true;
    logEvent(vc, "open", "%s", name);
    *pcmp = vc->io.pcm;
    return 0;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(quillo_vcard)
{
    (void)root;
    return openPcm(pcmp, name, conf, stream, mode);
}

SND_PCM_PLUGIN_SYMBOL(quillo_vcard)

} // extern "C"
