/*
 * quillo-demo-rig - runs the daemon on the virtual hardware of the test
 * harness for a program that is not C++ (the demo's scenario driver).
 *
 * usage: quillo-demo-rig [--workdir DIR] [--env NAME=VALUE]... -- DAEMON_ARGS...
 *
 * The daemon runs unchanged in the harness's private mount namespace (pty
 * eye units, sparse /dev/mem, the host's /dev/shm). What it does is written
 * to standard output as lines, times on the monotonic clock in microseconds:
 *   PID <pid>                      the daemon runs
 *   EYE <unit> <usec> <frame>      one frame an eye unit received; bytes
 *                                  outside printable ASCII as \xNN; a frame
 *                                  ends with ';' or is the reset byte alone
 *   OUT <usec> <line>              a line of the daemon's standard output
 *   ERR <usec> <line>              a line of its standard error
 *   EXIT <wait status>             the daemon ended by itself
 *   STOPPED                        it was stopped here (end of input)
 *   FAIL <reason>                  it could not be started
 * The rig stops the daemon when standard input ends or says "stop".
 */
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/QuilloRig.h"

namespace {

const char ESC = 0x1b;

/* What has been passed on so far, per stream. */
struct demo_rig_cursor {
    size_t eye[2] = {0, 0};
    size_t out = 0;
    size_t err = 0;
};

std::string printable(const std::string& bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += (char)c;
            continue;
        }
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        text += hex;
    }
    return text;
}

/* Passes on the complete frames that arrived after *from. */
void emitFrames(quillo_rig* rig, int unit, size_t* from)
{
    std::string stream = quilloRigEye(rig, unit);
    size_t start = *from;
    for (size_t i = start; i < stream.size(); ++i) {
        if (stream[i] != ';' && stream[i] != ESC)
            continue;
        printf("EYE %d %lld %s\n", unit, (long long)quilloRigEyeTime(rig, unit, start),
               printable(stream.substr(start, i + 1 - start)).c_str());
        start = i + 1;
    }
    *from = start;
}

/* Passes on the complete lines after *from (a last partial one at the end). */
void emitLines(const std::string& text, const char* tag, size_t* from, bool flushPartial)
{
    size_t start = *from;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            break;
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        printf("%s %lld %s\n", tag, (long long)quilloRigNow(), printable(line).c_str());
        start = nl + 1;
    }
    if (flushPartial && start < text.size()) {
        printf("%s %lld %s\n", tag, (long long)quilloRigNow(), printable(text.substr(start)).c_str());
        start = text.size();
    }
    *from = start;
}

void emitAll(quillo_rig* rig, demo_rig_cursor* cursor, bool final)
{
    emitFrames(rig, 0, &cursor->eye[0]);
    emitFrames(rig, 1, &cursor->eye[1]);
    emitLines(quilloRigStdout(rig), "OUT", &cursor->out, final);
    emitLines(quilloRigStderr(rig), "ERR", &cursor->err, final);
    fflush(stdout);
}

/* True once standard input has ended or asked to stop. */
bool inputSaysStop(int timeoutMs)
{
    struct pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, timeoutMs) <= 0)
        return false;
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf - 1);
    if (n <= 0)
        return true;
    buf[n] = '\0';
    return strstr(buf, "stop") != NULL;
}

int usage(void)
{
    fprintf(stderr, "usage: quillo-demo-rig [--workdir DIR] [--env NAME=VALUE]... -- DAEMON_ARGS...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    quillo_rig_options options;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (i + 1 >= argc)
            return usage();
        if (strcmp(argv[i], "--env") == 0)
            options.env.push_back(argv[++i]);
        else if (strcmp(argv[i], "--workdir") == 0)
            options.workdir = argv[++i];
        else
            return usage();
    }
    if (i >= argc)
        return usage();
    options.args.assign(argv + i + 1, argv + argc);

    quillo_rig rig;
    if (startQuilloRig(&rig, options) != 0) {
        printf("FAIL %s\n", rig.error.c_str());
        return 1;
    }
    printf("PID %d\n", (int)rig.pid);
    fflush(stdout);

    demo_rig_cursor cursor;
    int status = 0;
    bool ended = false;
    while (!inputSaysStop(10)) {
        emitAll(&rig, &cursor, false);
        if (waitQuilloRigExit(&rig, 0, &status)) {
            ended = true;
            break;
        }
    }
    stopQuilloRig(&rig);
    emitAll(&rig, &cursor, true);
    if (ended)
        printf("EXIT %d\n", status);
    else
        printf("STOPPED\n");
    fflush(stdout);
    return 0;
}
