/*
 * quilloctl - a stand-in for the control process.
 *
 * It owns the control block the way the real control process does, through
 * the control library (<quillo/xcontrol.h>): `serve` creates
 * "quilloXControlSHM" in the daemon's group and keeps its heartbeat fresh,
 * but leaves alone a block whose heartbeat another process keeps fresh
 * unless told --force; `set` writes fields of the live block, `request`
 * asks for a sound by the handshake, `show` prints the block, `resume`
 * makes a running `serve` refresh its heartbeat again.
 *
 * The fault-injection commands break a running system on purpose and are
 * taken only after --inject-faults: `stall` makes a running `serve` stop
 * refreshing its heartbeat (a control process that hangs), `remove` takes
 * the segment's name away, `truncate` resizes it (a control process that
 * shrinks its block under the daemon). The tool is installed on boards,
 * where a slip of the fingers must not do that.
 *
 * Every command checks all of its input before it touches the segment:
 * bad input writes nothing and exits with status 2; a missing segment or
 * a failing system call exits with status 1.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <quillo/xcontrol.h>

#include "quilloctl_help.h"

static const int EXIT_BAD_INPUT = 2;
static const char* const INJECT_FAULTS = "--inject-faults";

/* The usage is the manual page's own text (docs/man/quilloctl.1.txt), so
 * --help and the page never differ. */
static void printUsage(FILE* out)
{
    fputs(QUILLOCTL_HELP, out);
}

static int badInput(const char* fmt, const char* what)
{
    fprintf(stderr, "quilloctl: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\n(quilloctl --help for usage)\n");
    return EXIT_BAD_INPUT;
}

/* ------------------------------------------------------------------ */
/* The segment                                                        */
/* ------------------------------------------------------------------ */

/* Opens the existing block; false (message written) when it is missing,
 * too small to hold a block or not ours to open. */
static bool openBlock(quillo_xctrl* ctl)
{
    if (quillo_xctrl_open(ctl, 0) == 0)
        return true;
    if (errno == ENOENT)
        fprintf(stderr, "quilloctl: no control block \"%s\": %s (is serve running?)\n", QUILLO_XCTRL_SHM_NAME,
                strerror(errno));
    else if (errno == EINVAL)
        fprintf(stderr, "quilloctl: control block \"%s\" is smaller than %zu bytes\n", QUILLO_XCTRL_SHM_NAME,
                sizeof(quillo_xctrl_block));
    else
        fprintf(stderr, "quilloctl: cannot open the control block \"%s\": %s\n", QUILLO_XCTRL_SHM_NAME,
                strerror(errno));
    return false;
}

/* 1 when the object behind fd still holds a whole block. Someone may
 * have shrunk it (`quilloctl truncate`): writing past its end would
 * fault, so serve leaves it alone until it is sized again. */
static int holdsWholeBlock(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size >= (off_t)sizeof(quillo_xctrl_block);
}

/* ------------------------------------------------------------------ */
/* serve, stall, resume                                               */
/* ------------------------------------------------------------------ */

static volatile sig_atomic_t gStop = 0;
static volatile sig_atomic_t gStalled = 0;

static void onStop(int)
{
    gStop = 1;
}
static void onStall(int)
{
    gStalled = 1;
}
static void onResume(int)
{
    gStalled = 0;
}

static void handleSignal(int sig, void (*fn)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, NULL);
}

/* The pid file's default place is the caller's runtime directory, never a
 * fixed name in a folder anyone may write to: there root would follow a
 * link someone put in its way. Without a runtime directory a user's serve
 * names the file after its uid. */
static const char* defaultPidfile()
{
    static char path[4096];
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != NULL && runtime[0] == '/')
        snprintf(path, sizeof path, "%s/quilloctl-serve.pid", runtime);
    else if (geteuid() == 0)
        snprintf(path, sizeof path, "/run/quilloctl-serve.pid");
    else
        snprintf(path, sizeof path, "/tmp/quilloctl-serve-%ld.pid", (long)geteuid());
    return path;
}

/* Options of serve; stall and resume take only the pid file. */
struct ServeOptions {
    const char* pidfile = defaultPidfile();
    bool stalled = false;
    bool force = false;
};

/* Reads --pidfile PATH and, for serve, --stalled and --force; anything
 * else is bad. */
static int parseServeOptions(int argc, char** argv, bool forServe, ServeOptions* o)
{
    const char** pidfile = &o->pidfile;
    for (int i = 0; i < argc; ++i) {
        if (forServe && strcmp(argv[i], "--stalled") == 0) {
            o->stalled = true;
        } else if (forServe && strcmp(argv[i], "--force") == 0) {
            o->force = true;
        } else if (strcmp(argv[i], "--pidfile") == 0) {
            if (i + 1 >= argc)
                return badInput("%s needs a path", "--pidfile");
            *pidfile = argv[++i];
        } else {
            return badInput("unknown argument '%s'", argv[i]);
        }
    }
    return 0;
}

/* The pid file is written only as a plain file of our own with one name:
 * never through a symbolic link, never into a file another user made or
 * one linked elsewhere, whatever folder it is in. */
static bool writePidfile(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd == -1) {
        fprintf(stderr, "quilloctl: cannot write pid file %s: %s\n", path, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        fprintf(stderr, "quilloctl: pid file %s is not a plain file of this user's; give another --pidfile\n",
                path);
        close(fd);
        return false;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
    bool ok = ftruncate(fd, 0) == 0 && write(fd, text, (size_t)n) == n;
    if (!ok)
        fprintf(stderr, "quilloctl: cannot write pid file %s: %s\n", path, strerror(errno));
    close(fd);
    return ok;
}

static long readPidfile(const char* path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd == -1)
        return -1;
    struct stat st;
    char text[32];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    char* end = NULL;
    long pid = strtol(text, &end, 10);
    return (end != text && (*end == '\n' || *end == '\0')) ? pid : -1;
}

/* Opens or creates the block for serve. A block whose heartbeat is fresh
 * is being served by another control process: zeroing it would stop that
 * process's scenario under it, so it is refused unless forced. */
static bool takeBlock(quillo_xctrl* ctl, bool force)
{
    if (quillo_xctrl_open(ctl, QUILLO_XCTRL_CREATE) != 0) {
        fprintf(stderr, "quilloctl: cannot create \"%s\": %s\n", QUILLO_XCTRL_SHM_NAME, strerror(errno));
        return false;
    }
    if (!ctl->created && quillo_xctrl_is_fresh(ctl->block) && !force) {
        fprintf(stderr,
                "quilloctl: the control block \"%s\" is served by another control process (its heartbeat is "
                "%.1f s old); serve --force takes it over\n",
                QUILLO_XCTRL_SHM_NAME, (double)quillo_xctrl_heartbeat_age(ctl->block) / 1e6);
        quillo_xctrl_close(ctl);
        return false;
    }
    memset(ctl->block, 0, sizeof *ctl->block);
    return true;
}

static int serveBlock(int argc, char** argv)
{
    ServeOptions o;
    int bad = parseServeOptions(argc, argv, true, &o);
    if (bad != 0)
        return bad;
    gStalled = o.stalled ? 1 : 0;
    handleSignal(SIGINT, onStop);
    handleSignal(SIGTERM, onStop);
    handleSignal(SIGUSR1, onStall);
    handleSignal(SIGUSR2, onResume);

    quillo_xctrl ctl;
    if (!takeBlock(&ctl, o.force))
        return 1;
    if (!writePidfile(o.pidfile)) {
        quillo_xctrl_close(&ctl);
        return 1;
    }
    printf("quilloctl: serving \"%s\"%s%s\n", QUILLO_XCTRL_SHM_NAME, gStalled ? " (heartbeat stalled)" : "",
           ctl.in_group ? "" : " (not in group " QUILLO_XCTRL_GROUP ": the daemon opens it only as root or a member)");
    fflush(stdout);

    const struct timespec tick = {0, 100 * 1000 * 1000};
    bool whole = true;
    while (!gStop) {
        bool now = holdsWholeBlock(ctl.fd);
        if (now != whole)
            fprintf(stderr, now ? "quilloctl: the block is sized again; heartbeat goes on\n"
                                : "quilloctl: the block is smaller than 76 bytes; no heartbeat until it is "
                                  "sized again\n");
        whole = now;
        if (whole && !gStalled)
            quillo_xctrl_beat(&ctl);
        nanosleep(&tick, NULL);
    }
    if (readPidfile(o.pidfile) == (long)getpid())
        unlink(o.pidfile);
    quillo_xctrl_close(&ctl);
    return 0;
}

/* The pid file may be left over from a serve that died: only a live
 * `quilloctl serve` is signalled, never whatever process took over its
 * pid. Its command line is checked rather than its name, since an
 * emulator may run it. */
static bool isServeProcess(long pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    FILE* f = fopen(path, "r");
    if (f == NULL)
        return false;
    char cmdline[4096];
    size_t n = fread(cmdline, 1, sizeof cmdline - 1, f);
    fclose(f);
    cmdline[n] = '\0';
    bool previousIsTool = false;
    for (size_t at = 0; at < n; at += strlen(cmdline + at) + 1) {
        const char* arg = cmdline + at;
        if (previousIsTool && strcmp(arg, "serve") == 0)
            return true;
        const char* base = strrchr(arg, '/');
        previousIsTool = strcmp(base != NULL ? base + 1 : arg, "quilloctl") == 0;
    }
    return false;
}

static int signalServe(int argc, char** argv, int sig)
{
    ServeOptions o;
    int bad = parseServeOptions(argc, argv, false, &o);
    if (bad != 0)
        return bad;
    const char* pidfile = o.pidfile;
    long pid = readPidfile(pidfile);
    if (pid <= 0) {
        fprintf(stderr, "quilloctl: no serve pid in %s (is serve running?)\n", pidfile);
        return 1;
    }
    if (!isServeProcess(pid)) {
        fprintf(stderr, "quilloctl: process %ld from %s is not a running quilloctl serve\n", pid, pidfile);
        return 1;
    }
    if (kill((pid_t)pid, sig) != 0) {
        fprintf(stderr, "quilloctl: cannot signal process %ld: %s\n", pid, strerror(errno));
        return 1;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* set                                                                */
/* ------------------------------------------------------------------ */

enum FieldKind { FIELD_FLOAT, FIELD_BYTE, FIELD_SOUND_ID };

struct FieldInfo {
    const char* name;
    size_t offset;
    FieldKind kind;
};

#define EYE_FIELD(unit, member)                                                                        \
    {"eye" #unit "." #member, offsetof(quillo_xctrl_block, eye_in) + (unit) * sizeof(quillo_xctrl_eye_in) + \
                                  offsetof(quillo_xctrl_eye_in, member),                                \
     FIELD_FLOAT}

static const FieldInfo FIELDS[] = {
    {"active", offsetof(quillo_xctrl_block, active), FIELD_BYTE},
    EYE_FIELD(0, lid),
    EYE_FIELD(0, param_b),
    EYE_FIELD(0, param_c),
    EYE_FIELD(0, param_d),
    EYE_FIELD(0, param_e),
    EYE_FIELD(0, param_r),
    EYE_FIELD(1, lid),
    EYE_FIELD(1, param_b),
    EYE_FIELD(1, param_c),
    EYE_FIELD(1, param_d),
    EYE_FIELD(1, param_e),
    EYE_FIELD(1, param_r),
    {"sound_id", offsetof(quillo_xctrl_block, sound_id), FIELD_SOUND_ID},
    {"sound_volume", offsetof(quillo_xctrl_block, sound_volume), FIELD_FLOAT},
    {"sound_on", offsetof(quillo_xctrl_block, sound_on), FIELD_FLOAT},
};

/* One checked assignment: where it goes and the bytes to put there. */
struct Assignment {
    size_t offset;
    size_t width;
    unsigned char bytes[4];
};

static const FieldInfo* findField(const char* name, size_t length)
{
    for (const FieldInfo& f : FIELDS) {
        if (strlen(f.name) == length && strncmp(f.name, name, length) == 0)
            return &f;
    }
    return NULL;
}

static bool parseFloat(const char* text, float* out)
{
    char* end = NULL;
    errno = 0;
    float v = strtof(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    *out = v;
    return true;
}

static bool parseByte(const char* text, uint8_t* out)
{
    char* end = NULL;
    errno = 0;
    if (text[0] < '0' || text[0] > '9')
        return false;
    unsigned long v = strtoul(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || v > 255)
        return false;
    *out = (uint8_t)v;
    return true;
}

/* Decimal in the int32 range (-1 = no sound), or 0x hexadecimal up to
 * 32 bits for IDs whose class sits in the top bits. */
static bool parseSoundId(const char* text, int32_t* out)
{
    char* end = NULL;
    errno = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const char* digits = text + 2;
        if (!isxdigit((unsigned char)digits[0]))
            return false;
        unsigned long long v = strtoull(digits, &end, 16);
        if (*end != '\0' || errno == ERANGE || v > 0xFFFFFFFFull)
            return false;
        uint32_t bits = (uint32_t)v;
        memcpy(out, &bits, sizeof bits);
        return true;
    }
    if (!(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        return false;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = (int32_t)v;
    return true;
}

static int parseAssignment(const char* arg, Assignment* out)
{
    const char* eq = strchr(arg, '=');
    if (eq == NULL)
        return badInput("'%s' is not FIELD=VALUE", arg);
    const FieldInfo* field = findField(arg, (size_t)(eq - arg));
    if (field == NULL)
        return badInput("unknown field in '%s'", arg);
    const char* value = eq + 1;
    out->offset = field->offset;
    if (field->kind == FIELD_BYTE) {
        uint8_t v = 0;
        if (!parseByte(value, &v))
            return badInput("'%s': active takes 0 to 255", arg);
        out->width = 1;
        out->bytes[0] = v;
        return 0;
    }
    if (field->kind == FIELD_SOUND_ID) {
        int32_t v = 0;
        if (!parseSoundId(value, &v))
            return badInput("'%s': sound_id takes a 32-bit decimal or 0x hexadecimal number", arg);
        out->width = 4;
        memcpy(out->bytes, &v, 4);
        return 0;
    }
    float v = 0.0f;
    if (!parseFloat(value, &v))
        return badInput("'%s': not a number", arg);
    out->width = 4;
    memcpy(out->bytes, &v, 4);
    return 0;
}

static int setFields(int argc, char** argv)
{
    if (argc == 0)
        return badInput("%s needs at least one FIELD=VALUE", "set");
    Assignment* list = (Assignment*)calloc((size_t)argc, sizeof(Assignment));
    if (list == NULL) {
        fprintf(stderr, "quilloctl: out of memory\n");
        return 1;
    }
    for (int i = 0; i < argc; ++i) {
        int bad = parseAssignment(argv[i], &list[i]);
        if (bad != 0) {
            free(list);
            return bad;
        }
    }
    quillo_xctrl ctl;
    if (!openBlock(&ctl)) {
        free(list);
        return 1;
    }
    unsigned char* base = (unsigned char*)ctl.block;
    for (int i = 0; i < argc; ++i)
        memcpy(base + list[i].offset, list[i].bytes, list[i].width);
    quillo_xctrl_close(&ctl);
    free(list);
    return 0;
}

/* ------------------------------------------------------------------ */
/* show                                                               */
/* ------------------------------------------------------------------ */

static void printEye(const char* label, const quillo_xctrl_eye_in* e)
{
    printf("%-13s lid=%g param_b=%g param_c=%g param_d=%g param_e=%g param_r=%g\n", label, (double)e->lid,
           (double)e->param_b, (double)e->param_c, (double)e->param_d, (double)e->param_e, (double)e->param_r);
}

static void printBlock(const quillo_xctrl_block* live)
{
    quillo_xctrl_block b;
    memcpy(&b, live, sizeof b);
    struct timeval now;
    gettimeofday(&now, NULL);
    double age = (double)((int64_t)(int32_t)now.tv_sec - b.heartbeat.tv_sec) +
                 ((double)now.tv_usec - b.heartbeat.tv_usec) / 1e6;
    uint32_t idBits;
    memcpy(&idBits, &b.sound_id, sizeof idBits);
    printf("active        %u\n", (unsigned)b.active);
    printEye("eye0", &b.eye_in[0]);
    printEye("eye1", &b.eye_in[1]);
    printf("sound_id      %" PRId32 " (0x%08" PRIx32 ")\n", b.sound_id, idBits);
    printf("sound_volume  %g\n", (double)b.sound_volume);
    printf("sound_on      %g\n", (double)b.sound_on);
    printf("sound_ready   %g\n", (double)b.sound_ready);
    printf("heartbeat     %" PRId32 ".%06" PRId32 " (%.3f s old)\n", b.heartbeat.tv_sec, b.heartbeat.tv_usec, age);
    fflush(stdout);
}

static int showBlock(int argc, char** argv)
{
    bool watch = false;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--watch") != 0)
            return badInput("unknown argument '%s'", argv[i]);
        watch = true;
    }
    quillo_xctrl ctl;
    if (!openBlock(&ctl))
        return 1;
    printBlock(ctl.block);
    if (watch) {
        handleSignal(SIGINT, onStop);
        handleSignal(SIGTERM, onStop);
        const struct timespec second = {1, 0};
        while (!gStop && nanosleep(&second, NULL) == 0) {
            printf("\n");
            if (holdsWholeBlock(ctl.fd)) {
                printBlock(ctl.block);
            } else {
                printf("(the block is smaller than 76 bytes)\n");
                fflush(stdout);
            }
        }
    }
    quillo_xctrl_close(&ctl);
    return 0;
}

/* ------------------------------------------------------------------ */
/* request                                                            */
/* ------------------------------------------------------------------ */

/* How long request waits by default for a scream or speech to finish. */
static const long REQUEST_WAIT_MS = 10000;

static int requestSound(int argc, char** argv)
{
    if (argc != 1 && argc != 3)
        return badInput("%s takes SOUND_ID [--wait MS]", "request");
    int32_t id = 0;
    if (!parseSoundId(argv[0], &id) || id == QUILLO_XCTRL_NO_SOUND)
        return badInput("'%s': request takes a 32-bit sound ID other than -1", argv[0]);
    long wait = REQUEST_WAIT_MS;
    if (argc == 3) {
        char* end = NULL;
        errno = 0;
        wait = strtol(argv[2], &end, 10);
        if (strcmp(argv[1], "--wait") != 0 || argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0' ||
            errno == ERANGE || wait > 3600000)
            return badInput("'%s': request takes --wait MS, 0 to 3600000", argv[2]);
    }
    quillo_xctrl ctl;
    if (!openBlock(&ctl))
        return 1;
    quillo_xctrl_result r = quillo_xctrl_request(&ctl, id, (int)wait);
    quillo_xctrl_close(&ctl);
    printf("%s\n", quillo_xctrl_result_text(r));
    return r == QUILLO_XCTRL_TAKEN ? 0 : 1;
}

/* ------------------------------------------------------------------ */
/* truncate, remove, main                                             */
/* ------------------------------------------------------------------ */

/* Largest size truncate accepts: a page, more than any block needs. */
static const unsigned long TRUNCATE_MAX = 4096;

/* Resizes the existing block, as a faulty control process might: a block
 * smaller than 76 bytes is one the daemon must not read. */
static int truncateBlock(int argc, char** argv)
{
    if (argc != 1)
        return badInput("%s takes one SIZE in bytes", "truncate");
    const char* text = argv[0];
    char* end = NULL;
    errno = 0;
    unsigned long size = strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE || size > TRUNCATE_MAX)
        return badInput("'%s': SIZE takes 0 to 4096 bytes", text);
    int fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDWR, 0);
    if (fd == -1) {
        fprintf(stderr, "quilloctl: no control block \"%s\": %s (is serve running?)\n", QUILLO_XCTRL_SHM_NAME,
                strerror(errno));
        return 1;
    }
    int r = ftruncate(fd, (off_t)size);
    if (r != 0)
        fprintf(stderr, "quilloctl: cannot resize the control block: %s\n", strerror(errno));
    close(fd);
    return r == 0 ? 0 : 1;
}

static int removeBlock(int argc, char** argv)
{
    if (argc != 0)
        return badInput("remove takes no argument, got '%s'", argv[0]);
    if (shm_unlink(QUILLO_XCTRL_SHM_NAME) != 0) {
        fprintf(stderr, "quilloctl: cannot remove \"%s\": %s\n", QUILLO_XCTRL_SHM_NAME, strerror(errno));
        return 1;
    }
    return 0;
}

/* A fault-injection command, refused unless --inject-faults came first. */
static bool isFaultCommand(const char* cmd)
{
    return strcmp(cmd, "stall") == 0 || strcmp(cmd, "remove") == 0 || strcmp(cmd, "truncate") == 0;
}

int main(int argc, char** argv)
{
    bool injectFaults = argc >= 2 && strcmp(argv[1], INJECT_FAULTS) == 0;
    int first = injectFaults ? 2 : 1;
    if (argc <= first)
        return printUsage(stderr), EXIT_BAD_INPUT;
    const char* cmd = argv[first];
    int rest = argc - first - 1;
    char** args = argv + first + 1;
    if (isFaultCommand(cmd) && !injectFaults)
        return badInput("'%s' injects a fault into a running system; give --inject-faults before it to mean it",
                        cmd);
    if (injectFaults && !isFaultCommand(cmd))
        return badInput("--inject-faults goes only with stall, remove and truncate, not '%s'", cmd);
    if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0 || strcmp(cmd, "help") == 0)
        return printUsage(stdout), 0;
    if (strcmp(cmd, "--version") == 0)
        return fputs(QUILLOCTL_VERSION, stdout), 0;
    if (strcmp(cmd, "request") == 0)
        return requestSound(rest, args);
    if (strcmp(cmd, "serve") == 0)
        return serveBlock(rest, args);
    if (strcmp(cmd, "set") == 0)
        return setFields(rest, args);
    if (strcmp(cmd, "show") == 0)
        return showBlock(rest, args);
    if (strcmp(cmd, "stall") == 0)
        return signalServe(rest, args, SIGUSR1);
    if (strcmp(cmd, "resume") == 0)
        return signalServe(rest, args, SIGUSR2);
    if (strcmp(cmd, "remove") == 0)
        return removeBlock(rest, args);
    if (strcmp(cmd, "truncate") == 0)
        return truncateBlock(rest, args);
    return badInput("unknown command '%s'", cmd);
}
