/*
 * sound_data_memory_bench - memory the wave repository takes for inputs far
 * larger than a real installation's.
 *
 * Each case builds the repository in a forked child of its own, so every
 * peak is the case's alone, and prints the child's resident memory after
 * the build (VmRSS) and its peak (VmHWM):
 *  - a speech configuration of 10 MB: 181 300 `speech` elements, each under
 *    an ID of its own, naming 2000 files (the first 512 fit the wave index);
 *  - a built-in sound whose header claims 128 MB of data, and one claiming
 *    2 GB (0x7FFFFFFF), each file holding 2 s.
 * Usage: sound_data_memory_bench [megabytes of configuration, default 10]
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/sound_data/BenchWaves.h"
#include "eyesound/sound/QuilloSoundBuffer.h"
#include "eyesound/sound/QuilloWaveRepository.h"

namespace {

using benchwaves::kRate;
using benchwaves::writeWave;
const int kTwoSeconds = 2 * 2 * kRate; /* sample bytes of 2 s, 16-bit mono */

using benchwaves::statusKiB;

void writeBuiltins(const std::string& dir, uint32_t screamClaim) {
    for (int i = 0; i < QUILLO_BUILTIN_SOUND_COUNT; ++i) {
        bool scream = quillo_hwsnd_builtin_sounds[i].sound_id == 0x10000003;
        writeWave(dir + quillo_hwsnd_builtin_sounds[i].name, kTwoSeconds, 40,
                  scream && screamClaim != 0 ? screamClaim : (uint32_t)kTwoSeconds);
    }
}

void writeConfiguration(const std::string& dir, size_t bytes) {
    std::string c = "<?xml version=\"1.0\"?>\n<speechconfig>\n";
    for (long k = 100; c.size() < bytes; ++k) {
        c += "<speech><id>" + std::to_string(k) + "</id><script>f" + std::to_string(k % 2000) +
             ".wav</script></speech>\n";
    }
    c += "</speechconfig>\n";
    std::ofstream(dir + QUILLO_WAVE_CONFIG_NAME) << c;
}

struct Figures {
    int result;
    int soundIds;
    int files;
    long rssBefore;
    long rss;
    long hwm;
    double seconds;
};

/* Builds the repository from dir in a child and brings its figures back. */
bool buildInChild(const std::string& dir, Figures* out) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
        Figures f;
        memset(&f, 0, sizeof f);
        snprintf(quillo_hwsnd_wavefile_path, sizeof quillo_hwsnd_wavefile_path, "%s", dir.c_str());
        f.rssBefore = statusKiB("VmRSS");
        struct timeval t0, t1;
        gettimeofday(&t0, NULL);
        f.result = processQuilloSoundWaveRepository();
        gettimeofday(&t1, NULL);
        f.seconds = (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_usec - t0.tv_usec) / 1e6;
        if (quillo_hwsnd_waveindex_array.getSize != NULL) {
            f.soundIds = quillo_hwsnd_waveindex_array.getSize(&quillo_hwsnd_waveindex_array);
        }
        if (quillo_hwsnd_waveindex.getInuseSize != NULL) {
            f.files = quillo_hwsnd_waveindex.getInuseSize(&quillo_hwsnd_waveindex);
        }
        f.rss = statusKiB("VmRSS");
        f.hwm = statusKiB("VmHWM");
        ssize_t w = write(fds[1], &f, sizeof f);
        _exit(w == (ssize_t)sizeof f ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = read(fds[0], out, sizeof *out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == (ssize_t)sizeof *out;
}

void report(const char* what, const std::string& dir) {
    Figures f;
    if (!buildInChild(dir, &f)) {
        printf("  %-34s failed to run\n", what);
        return;
    }
    printf("  %-34s result %2d, %6d sound IDs, %3d files, %6.2f s; resident %7ld KiB (+%ld), peak %7ld KiB\n", what,
           f.result, f.soundIds, f.files, f.seconds, f.rss, f.rss - f.rssBefore, f.hwm);
}

std::string freshDir() {
    char pattern[] = "/tmp/quillo-sound-memory-XXXXXX";
    if (mkdtemp(pattern) == NULL) {
        perror("mkdtemp");
        exit(1);
    }
    return std::string(pattern) + "/";
}

}  // namespace

int main(int argc, char** argv) {
    long megabytes = argc > 1 ? atol(argv[1]) : 10;
    if (megabytes < 1) {
        megabytes = 1;
    }
    printf("wave repository memory (each case in a child of its own)\n");

    std::string plain = freshDir();
    writeBuiltins(plain, 0);
    writeConfiguration(plain, 1000);
    report("built-in sounds, small configuration", plain);

    std::string large = freshDir();
    writeBuiltins(large, 0);
    writeConfiguration(large, (size_t)megabytes << 20);
    std::string label = std::to_string(megabytes) + " MB configuration";
    report(label.c_str(), large);

    std::string claim128 = freshDir();
    writeBuiltins(claim128, 128u << 20);
    writeConfiguration(claim128, 1000);
    report("scream header claiming 128 MB", claim128);

    std::string claim2g = freshDir();
    writeBuiltins(claim2g, 0x7FFFFFFFu);
    writeConfiguration(claim2g, 1000);
    report("scream header claiming 2 GB", claim2g);

    std::error_code ec;
    for (const std::string& d : {plain, large, claim128, claim2g}) {
        std::filesystem::remove_all(d, ec);
    }
    return 0;
}
