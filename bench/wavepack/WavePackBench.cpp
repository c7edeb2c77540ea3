/*
 * wavepack_bench - quillo-wavepack against sox doing the same conversion.
 *
 * Makes, with sox, a minute of a 1 kHz tone at -6 dBFS in the forms
 * recordings come in, converts each to mono 16-bit at 24000 Hz with
 *   quillo-wavepack import SRC --to DIR
 *   sox SRC -r 24000 -c 1 -b 16 OUT.wav     (its high-quality rate effect and
 *                                            its automatic dither)
 * and prints, side by side, the wall time and the CPU time (user + system)
 * per minute of audio (best of the runs, whole process included: for
 * quillo-wavepack that is its fsync of the file and the folder, and its check
 * of the directory), the peak resident memory of the converting process,
 * and the tone's THD+N in the result (a least-squares fit of the 1 kHz sine
 * over the middle 50 s; everything left over is distortion and noise).
 * Then the same for a long input (30 minutes of FLAC), once, plain and with
 * --trim --normalize (which read the source twice), to show that memory
 * does not follow the length.
 * Usage: wavepack_bench [runs]   (default 3)
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const double kSeconds = 60.0;
const int kRate = 24000;

double now() {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

bool run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

/* What one run of a command cost. */
struct Cost {
    double wall = 0.0;
    double cpu = 0.0;
    double peakMb = 0.0;
};

/* Runs cmd through the shell and measures it alone (its own rusage, not the
 * sum over all children). */
Cost measure(const std::string& cmd) {
    Cost c;
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", (cmd + " >/dev/null 2>&1").c_str(), (char*)NULL);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) {
        return c;
    }
    c.wall = now() - t0;
    c.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    c.peakMb = ru.ru_maxrss / 1024.0;
    return c;
}

/* The samples of a mono 16-bit WAV: the chunks are walked to "data". */
std::vector<int16_t> readWave(const std::string& path) {
    std::vector<int16_t> s;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == NULL) {
        return s;
    }
    unsigned char head[12];
    if (fread(head, 1, 12, f) == 12 && memcmp(head, "RIFF", 4) == 0) {
        unsigned char chunk[8];
        while (fread(chunk, 1, 8, f) == 8) {
            uint32_t size = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | ((uint32_t)chunk[7] << 24);
            if (memcmp(chunk, "data", 4) == 0) {
                s.resize(size / 2);
                s.resize(fread(s.data(), 2, s.size(), f));
                break;
            }
            fseek(f, size + (size & 1), SEEK_CUR);
        }
    }
    fclose(f);
    return s;
}

/* THD+N in dB of a 1 kHz tone: residual of the best sine-plus-offset fit
 * over the middle of the sound against the fitted sine. */
double thdn(const std::vector<int16_t>& s) {
    size_t from = (size_t)(5 * kRate), to = s.size() > (size_t)(55 * kRate) ? (size_t)(55 * kRate) : s.size();
    if (to <= from + kRate) {
        return NAN;
    }
    /* Normal equations of x ~ a sin + b cos + c. */
    double m[3][4] = {{0}};
    for (size_t i = from; i < to; ++i) {
        double w = 2 * M_PI * 1000.0 * (double)i / kRate;
        double v[3] = {sin(w), cos(w), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m[r][c] += v[r] * v[c];
            }
            m[r][3] += v[r] * s[i];
        }
    }
    for (int p = 0; p < 3; ++p) {
        for (int r = 0; r < 3; ++r) {
            if (r == p) {
                continue;
            }
            double k = m[r][p] / m[p][p];
            for (int c = 0; c < 4; ++c) {
                m[r][c] -= k * m[p][c];
            }
        }
    }
    double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
    double residual = 0.0;
    for (size_t i = from; i < to; ++i) {
        double w = 2 * M_PI * 1000.0 * (double)i / kRate;
        double e = s[i] - (a * sin(w) + b * cos(w) + c);
        residual += e * e;
    }
    double signal = (a * a + b * b) / 2.0;
    return 10.0 * log10((residual / (double)(to - from)) / signal);
}

struct Form {
    const char* name;
    const char* file;
    const char* soxOut;
};

const Form kForms[] = {
    {"WAV 48 kHz stereo 24-bit", "w48.wav", "-r 48000 -c 2 -b 24"},
    {"FLAC 44.1 kHz stereo 16-bit", "f44.flac", "-r 44100 -c 2 -b 16"},
    {"WAV 96 kHz mono float", "w96.wav", "-r 96000 -c 1 -e floating-point -b 32"},
};

/* Memory against length: 30 minutes of FLAC, converted once. */
int longInput(const std::string& dir, const std::string& tool) {
    const double minutes = 30.0;
    std::string src = dir + "/long.flac";
    if (!run("sox -R -n -r 44100 -c 2 -b 16 '" + src + "' synth 1800 sine 1000 vol 0.5")) {
        fprintf(stderr, "sox could not make %s\n", src.c_str());
        return 1;
    }
    printf("\n30 minutes of FLAC 44.1 kHz stereo 16-bit, one run each\n\n");
    printf("%-40s  %12s  %12s  %8s\n", "converter", "wall s/min", "CPU s/min", "peak MB");
    const std::pair<const char*, std::string> converters[] = {
        {"quillo-wavepack import", "'" + tool + "' import '" + src + "' --to '" + dir + "/long'"},
        {"quillo-wavepack import --trim --normalize",
         "'" + tool + "' import --trim --normalize '" + src + "' --to '" + dir + "/longn'"},
        {"sox", "sox '" + src + "' -r 24000 -c 1 -b 16 '" + dir + "/soxlong.wav'"},
    };
    for (const auto& c : converters) {
        Cost cost = measure(c.second);
        printf("%-40s  %12.3f  %12.3f  %8.1f\n", c.first, cost.wall / minutes, cost.cpu / minutes, cost.peakMb);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    runs = runs < 1 ? 1 : runs;
    char tmpl[] = "/tmp/quillo_wavepack_bench_XXXXXX";
    if (mkdtemp(tmpl) == NULL || !run("command -v sox")) {
        fprintf(stderr, "needs sox and a temporary folder\n");
        return 2;
    }
    std::string dir = tmpl;
    std::string tool = std::string(QUILLO_BIN_DIR) + "/quillo-wavepack";
    printf("one minute of a 1 kHz tone at -6 dBFS, converted to mono 16-bit 24000 Hz; best of %d run(s)\n\n", runs);
    printf("%-28s  %-16s  %12s  %12s  %8s  %9s  %8s\n", "source", "converter", "wall s/min", "CPU s/min",
           "peak MB", "THD+N dB", "frames");
    int status = 0;
    for (const Form& f : kForms) {
        std::string src = dir + "/" + f.file;
        if (!run("sox -R -n " + std::string(f.soxOut) + " '" + src + "' synth 60 sine 1000 vol 0.5")) {
            fprintf(stderr, "sox could not make %s\n", src.c_str());
            status = 1;
            continue;
        }
        std::string stem = std::string(f.file).substr(0, std::string(f.file).find('.'));
        struct Converter {
            const char* name;
            std::string cmd;
            std::string out;
        };
        const Converter converters[] = {
            {"quillo-wavepack", "'" + tool + "' import '" + src + "' --to '" + dir + "/pack'",
             dir + "/pack/" + stem + ".wav"},
            {"sox", "sox '" + src + "' -r 24000 -c 1 -b 16 '" + dir + "/sox.wav'", dir + "/sox.wav"},
        };
        for (const Converter& c : converters) {
            double best = INFINITY, bestCpu = INFINITY, peak = 0.0;
            for (int i = 0; i < runs; ++i) {
                /* quillo-wavepack exits 3 here: the folder has no built-in sounds. */
                Cost cost = measure(c.cmd);
                best = fmin(best, cost.wall);
                bestCpu = fmin(bestCpu, cost.cpu);
                peak = fmax(peak, cost.peakMb);
            }
            std::vector<int16_t> s = readWave(c.out);
            if (s.empty()) {
                fprintf(stderr, "%s made nothing of %s\n", c.name, src.c_str());
                status = 1;
                continue;
            }
            printf("%-28s  %-16s  %12.3f  %12.3f  %8.1f  %9.1f  %8zu\n", f.name, c.name, best / (kSeconds / 60.0),
                   bestCpu / (kSeconds / 60.0), peak, thdn(s), s.size());
        }
    }
    status = longInput(dir, tool) == 0 ? status : 1;
    run("rm -rf '" + dir + "'");
    return status;
}
