// Figures for the sound output of the real daemon on the virtual card:
//   latency N    new sound_id written -> first frame of it at the card,
//                over N requests: median, 99th percentile, maximum
//   cost S       daemon CPU time per second of audio streamed from a file,
//                against aplay playing the same audio on the same card
//   underruns S  underruns during S seconds of speech while both cores are
//                kept busy
// With no argument all three run with their defaults (60, 20, 300).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ctype.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness/QuilloRig.h"
#include "tests/sound_output/SoundTestUtil.h"
#include "tools/vcard/VCardConf.h"

namespace {

using sndtest::makeSamples;
using sndtest::nowUs;
using sndtest::waitFor;

// State of one measurement. prepare fills it, the bench reads it, and finish tears it down,
// removing the folder with the logs, so a bench takes what it needs from the logs first.
struct Setup {
    std::string dir;
    std::string conf;
    quillo_rig rig;
    quillo_ctl_serve serve;
    quillo_xctrl_block* block = nullptr;
};

// Takes the list by value because "set" goes in front: {"active=1"} reaches quilloctl as set
// active=1.
int setFields(std::vector<std::string> f)
{
    f.insert(f.begin(), "set");
    return runQuilloCtl(f);
}

// The daemon, another process, changes this value. The volatile access makes every poll in a wait
// loop load it again instead of reusing an earlier read.
float readyOf(const Setup& s) { return ((volatile quillo_xctrl_block*)s.block)->sound_ready; }

// The daemon acts on a change of sound_id, so the benches alternate between two IDs; the same ID
// written twice running would not count as a second request.
void writeId(Setup& s, int32_t id) { ((volatile quillo_xctrl_block*)s.block)->sound_id = id; }

// Short built-in sounds (0.1 s), two speech IDs with one file each of
// `speechSeconds` seconds.
bool prepare(Setup& s, double speechSeconds)
{
    char tmpl[] = "/tmp/quillo_sndbench_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    s.dir = tmpl;
    const char* builtIns[] = {"inhaling.wav", "gurgling.wav", "exhaling.wav",
                              "screamLow.wav", "screamMed.wav", "screamHigh.wav"};
    for (int i = 0; i < 6; ++i)
        if (!sndtest::writeWav(s.dir + "/" + builtIns[i], makeSamples(2400, i + 1))) return false;
    // Samples at 24000 Hz: 0.2 s gives 4800, just as the 2400 of each built-in sound make 0.1 s.
    size_t n = (size_t)(speechSeconds * 24000);
    if (!sndtest::writeWav(s.dir + "/s1.wav", makeSamples(n, 11))) return false;
    if (!sndtest::writeWav(s.dir + "/s2.wav", makeSamples(n, 12))) return false;
    FILE* f = fopen((s.dir + "/quillowavecfg.xml").c_str(), "w");
    if (!f) return false;
    // The daemon files id n under 0x20000000 | n, so these two are requested as 0x20000001 and
    // 0x20000002.
    fputs("<c><speech><id>1</id><script>s1.wav</script></speech>"
          "<speech><id>2</id><script>s2.wav</script></speech></c>\n", f);
    fclose(f);
    quillo_vcard_setup card;
    card.name = "qvc";
    card.pcm_file = "";
    card.event_log = s.dir + "/events.log";
    card.mixer_log = s.dir + "/mixer.log";
    s.conf = s.dir + "/card.conf";
    if (writeVCardConf(s.conf, card) != 0) return false;

    // Drops a block left by an earlier run before the serving process starts. The fields are then
    // set before the daemon starts, so it finds a running scenario, sound on and no request
    // pending.
    removeQuilloBlock();
    if (startQuilloCtlServe(&s.serve) != 0) return false;
    if (setFields({"active=1", "sound_on=1", "sound_volume=50", "sound_id=-1"}) != 0) return false;
    s.block = mapQuilloBlock();
    if (!s.block) return false;
    quillo_rig_options o;
    o.args = {"-snd", "-sndDqvc", "-mixDHeadphone", "-wavP" + s.dir};
    o.env = {"ALSA_CONFIG_PATH=" + makeVCardConfigPath({s.conf})};
    if (startQuilloRig(&s.rig, o) != 0) {
        fprintf(stderr, "rig: %s\n", s.rig.error.c_str());
        return false;
    }
    // A new block holds sound_ready 0 and a missing card gives -1, so only 1 shows that the daemon
    // has the card open and takes requests. Gives up after 10 s.
    return waitFor([&] { return readyOf(s) == 1.0f; }, 10000);
}

void finish(Setup& s)
{
    // The daemon stops first, while the block it reads is still served; the mapping and the
    // object's name go after both processes.
    stopQuilloRig(&s.rig);
    stopQuilloCtlServe(&s.serve);
    if (s.block) unmapQuilloBlock(s.block);
    removeQuilloBlock();
    std::string cmd = "rm -rf '" + s.dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", s.dir.c_str());
}

// Wall-clock time (µs) of the first "write" event at or after `from` in
// the card's event log, or 0.
long long firstWriteAfter(const std::string& log, size_t from)
{
    std::string t = sndtest::readFile(log);
    size_t at = t.find(" write ", from);
    if (at == std::string::npos) return 0;
    // The match lies in the middle of a line and the time stands at its start, so step back to the
    // previous newline, or to the start of the log.
    size_t line = t.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    long sec = 0, usec = 0;
    // The fraction is read as a whole number of microseconds, which needs all six digits:
    // 12.000345 gives 12 and 345, so 12000345.
    if (sscanf(t.c_str() + line, "%ld.%ld", &sec, &usec) != 2) return 0;
    return (long long)sec * 1000000 + usec;
}

// Nearest rank on a sorted copy. With 60 values, 0.5 gives index 30 and 0.99 gives 58.91, cut to
// 58, the second largest. v must not be empty, as size() - 1 would wrap; benchLatency checks that
// first.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

int benchLatency(int requests)
{
    Setup s;
    if (!prepare(s, 0.2)) return 1;
    std::string log = s.dir + "/events.log";
    std::vector<double> ms;
    for (int i = 0; i < requests; ++i) {
        usleep(350000);  // the previous sound (0.1 s) has played out
        // Taken before the ID is written; taken later, it could already lie past the write being
        // looked for.
        size_t from = (size_t)sndtest::fileSize(log);
        long long t0 = nowUs();
        // Inhaling and exhaling in turn, so each request is a change of ID.
        writeId(s, i % 2 ? 3 : 1);
        long long t1 = 0;
        // The end time comes from the log line and not from the moment the poll sees it, so the
        // polling interval does not add to the latency.
        waitFor([&] { return (t1 = firstWriteAfter(log, from)) != 0; }, 3000);
        if (t1 == 0) {
            fprintf(stderr, "request %d: no frame reached the card\n", i);
            continue;
        }
        ms.push_back((double)(t1 - t0) / 1000.0);
    }
    finish(s);
    if (ms.empty()) return 1;
    printf("sound-start latency over %zu requests (ms): median %.1f  p99 %.1f  max %.1f\n", ms.size(),
           percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
    return 0;
}

// CPU time of all the process's threads, from the scheduler's nanosecond
// accounting (the tick-based times are too coarse for a daemon this idle).
double cpuSecondsOf(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    double total = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string stat = sndtest::readFile(dir + "/" + e->d_name + "/schedstat");
        total += (double)strtoull(stat.c_str(), nullptr, 10) / 1e9;
    }
    closedir(d);
    return total;
}

double aplayCpu(const Setup& s, const std::string& wav)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::string env = "ALSA_CONFIG_PATH=" + makeVCardConfigPath({s.conf});
        // putenv keeps the pointer itself, so env has to live until the exec. Being set in the
        // child, it leaves the bench's own environment alone.
        putenv(&env[0]);
        execlp("aplay", "aplay", "-q", "-D", "plugqvc", wav.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    // wait4 reports the usage of this one child. A failed fork, a signal or a non-zero exit, 127
    // when aplay cannot be started among them, gives -1.
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

int benchCost(double seconds)
{
    Setup s;
    if (!prepare(s, seconds)) return 1;
    pid_t daemon = s.rig.pid;
    // Baseline: the daemon's CPU time over the same number of seconds with nothing requested.
    double idle0 = cpuSecondsOf(daemon);
    usleep((useconds_t)(seconds * 1e6));
    double idle = cpuSecondsOf(daemon) - idle0;

    double c0 = cpuSecondsOf(daemon);
    long long t0 = nowUs();
    writeId(s, 0x20000001);
    // sound_ready is still 1 until the daemon takes the request. Without waiting for 0 first, the
    // next wait would end at once and measure nothing.
    waitFor([&] { return readyOf(s) == 0.0f; }, 3000);
    waitFor([&] { return readyOf(s) == 1.0f; }, (int)(seconds * 1000) + 10000);
    double wall = (double)(nowUs() - t0) / 1e6;
    double play = cpuSecondsOf(daemon) - c0;
    // Runs after the daemon has finished its sound and before finish deletes s1.wav.
    double aplay = aplayCpu(s, s.dir + "/s1.wav");
    finish(s);
    double perSecond = play / seconds;
    double idlePerSecond = idle / seconds;
    printf("playback cost, %.0f s of audio streamed from a file (%.1f s wall):\n", seconds, wall);
    printf("  daemon  %.3f s CPU = %.2f ms per audio second (idle loop alone: %.2f ms per second)\n", play,
           perSecond * 1000, idlePerSecond * 1000);
    if (aplay < 0) {
        printf("  aplay   could not be run\n");
        return 0;
    }
    printf("  aplay   %.3f s CPU = %.2f ms per audio second\n", aplay, aplay / seconds * 1000);
    // The idle share is scaled by wall time, not audio length: 0.30 s of CPU with 0.002 s idle per
    // second over 20.5 s leaves 0.259 s to compare.
    printf("  ratio daemon/aplay %.2f (without the daemon's idle loop %.2f)\n", aplay > 0 ? play / aplay : 0.0,
           aplay > 0 ? (play - idlePerSecond * wall) / aplay : 0.0);
    return 0;
}

// Busy processes, one per core, until killed.
std::vector<pid_t> spin(int n)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pid_t p = fork();
        if (p == 0) {
            volatile unsigned long x = 0;
            // SIGALRM ends a spinner after an hour should the bench die before killing it.
            alarm(3600);
            for (;;) x = x + 1;
        }
        // A failed fork must stay out of the list: kill with -1 would signal every process it may
        // reach.
        if (p > 0) pids.push_back(p);
    }
    return pids;
}

int benchUnderruns(double seconds)
{
    Setup s;
    const double speech = 10.0;
    if (!prepare(s, speech)) return 1;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // Started after prepare, so the load does not slow the daemon's start. Falls back to 2 when
    // the core count is unknown.
    std::vector<pid_t> spinners = spin(cores > 0 ? (int)cores : 2);
    long long end = nowUs() + (long long)(seconds * 1e6);
    int sounds = 0;
    double busy = 0;
    // The time is checked only between sounds, so the last one may run past the end.
    while (nowUs() < end) {
        writeId(s, sounds % 2 ? 0x20000002 : 0x20000001);
        // A request not taken within 3 s ends the loop early; the figures then cover the sounds so
        // far.
        if (!waitFor([&] { return readyOf(s) == 0.0f; }, 3000)) break;
        long long t0 = nowUs();
        ++sounds;
        waitFor([&] { return readyOf(s) == 1.0f; }, (int)(speech * 1000) + 10000);
        busy += (double)(nowUs() - t0) / 1e6;
    }
    for (pid_t p : spinners) kill(p, SIGKILL);
    for (pid_t p : spinners) waitpid(p, nullptr, 0);
    // Both texts are fetched before finish, which stops the rig and deletes the log.
    std::string out = quilloRigStdout(&s.rig);
    std::string events = sndtest::readFile(s.dir + "/events.log");
    finish(s);
    size_t underruns = 0, xruns = 0;
    for (size_t at = out.find("underrun occurred"); at != std::string::npos; at = out.find("underrun occurred", at + 1))
        ++underruns;
    for (size_t at = events.find(" xrun"); at != std::string::npos; at = events.find(" xrun", at + 1)) ++xruns;
    size_t played = 0;
    for (size_t at = out.find("Play Sound "); at != std::string::npos; at = out.find("Play Sound ", at + 1)) ++played;
    printf("underruns under load (%ld busy processes): %d requests, %zu played, %.0f s busy playing\n",
           (long)spinners.size(), sounds, played, busy);
    printf("  during sounds: %zu   card xrun events: %zu (one expected after each sound: %d)\n", underruns, xruns,
           sounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "sound_output_bench needs root (the harness's private namespace)\n");
        return 2;
    }
    int rc = 0;
    bool any = false;
    for (int i = 1; i < argc; ++i) {
        std::string mode = argv[i];
        // The next argument is a value only if it starts with a digit: "latency 100 cost" runs 100
        // requests and then cost, while "latency cost" keeps the default 60.
        const char* value = i + 1 < argc && isdigit((unsigned char)argv[i + 1][0]) ? argv[++i] : nullptr;
        any = true;
        if (mode == "latency")
            rc |= benchLatency(value ? atoi(value) : 60);
        else if (mode == "cost")
            rc |= benchCost(value ? atof(value) : 20);
        else if (mode == "underruns")
            rc |= benchUnderruns(value ? atof(value) : 300);
        else {
            fprintf(stderr, "usage: %s [latency [N]] [cost [seconds]] [underruns [seconds]]\n", argv[0]);
            return 2;
        }
    }
    // The single | runs all three even when one fails; || would stop at the first non-zero result.
    if (!any) rc = benchLatency(60) | benchCost(20) | benchUnderruns(300);
    return rc;
}
