/*
 * DriverBench.cpp - how quickly an eye change reaches its unit, and what
 * the daemon costs while nothing changes.
 *
 * The daemon runs on the harness's virtual hardware with `quilloctl serve`
 * keeping the block's heartbeat fresh. Latency: an eye input is written
 * straight into the mapped block, and the time until the frame's last
 * byte is read from the unit's pty is measured; changes are spaced by a
 * random gap so they fall at every phase of the daemon's 100 ms tick.
 * Idle cost: the daemon's CPU time over a quiet period, attached to the
 * running block.
 *
 * usage: driver_bench [changes (default 250)] [idle seconds (default 30)]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/harness/QuilloRig.h"

namespace {

struct ProcessTimes {
    double cpu_seconds; /* user + system, all threads */
    double run_ns;      /* main thread's time on a CPU (schedstat) */
};

bool readTimes(pid_t pid, ProcessTimes* t)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (f == NULL)
        return false;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    /* Fields after the command name, which may hold blanks. */
    const char* rest = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (rest == NULL || sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return false;
    t->cpu_seconds = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    f = fopen(path, "r");
    unsigned long long ns = 0;
    if (f != NULL) {
        if (fscanf(f, "%llu", &ns) != 1)
            ns = 0;
        fclose(f);
    }
    t->run_ns = (double)ns;
    return true;
}

double percentile(const std::vector<double>& sorted, double p)
{
    size_t i = (size_t)(p * (double)(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

int measureLatency(quillo_rig* rig, quillo_xctrl_block* block, int changes)
{
    std::mt19937 gen(12345);
    std::uniform_int_distribution<int> gapMs(20, 180);
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < changes; ++i) {
        usleep((useconds_t)gapMs(gen) * 1000);
        size_t from = quilloRigEyeSize(rig, 0);
        float lid = (float)(1 + i % 9); /* every change gives a new frame */
        __atomic_store(&block->eye_in[0].lid, &lid, __ATOMIC_RELEASE);
        int64_t written = quilloRigNow();
        size_t end = 0;
        if (!waitQuilloRigEye(rig, 0, ";", from, 2000, &end)) {
            ++lost;
            continue;
        }
        ms.push_back((double)(quilloRigEyeTime(rig, 0, end) - written) / 1000.0);
    }
    if (ms.empty()) {
        fprintf(stderr, "driver_bench: no frame arrived\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    printf("eye latency over %zu changes (%d lost), block write to last frame byte read:\n", ms.size(), lost);
    printf("  min %.2f ms   median %.2f ms   p99 %.2f ms   max %.2f ms\n", ms.front(), percentile(ms, 0.5),
           percentile(ms, 0.99), ms.back());
    return lost == 0 ? 0 : 1;
}

int measureIdle(quillo_rig* rig, int seconds)
{
    ProcessTimes before, after;
    if (!readTimes(rig->pid, &before))
        return 1;
    int64_t start = quilloRigNow();
    size_t eyeBefore = quilloRigEyeSize(rig, 0) + quilloRigEyeSize(rig, 1);
    sleep((unsigned)seconds);
    if (!readTimes(rig->pid, &after))
        return 1;
    double wall = (double)(quilloRigNow() - start) / 1e6;
    size_t eyeBytes = quilloRigEyeSize(rig, 0) + quilloRigEyeSize(rig, 1) - eyeBefore;
    printf("idle cost over %.1f s attached to a running block without changes:\n", wall);
    printf("  CPU %.3f s = %.3f %% of one core (user+system ticks); main thread on CPU %.1f ms = %.4f %%\n",
           after.cpu_seconds - before.cpu_seconds, 100.0 * (after.cpu_seconds - before.cpu_seconds) / wall,
           (after.run_ns - before.run_ns) / 1e6, 100.0 * (after.run_ns - before.run_ns) / 1e9 / wall);
    printf("  eye bytes sent meanwhile: %zu\n", eyeBytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int changes = argc > 1 ? atoi(argv[1]) : 250;
    int idleSeconds = argc > 2 ? atoi(argv[2]) : 30;
    if (changes < 1 || idleSeconds < 0) {
        fprintf(stderr, "usage: driver_bench [changes] [idle seconds]\n");
        return 2;
    }
    removeQuilloBlock();
    quillo_ctl_serve serve;
    if (startQuilloCtlServe(&serve) != 0 ||
        runQuilloCtl({"set", "active=1", "eye0.param_b=2", "eye0.param_c=1", "eye0.param_d=1", "eye0.param_r=8",
                      "eye1.param_b=2", "eye1.param_c=1", "eye1.param_d=1", "eye1.param_r=8"}) != 0) {
        fprintf(stderr, "driver_bench: cannot start quilloctl serve\n");
        return 1;
    }
    quillo_rig rig;
    quillo_rig_options options;
    options.args = {"-eye"};
    if (startQuilloRig(&rig, options) != 0) {
        fprintf(stderr, "driver_bench: %s\n", rig.error.c_str());
        removeQuilloBlock();
        return 1;
    }
    quillo_xctrl_block* block = mapQuilloBlock();
    int result = 1;
    if (block != NULL && waitQuilloRigStdout(&rig, "Attaching share memory structure", 0, 5000)) {
        usleep(300000);
        result = measureLatency(&rig, block, changes);
        result |= measureIdle(&rig, idleSeconds);
    } else {
        fprintf(stderr, "driver_bench: the daemon did not attach\n");
    }
    unmapQuilloBlock(block);
    stopQuilloRig(&rig);
    stopQuilloCtlServe(&serve);
    removeQuilloBlock();
    return result;
}
