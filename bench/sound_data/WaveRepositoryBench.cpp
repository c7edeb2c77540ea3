/*
 * sound_data_bench - start-up cost of the wave repository.
 *
 * Builds, in a temporary directory, the six built-in sounds of 2 s each and
 * a speech configuration listing 512 files under 200 numbers and 300
 * scenario states, then prints:
 *  - wall time of processQuilloSoundWaveRepository (first and repeated runs);
 *  - peak resident memory of the process;
 *  - load throughput of WAV data into the wave buffer next to a plain
 *    read() of the same files.
 * Usage: sound_data_bench [repetitions]
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/sound_data/BenchWaves.h"
#include "eyesound/sound/QuilloSoundBuffer.h"
#include "eyesound/sound/QuilloWaveRepository.h"

namespace {

const int kDeviceRate = benchwaves::kRate;
// 2 s x 2 bytes x 24000 samples per second = 96000 bytes, without the header.
const int kBuiltinSampleBytes = 2 * 2 * kDeviceRate; /* 2 s of 16-bit mono */
// 24000 bytes are 12000 samples, half a second at 24000 per second.
const int kSpeechSampleBytes = 2 * kDeviceRate / 2;  /* 0.5 s */
const int kNumberedSpeeches = 200;
const int kStates = 300;
// Counts the speech files only: 200 numbered ones and 312 listed under states. The six built-in
// sounds come on top.
const int kFiles = 512;

double now() {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

using benchwaves::statusKiB;

/* The i-th of the scenario states: every combination of the state words,
 * amputation and pneumothorax. */
std::string state(int i) {
    static const char* trauma[] = {"Amputation", "Pneumothorax"};
    static const char* consc[] = {"Normal", "Dizzy", "Sleepy"};
    static const char* resp[] = {"Normal", "Elevated", "Distress"};
    static const char* treat[] = {"None", "InProcess", "Done"};
    static const char* medic[] = {"false", "true"};
    static const char* where[] = {"LeftArm", "RightArm", "LeftLeg", "RightThigh", "LeftGroin"};
    std::string x = "<SpeakingConditionState>";
    // i is read as a number with mixed digits, of bases 2, 3, 3, 3, 2 and 5, lowest first. That
    // gives 540 distinct states, so the 300 used here never repeat. For example, 100 gives
    // Amputation, Sleepy, Elevated, Done, true and LeftArm.
    x += std::string("<TypeOfTrauma>") + trauma[i % 2] + "</TypeOfTrauma>";
    // Each division must use the length of the list just indexed; another divisor would make some
    // states coincide and leave others out.
    i /= 2;
    x += std::string("<CounsciousnessLevel>") + consc[i % 3] + "</CounsciousnessLevel>";
    i /= 3;
    x += std::string("<RespiratoryRateState>") + resp[i % 3] + "</RespiratoryRateState>";
    i /= 3;
    x += std::string("<TreatementState>") + treat[i % 3] + "</TreatementState>";
    i /= 3;
    x += std::string("<MedicIsNear>") + medic[i % 2] + "</MedicIsNear>";
    i /= 2;
    // For i below 300 the remaining value is at most 2, so only the first three places occur.
    x += std::string("<TraumaLocation>") + where[i % 5] + "</TraumaLocation>";
    return x + "</SpeakingConditionState>";
}

// Writes the sounds and the configuration into dir, which must end in a slash because file names
// are appended to it directly.
void writeRepository(const std::string& dir) {
    static const char* builtins[] = {"inhaling.wav",  "gurgling.wav",  "exhaling.wav",
                                     "screamLow.wav", "screamMed.wav", "screamHigh.wav"};
    for (int i = 0; i < 6; ++i) {
        // The half-periods run from 20 to 70 samples, so each file has its own pitch: 20 gives a
        // 40-sample period, 600 Hz. The header claims the true data size.
        benchwaves::writeWave(dir + builtins[i], kBuiltinSampleBytes, 20 + 10 * i, kBuiltinSampleBytes);
    }
    std::string xml = "<?xml version=\"1.0\"?>\n<plist><dict>\n";
    for (int n = 0; n < kNumberedSpeeches; ++n) {
        std::string file = "number" + std::to_string(n) + ".wav";
        benchwaves::writeWave(dir + file, kSpeechSampleBytes, 30, kSpeechSampleBytes);
        xml += "<speech><id>" + std::to_string(n) + "</id><script>" + file + "</script></speech>\n";
    }
    /* The other files, each under two states, so that every state lists
     * two files or more. */
    for (int k = 0; k < kFiles - kNumberedSpeeches; ++k) {
        std::string file = "state" + std::to_string(k) + ".wav";
        benchwaves::writeWave(dir + file, kSpeechSampleBytes, 40, kSpeechSampleBytes);
        // The first state index covers all 300 values, as k runs to 311. The second does too,
        // since 7 and 300 share no factor, and it never equals the first for the same k. File 0
        // goes under states 0 and 1, file 1 under states 1 and 8, so state 1 has both.
        xml += "<item><key><string>" + file + "</string></key><dict>" + state(k % kStates) +
               state((k * 7 + 1) % kStates) + "</dict></item>\n";
    }
    xml += "</dict></plist>\n";
    // The temporary stream is closed at the end of this statement, so the configuration is written
    // out before anything reads it.
    std::ofstream(dir + "quillowavecfg.xml") << xml;
}

/* Runs fn with standard output sent to /dev/null: the repository prints a
 * line per sound. */
template <typename F>
double timedQuietly(F fn) {
    // Text still buffered from before must go out now, or it would end up in /dev/null.
    fflush(stdout);
    // Keeps the real standard output open under another number so that it can be put back
    // afterwards.
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    double t0 = now();
    fn();
    // Taken before the flush, so writing out what is left in the buffer is not timed.
    double t1 = now();
    // Must precede the restore, otherwise the output of fn still in the buffer would appear on the
    // real standard output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return t1 - t0;
}

// Takes a copy, so sorting leaves the caller's vector alone. An even count yields the upper of the
// two middle values: of 30, the 16th smallest. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reads a file to its end in runs of at most chunk bytes and returns the bytes read, or -1 if it
// cannot be opened. A chunk of 0 would read nothing.
long plainRead(const std::string& path, size_t chunk) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    std::vector<char> buf(chunk);
    long total = 0;
    ssize_t n;
    // Ends on 0 at the end of the file and on -1 for an error; short reads are simply added up.
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        total += n;
    }
    close(fd);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = argc > 1 ? atoi(argv[1]) : 30;
    // At least one repetition is needed, since the median and the minimum below have no value for
    // an empty list. Text that is not a number also lands here, as 0.
    if (reps < 1) {
        reps = 1;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/quillo-sound-bench-XXXXXX";
    if (mkdtemp(pattern) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = std::string(pattern) + "/";
    writeRepository(dir);
    // Read after the files are written, so the memory used in generating them is not charged to
    // the repository.
    long rssBefore = statusKiB("VmRSS");
    long hwmBefore = statusKiB("VmHWM");

    snprintf(quillo_hwsnd_wavefile_path, sizeof quillo_hwsnd_wavefile_path, "%s", dir.c_str());
    int result = 0;
    // Kept apart from the repeated builds, as it is the only one to run in a process that has not
    // built the repository before.
    double first = timedQuietly([&] { result = processQuilloSoundWaveRepository(); });
    // The counts and memory figures describe the first build, so they must be read before the loop
    // below releases it.
    int sounds = quillo_hwsnd_waveindex_array.getSize(&quillo_hwsnd_waveindex_array);
    int files = quillo_hwsnd_waveindex.getInuseSize(&quillo_hwsnd_waveindex);
    long hwmAfter = statusKiB("VmHWM");
    long rssAfter = statusKiB("VmRSS");

    std::vector<double> builds;
    for (int i = 0; i < reps; ++i) {
        // Released outside the timer, so each measurement covers a build alone; the first pass
        // drops the initial one.
        releaseQuilloSoundWaveRepository();
        // Cleared so that no file name carries over from one build to the next.
        memset(quillo_hwsnd_wavecfg_filename, 0, sizeof quillo_hwsnd_wavecfg_filename);
        builds.push_back(timedQuietly([&] { processQuilloSoundWaveRepository(); }));
    }
    releaseQuilloSoundWaveRepository();

    /* Load throughput: the six built-in sounds into a fresh buffer, against
     * reading the same files with read(). */
    std::vector<std::string> paths;
    for (int i = 0; i < QUILLO_BUILTIN_SOUND_COUNT; ++i) {
        paths.push_back(dir + quillo_hwsnd_builtin_sounds[i].name);
    }
    // Counts sample data only; six files make 0.576 MB. The 44-byte headers are left out.
    double mb = (double)paths.size() * kBuiltinSampleBytes / 1e6;
    std::vector<double> loads, reads1k, reads64k;
    for (int i = 0; i < reps; ++i) {
        vsortedvector buffer;
        memset(&buffer, 0, sizeof buffer);
        initQuilloSoundWaveBuffer(&buffer);
        // Only the loading is timed; setting up and destroying the buffer stay outside.
        loads.push_back(timedQuietly([&] {
            for (size_t k = 0; k < paths.size(); ++k) {
                // Each file gets a key of its own, counted from 1.
                addQuilloSoundWaveToBuffer(&buffer, (int)k + 1, paths[k].c_str());
            }
        }));
        destroyQuilloSoundWaveBuffer(&buffer);
        // The plain reads follow the load in every pass, so the files have just been read. A file
        // of 96044 bytes takes 94 runs of 1024 bytes, but only two of 64 KiB.
        double t0 = now();
        for (const std::string& p : paths) plainRead(p, 1024);
        reads1k.push_back(now() - t0);
        t0 = now();
        for (const std::string& p : paths) plainRead(p, 65536);
        reads64k.push_back(now() - t0);
    }

    printf("wave repository start-up (%s)\n", dir.c_str());
    printf("  built-in sounds: 6 x 2.0 s (%d sample bytes each); configuration: %d numbers, %d states, %d files\n",
           kBuiltinSampleBytes, kNumberedSpeeches, kStates, kFiles);
    printf("  result %d: %d sound IDs indexed, %d files in the wave index\n", result, sounds, files);
    printf("  wall time, first build:        %8.2f ms\n", first * 1e3);
    printf("  wall time, median of %3d:      %8.2f ms (min %.2f ms)\n", reps, median(builds) * 1e3,
           *std::min_element(builds.begin(), builds.end()) * 1e3);
    printf("  resident memory: %ld KiB before, %ld KiB after the first build (+%ld KiB)\n", rssBefore, rssAfter,
           rssAfter - rssBefore);
    printf("  peak resident memory (VmHWM): %ld KiB before, %ld KiB after (+%ld KiB)\n", hwmBefore, hwmAfter,
           hwmAfter - hwmBefore);
    printf("load throughput of WAV sample data (6 files, %.2f MB, page cache warm, median of %d)\n", mb, reps);
    // Megabytes divided by the median in seconds: 0.576 MB in 1 ms would print as 576 MB/s.
    printf("  into the wave buffer:          %8.1f MB/s (%.3f ms)\n", mb / median(loads), median(loads) * 1e3);
    printf("  plain read(), 1024-byte runs:  %8.1f MB/s (%.3f ms)\n", mb / median(reads1k), median(reads1k) * 1e3);
    printf("  plain read(), 64 KiB runs:     %8.1f MB/s (%.3f ms)\n", mb / median(reads64k),
           median(reads64k) * 1e3);

    std::error_code ec;
    // With an error code passed in, a failed removal does not throw, and it leaves the exit status
    // to the first build's result.
    std::filesystem::remove_all(dir, ec);
    return result == 0 ? 0 : 1;
}
