/*
 * QuilloRig.cpp - the daemon on virtual hardware in a private mount
 * namespace, and the control side (quilloctl, direct block access).
 */
#include "tests/harness/QuilloRig.h"
#include "tests/harness/QuilloPtyRoom.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sched.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

// Starts the daemon in a mount namespace with its own /dev, where ptys play the serial ports, and
// captures what it writes. startQuilloRig prepares a plan, forks, learns over a status pipe
// whether execve worked, and then starts a reader thread that collects the lines. Tests wait on
// that captured text under `lock` and `changed`. Line faults are requests which the reader carries
// out when a byte arrives on the wake pipe. The rest runs quilloctl as a child process and maps
// the shared block directly.
extern char** environ;

#ifndef QUILLO_BIN_DIR
#error "QUILLO_BIN_DIR must name the build's bin directory"
#endif
#ifndef QUILLO_EMULATOR
#define QUILLO_EMULATOR ""
#endif

/* The last page of the sparse /dev/mem is the audio switch page. */
static const off_t RIG_MEM_SIZE = (off_t)0xCFD00000LL;

// Monotonic, so timeouts and the arrival times of eye bytes do not jump when the wall clock is
// set.
int64_t quilloRigNow(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

std::string quilloRigBinDir(void)
{
    return QUILLO_BIN_DIR;
}

// Splits the configured command at '|' and drops empty items, so "a||b" gives "a" and "b". An
// empty list means the program is started directly.
std::vector<std::string> quilloRigEmulator(void)
{
    std::vector<std::string> parts;
    std::string list = QUILLO_EMULATOR;
    size_t start = 0;
    while (!list.empty() && start <= list.size()) {
        size_t semi = list.find('|', start);
        std::string item = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (!item.empty())
            parts.push_back(item);
        if (semi == std::string::npos)
            break;
        start = semi + 1;
    }
    return parts;
}

/* execve does no PATH search; resolve before fork so the child only
 * makes system calls. */
static std::string resolveProgram(const std::string& name)
{
    // A name with a slash is already a path and is taken as it is.
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    std::string dirs = path != NULL ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty PATH entry means the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // Not found anywhere: the bare name goes back, and the failure shows up later at execve.
        if (colon == std::string::npos)
            return name;
        start = colon + 1;
    }
}

// Puts the emulator and its arguments, if there are some, in front of the program. Only the
// emulator's own name is looked up in PATH, so `program` has to be a usable path.
static std::vector<std::string> commandLine(const std::vector<std::string>& emulator, const std::string& program,
                                            const std::vector<std::string>& args)
{
    std::vector<std::string> argv;
    for (size_t i = 0; i < emulator.size(); ++i)
        argv.push_back(i == 0 ? resolveProgram(emulator[i]) : emulator[i]);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The pointers lead into the strings themselves. The vector of strings must therefore stay alive
// and unchanged until execve has used them; the closing null is what execve needs to find the end.
static std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

/* ------------------------------------------------------------------ */
/* Pseudo-terminals                                                   */
/* ------------------------------------------------------------------ */

/* A pty pair in raw mode: bytes pass unchanged, nothing is echoed.
 * Cooked (raw false), the slave keeps a fresh terminal's settings. */
static int openRawPty(int* master, int* slave, std::string* slavePath, bool raw = true)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master == -1)
        return -1;
    char name[128];
    if (grantpt(*master) != 0 || unlockpt(*master) != 0 || ptsname_r(*master, name, sizeof name) != 0) {
        close(*master);
        *master = -1;
        return -1;
    }
    *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave == -1) {
        // Both ends are handed back closed and the master as -1, so that releaseRig does not close
        // a reused descriptor number.
        close(*master);
        *master = -1;
        return -1;
    }
    struct termios t;
    tcgetattr(*slave, &t);
    if (raw)
        cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    // Only the master is non-blocking, for the reader's drain loop. The daemon opens the slave by
    // its path and so has flags of its own.
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
    *slavePath = name;
    return 0;
}

// Closing twice is harmless because the descriptor is set to -1, which lets releaseRig run on a
// half-built rig.
static void closeFd(int* fd)
{
    if (*fd != -1)
        close(*fd);
    *fd = -1;
}

/* ------------------------------------------------------------------ */
/* The child: private namespace, private /dev, exec                   */
/* ------------------------------------------------------------------ */

/* Everything the child needs, prepared before fork: after fork only
 * system calls are made (other threads may hold the allocator's lock). */
struct RigChildPlan {
    // Inode of the parent's mount namespace; the child compares it with its own after unshare.
    ino_t parent_ns;
    // Temporary directory on which the new /dev is put together before it is moved over the real
    // one.
    std::string stage;
    std::string node_src[3];
    std::string node_dst[3];
    std::string pts;
    std::string ptmx;
    std::string shm;
    // Empty for a unit whose port is to be absent; no node is created for it then.
    std::string eye_src[2];
    std::string eye_dst[2];
    std::string mem;
    std::string workdir;
    int out_slave;
    int err_write;
    // Closed by a successful execve, which the parent sees as end of file.
    int status_write;
    // Points into strings held by startQuilloRig, as envp does; the fork copies both along with
    // the plan.
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Sends the errno first and the reason after it, the layout collectChildStatus takes apart. _exit
// leaves out the exit handlers and the buffered output inherited from the parent.
[[noreturn]] static void failChild(int statusFd, const char* what)
{
    // Saved first, since the writes may change it.
    int e = errno;
    ssize_t r = write(statusFd, &e, sizeof e);
    r = write(statusFd, what, strlen(what));
    (void)r;
    _exit(127);
}

static bool makeFile(const char* path)
{
    int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd == -1)
        return false;
    close(fd);
    return true;
}

static void bindFile(const RigChildPlan& p, const char* src, const char* dst)
{
    // A bind mount needs an existing target, and for a device node an empty file will do.
    if (!makeFile(dst))
        failChild(p.status_write, "cannot create a node in the private /dev");
    if (mount(src, dst, NULL, MS_BIND, NULL) != 0)
        failChild(p.status_write, "cannot bind a node into the private /dev");
}

/* A unit's node is bound onto a character device without a driver: when a
 * replug takes the pty's mount away, a daemon that opens the node in that
 * moment fails (ENXIO), as it would on a real port without a unit, and
 * never opens an empty file that swallows its frames. */
static void bindEyeNode(const RigChildPlan& p, const char* src, const char* dst)
{
    if (mknod(dst, S_IFCHR | 0600, makedev(0, 0)) != 0)
        failChild(p.status_write, "cannot create a unit's node in the private /dev");
    if (mount(src, dst, NULL, MS_BIND, NULL) != 0)
        failChild(p.status_write, "cannot bind a unit's node into the private /dev");
}

// Everything is bound on the staging directory while the host's /dev is still visible, because the
// sources of the binds lie in there. runRigChild moves the result into place afterwards.
static void buildPrivateDev(const RigChildPlan& p)
{
    if (mount("tmpfs", p.stage.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
        failChild(p.status_write, "cannot mount the tmpfs for /dev");
    for (int i = 0; i < 3; ++i)
        bindFile(p, p.node_src[i].c_str(), p.node_dst[i].c_str());
    // An instance of its own: openDaemonPty later creates the ptys for replugged units in it.
    if (mkdir(p.pts.c_str(), 0755) != 0 ||
        mount("devpts", p.pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
        failChild(p.status_write, "cannot mount a devpts instance");
    // A relative target, so the link still leads to the right file after the tree has moved to
    // /dev.
    if (symlink("pts/ptmx", p.ptmx.c_str()) != 0)
        failChild(p.status_write, "cannot link ptmx");
    // The same shared memory as the caller's, so that daemon, quilloctl and mapQuilloBlock meet in
    // one block.
    if (mkdir(p.shm.c_str(), 01777) != 0 || mount("/dev/shm", p.shm.c_str(), NULL, MS_BIND | MS_REC, NULL) != 0)
        failChild(p.status_write, "cannot bind /dev/shm");
    for (int u = 0; u < 2; ++u) {
        if (!p.eye_src[u].empty())
            bindEyeNode(p, p.eye_src[u].c_str(), p.eye_dst[u].c_str());
    }
    // ftruncate sets the full size without using memory for it; only pages that are written take
    // up room in the tmpfs.
    int mem = open(p.mem.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (mem == -1 || ftruncate(mem, RIG_MEM_SIZE) != 0)
        failChild(p.status_write, "cannot create the sparse mem file");
    close(mem);
}

[[noreturn]] static void runRigChild(const RigChildPlan& p)
{
    // The kernel sends this signal when the thread that forked ends, so the thread that starts a
    // rig must live as long as the daemon is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    /* No mount may happen in the host's namespace: leave it first, make
     * every mount private, and check that the namespace really is new. */
    if (unshare(CLONE_NEWNS) != 0)
        failChild(p.status_write, "unshare(CLONE_NEWNS) failed (root needed)");
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
        failChild(p.status_write, "cannot make the mounts private");
    struct stat ns;
    if (stat("/proc/self/ns/mnt", &ns) != 0 || ns.st_ino == p.parent_ns) {
        // No system call failed here; a zero errno keeps failRig from adding an unrelated error
        // text.
        errno = 0;
        failChild(p.status_write, "not in a mount namespace of its own");
    }
    buildPrivateDev(p);
    // Moved only now that the sources in the old /dev have been bound, since this mount hides
    // them.
    if (mount(p.stage.c_str(), "/dev", NULL, MS_MOVE, NULL) != 0)
        failChild(p.status_write, "cannot move the private /dev into place");
    if (!p.workdir.empty() && chdir(p.workdir.c_str()) != 0)
        failChild(p.status_write, "cannot enter the working directory");
    int null = open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execve while the
    // rig's other descriptors close.
    if (null == -1 || dup2(null, 0) == -1 || dup2(p.out_slave, 1) == -1 || dup2(p.err_write, 2) == -1)
        failChild(p.status_write, "cannot set up standard input and output");
    // Had the parent run with a standard stream closed, this descriptor could itself be 0, 1 or 2
    // and has to stay open.
    if (null > 2)
        close(null);
    execve(p.argv[0], p.argv.data(), p.envp.data());
    failChild(p.status_write, "cannot execute the daemon");
}

/* ------------------------------------------------------------------ */
/* Reading the daemon's lines                                         */
/* ------------------------------------------------------------------ */

/* The filler a hold put into a unit's line is not part of its stream. */
static size_t dropFiller(quillo_rig* rig, int unit, char* buf, size_t n)
{
    // Compacts the buffer in place and drops 0xFF only while filler is still owed: with eye_skip
    // 2, FF FF 41 FF becomes 41 FF. Later 0xFF bytes belong to the daemon. The count is shared, so
    // `lock` must be held.
    size_t kept = 0;
    for (size_t k = 0; k < n; ++k) {
        if (rig->eye_skip[unit] > 0 && (unsigned char)buf[k] == 0xFF) {
            --rig->eye_skip[unit];
            continue;
        }
        buf[kept++] = buf[k];
    }
    return kept;
}

/* Reads what is there; false once the descriptor has nothing more to give. */
static bool drainInto(int fd, quillo_rig* rig, std::string* sink, int unit)
{
    char buf[4096];
    for (;;) {
        // Read without the lock, so tests looking at the captured text are not held up by system
        // calls.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            int64_t now = quilloRigNow();
            std::lock_guard<std::mutex> hold(rig->lock);
            // Standard output and error come with unit -1; they carry no filler and get no arrival
            // times.
            size_t kept = unit >= 0 ? dropFiller(rig, unit, buf, (size_t)n) : (size_t)n;
            if (kept == 0)
                continue;
            sink->append(buf, kept);
            // Notes the stream's length after this read; quilloRigEyeTime finds a byte's arrival
            // time from these ends.
            if (unit >= 0)
                rig->chunks[unit].push_back({now, sink->size()});
            rig->changed.notify_all();
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        // EAGAIN only means empty for now. End of file or another error ends the source. The rig
        // keeps its own slave descriptors open, so the daemon closing a line does not end it.
        return n == -1 && errno == EAGAIN;
    }
}

/* Writes filler into the unit's line from our own slave descriptor until
 * the queue takes no more. The kernel moves queued bytes on into the
 * reading side's buffer in the background, which frees room again, so it
 * goes on until a pause brings no more room. */
static long fillLine(int slave)
{
    // Without O_NONBLOCK the first write to a full line would block the reader thread.
    if (slave == -1 || fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK) != 0)
        return -1;
    char filler[4096];
    memset(filler, 0xFF, sizeof filler);
    long total = 0;
    for (int quiet = 0; quiet < 3;) {
        long before = total;
        // Goes down through 4096, 512, 64, 8 and 1 bytes, so that a gap too small for a large
        // write is still filled.
        for (size_t chunk = sizeof filler; chunk > 0; chunk /= 8) {
            ssize_t n;
            while ((n = write(slave, filler, chunk)) > 0)
                total += n;
            if (n == -1 && errno != EAGAIN && errno != EINTR)
                return -1;
        }
        // Three passes in a row without progress, 20 ms apart, end the fill; one accepted byte
        // starts the count again.
        quiet = total == before ? quiet + 1 : 0;
        usleep(20000);
    }
    return total;
}

/* Fills the unit's line but for `eye_room` bytes; what the recipe reads
 * back from the master goes into the stream like any read (the filler in
 * it is dropped). Called unlocked; returns with `hold` locked. */
static void narrowLine(quillo_rig* rig, int unit, int master, std::unique_lock<std::mutex>& hold)
{
    // Large enough, since the recipe reads back 512 less the room, and the room is at least 1.
    char taken[512];
    size_t takenSize = 0;
    int slave = rig->eye_slave[unit];
    long filled = -1;
    if (slave != -1 && fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK) == 0)
        filled = leaveQuilloPtyRoom(slave, master, rig->eye_room[unit], taken, &takenSize);
    hold.lock();
    // Stored even on failure: -1 is what holdRigEye then returns to the test.
    rig->eye_fill[unit] = filled;
    if (filled <= 0)
        return;
    // Raised before `taken` is filtered, because the bytes read back may already contain this
    // filler.
    rig->eye_skip[unit] += (size_t)filled;
    size_t kept = dropFiller(rig, unit, taken, takenSize);
    if (kept > 0) {
        rig->eye[unit].append(taken, kept);
        rig->chunks[unit].push_back({quilloRigNow(), rig->eye[unit].size()});
    }
}

/* Carries out the hold and unplug requests of holdQuilloRigEye and
 * friends on the reader's own thread, so no read races with them. */
static void serveEyeRequests(quillo_rig* rig, int srcs[4])
{
    std::unique_lock<std::mutex> hold(rig->lock);
    // Noted at the start, as the lock is given up in between. A request that arrives meanwhile has
    // a higher number and its own wake byte, so it is served in the next round.
    unsigned asked = rig->eye_asked;
    for (int u = 0; u < 2; ++u) {
        if (rig->eye_unplug[u] && srcs[u] != -1) {
            // Closing the master hangs up the line for the daemon, as losing the device would.
            close(srcs[u]);
            srcs[u] = -1;
            rig->eye_master[u] = -1;
        }
        // Handled after an unplug, so the old master is gone before the new one takes its place.
        // Clearing eye_unplug makes the unit available for holds again.
        if (rig->eye_plug[u] != -1) {
            srcs[u] = rig->eye_master[u] = rig->eye_plug[u];
            rig->eye_plug[u] = -1;
            rig->eye_unplug[u] = false;
        }
        // A negative eye_fill marks a hold that has not been carried out; a finished one is left
        // alone in later rounds.
        if (rig->eye_held[u] && rig->eye_fill[u] < 0 && srcs[u] != -1) {
            // Draining takes the lock itself and filling sleeps, so neither may run with it held.
            hold.unlock();
            // What the daemon wrote before the hold is taken out first, so it counts as received
            // and does not use up the line's room.
            drainInto(srcs[u], rig, &rig->eye[u], u);
            if (rig->eye_room[u] > 0) {
                narrowLine(rig, u, srcs[u], hold);
                continue;
            }
            long filled = fillLine(rig->eye_slave[u]);
            hold.lock();
            rig->eye_fill[u] = filled;
            if (filled > 0)
                rig->eye_skip[u] += (size_t)filled;
        }
    }
    // Set only after both units have been served, because askReader takes it as the sign that its
    // request is complete.
    rig->eye_done = asked;
    rig->changed.notify_all();
}

/* Empties the wake pipe; true when it carried the stop byte (1). */
static bool readWake(int fd)
{
    // One read may pick up several wake bytes. Byte 2 asks for service and byte 1 for the end; the
    // end wins if both are there.
    char bytes[64];
    ssize_t n = read(fd, bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == 1)
            return true;
    }
    return false;
}

/* The daemon's standard output: a raw pty (a console) or a pipe. */
static int openStdoutSink(quillo_rig* rig, bool asPipe)
{
    if (!asPipe) {
        std::string slave;
        return openRawPty(&rig->out_master, &rig->out_slave, &slave);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    rig->out_master = fds[0];
    rig->out_slave = fds[1];
    // Only the rig's end is non-blocking; the daemon gets an ordinary blocking pipe as its output.
    fcntl(rig->out_master, F_SETFL, O_NONBLOCK);
    return 0;
}

// Body of the reader thread, the only place that reads the masters and closes one during a run. It
// keeps its own copy of the descriptors, where -1 stands for a finished source.
static void readRig(quillo_rig* rig)
{
    struct pollfd fds[5];
    std::string* sinks[4] = {&rig->eye[0], &rig->eye[1], &rig->out, &rig->err};
    int units[4] = {0, 1, -1, -1};
    int srcs[4] = {rig->eye_master[0], rig->eye_master[1], rig->out_master, rig->err_read};
    bool stopping = false;
    while (!stopping) {
        bool held[2];
        {
            std::lock_guard<std::mutex> hold(rig->lock);
            held[0] = rig->eye_held[0];
            held[1] = rig->eye_held[1];
        }
        // poll skips a descriptor of -1, so a held unit is not read and its line stays full.
        for (int i = 0; i < 4; ++i)
            fds[i] = {(i < 2 && held[i]) ? -1 : srcs[i], POLLIN, 0};
        fds[4] = {rig->wake[0], POLLIN, 0};
        // An interrupted poll goes on with the events just set to zero, so nothing is read by
        // mistake.
        if (poll(fds, 5, -1) < 0 && errno != EINTR)
            break;
        if ((fds[4].revents & POLLIN) != 0) {
            stopping = readWake(rig->wake[0]);
            if (!stopping)
                serveEyeRequests(rig, srcs);
        }
        for (int i = 0; i < 4; ++i) {
            // On the last round the events are ignored and each live source is drained, held ones
            // too, so output the daemon left behind still arrives.
            if (srcs[i] == -1 || (!stopping && (fds[i].fd == -1 || fds[i].revents == 0)))
                continue;
            if (!drainInto(srcs[i], rig, sinks[i], units[i]))
                srcs[i] = -1; /* end of file: ignore from now on */
        }
    }
    std::lock_guard<std::mutex> hold(rig->lock);
    // Wakes an askReader that would otherwise wait out its ten seconds for a thread that has
    // ended.
    rig->reader_done = true;
    rig->changed.notify_all();
}

/* ------------------------------------------------------------------ */
/* Start and stop                                                     */
/* ------------------------------------------------------------------ */

static void releaseRig(quillo_rig* rig)
{
    // Works on a rig built only in part, since unopened descriptors are -1. The reader must have
    // ended or never started, or it would use closed descriptors.
    for (int u = 0; u < 2; ++u) {
        closeFd(&rig->eye_master[u]);
        closeFd(&rig->eye_slave[u]);
    }
    closeFd(&rig->out_master);
    closeFd(&rig->out_slave);
    closeFd(&rig->err_read);
    closeFd(&rig->wake[0]);
    closeFd(&rig->wake[1]);
    // The tmpfs was mounted only in the child's namespace, so here the directory is empty and
    // rmdir is enough.
    if (!rig->stage.empty())
        rmdir(rig->stage.c_str());
    rig->stage.clear();
}

static int failRig(quillo_rig* rig, const std::string& why)
{
    // The message is made before the clean-up, whose calls may change errno. With errno 0 the
    // reason stands alone.
    rig->error = why + (errno != 0 ? std::string(": ") + strerror(errno) : std::string());
    releaseRig(rig);
    return -1;
}

static void planPaths(RigChildPlan* plan, const quillo_rig_options& options, const std::string eyeSlave[2])
{
    const char* nodes[3] = {"null", "zero", "urandom"};
    for (int i = 0; i < 3; ++i) {
        plan->node_src[i] = std::string("/dev/") + nodes[i];
        plan->node_dst[i] = plan->stage + "/" + nodes[i];
    }
    plan->pts = plan->stage + "/pts";
    plan->ptmx = plan->stage + "/ptmx";
    plan->shm = plan->stage + "/shm";
    // Unit 0 is ttyS1 and unit 1 is ttyS0; bindRigEye has to keep the same crossing.
    const char* ttys[2] = {"ttyS1", "ttyS0"};
    for (int u = 0; u < 2; ++u) {
        plan->eye_src[u] = options.port_present[u] ? eyeSlave[u] : std::string();
        plan->eye_dst[u] = plan->stage + "/" + ttys[u];
    }
    plan->mem = plan->stage + "/mem";
    plan->workdir = options.workdir;
}

/* The child writes errno and a reason into the status pipe when it fails;
 * a successful execve closes the pipe without a word. */
static int collectChildStatus(quillo_rig* rig, int statusRead)
{
    char buf[512];
    ssize_t total = 0;
    for (;;) {
        // Holds back one byte of the buffer for the terminating null set below.
        ssize_t n = read(statusRead, buf + total, sizeof buf - 1 - (size_t)total);
        if (n > 0 && (total += n) < (ssize_t)sizeof buf - 1)
            continue;
        if (n == -1 && errno == EINTR)
            continue;
        break;
    }
    close(statusRead);
    // Nothing but end of file: execve succeeded and closed the child's end.
    if (total == 0)
        return 0;
    int childErrno = 0;
    memcpy(&childErrno, buf, sizeof childErrno);
    buf[total] = '\0';
    // The child is exiting after its report, so it is reaped here and pid set to -1; a later stop
    // then has nothing to kill.
    waitpid(rig->pid, &rig->status, 0);
    rig->pid = -1;
    // Puts the child's error where failRig looks for it. EPERM with "cannot bind /dev/shm" reads
    // "daemon start-up: cannot bind /dev/shm: Operation not permitted".
    errno = childErrno;
    return failRig(rig, std::string("daemon start-up: ") + (buf + sizeof childErrno));
}

int startQuilloRig(quillo_rig* rig, const quillo_rig_options& options)
{
    // Being without root sets no errno, and an old value would otherwise end up in the message.
    errno = 0;
    if (geteuid() != 0)
        return failRig(rig, "the rig needs root (mount namespace)");
    {
        /* A rig may be started again after a stop: no fault carries over. */
        std::lock_guard<std::mutex> hold(rig->lock);
        rig->reader_done = false;
        for (int u = 0; u < 2; ++u) {
            rig->eye_held[u] = false;
            rig->eye_unplug[u] = false;
            // -1 stands for no fill done yet, the state serveEyeRequests acts on once a hold is
            // asked for.
            rig->eye_fill[u] = -1;
            rig->eye_skip[u] = 0;
            rig->eye_room[u] = 0;
            rig->eye_plug[u] = -1;
        }
        rig->eye_cooked = options.eye_cooked;
    }
    std::string eyeSlave[2];
    // Both units get a pty even if a port is to be absent; port_present only decides whether the
    // daemon sees a node for it.
    for (int u = 0; u < 2; ++u) {
        if (openRawPty(&rig->eye_master[u], &rig->eye_slave[u], &eyeSlave[u], !options.eye_cooked) != 0)
            return failRig(rig, "cannot open a pty for an eye unit");
    }
    if (openStdoutSink(rig, options.stdout_pipe || options.journal_stream) != 0)
        return failRig(rig, "cannot open a pty or pipe for standard output");
    int errPipe[2];
    int statusPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0)
        return failRig(rig, "pipe");
    // From here failRig closes the reading end. The writing ends belong to this function, so each
    // error path below closes them itself.
    rig->err_read = errPipe[0];
    fcntl(rig->err_read, F_SETFL, O_NONBLOCK);
    if (pipe2(rig->wake, O_CLOEXEC) != 0 || pipe2(statusPipe, O_CLOEXEC) != 0) {
        close(errPipe[1]);
        return failRig(rig, "pipe");
    }
    char stage[] = "/tmp/quillo-rig-XXXXXX";
    if (mkdtemp(stage) == NULL) {
        close(errPipe[1]);
        close(statusPipe[0]);
        close(statusPipe[1]);
        return failRig(rig, "mkdtemp");
    }
    rig->stage = stage;

    RigChildPlan plan;
    struct stat ns;
    plan.parent_ns = stat("/proc/self/ns/mnt", &ns) == 0 ? ns.st_ino : 0;
    plan.stage = rig->stage;
    planPaths(&plan, options, eyeSlave);
    plan.out_slave = rig->out_slave;
    plan.err_write = options.journal_stream ? rig->out_slave : errPipe[1];
    plan.status_write = statusPipe[1];
    std::string daemon = options.daemon.empty() ? quilloRigBinDir() + "/quillo-eyesound" : options.daemon;
    // These strings and the environment strings below must live until the fork, as the plan only
    // points into them.
    std::vector<std::string> argvStrings =
        commandLine(options.use_default_emulator ? quilloRigEmulator() : options.emulator, daemon, options.args);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != NULL; ++e)
        envStrings.push_back(*e);
    envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
    struct stat sink;
    // systemd gives this variable as the device and inode numbers of the stream, so it is built
    // from the pipe the daemon really gets. Standard error goes to that same pipe in this mode.
    if (options.journal_stream && fstat(rig->out_slave, &sink) == 0)
        envStrings.push_back("JOURNAL_STREAM=" + std::to_string((unsigned long long)sink.st_dev) + ":" +
                             std::to_string((unsigned long long)sink.st_ino));
    plan.argv = pointers(argvStrings);
    plan.envp = pointers(envStrings);

    rig->pid = fork();
    if (rig->pid == 0)
        runRigChild(plan);
    // The parent's copies have to go: with its own writing end open, collectChildStatus would
    // never see end of file, and neither would the reader on standard error.
    close(errPipe[1]);
    close(statusPipe[1]);
    if (rig->pid == -1) {
        close(statusPipe[0]);
        return failRig(rig, "fork");
    }
    if (collectChildStatus(rig, statusPipe[0]) != 0)
        return -1;
    // Started last, so a failed start leaves no thread to join, and the plan's fork happens before
    // this rig has a second thread.
    rig->reader = std::thread(readRig, rig);
    return 0;
}

// True once there is no child left to wait for. Setting pid to -1 keeps later calls from waiting
// for or killing a number the system may have given to another process.
static bool reapRig(quillo_rig* rig, int options)
{
    if (rig->pid <= 0)
        return true;
    pid_t r = waitpid(rig->pid, &rig->status, options);
    if (r == rig->pid || (r == -1 && errno == ECHILD)) {
        rig->pid = -1;
        return true;
    }
    return false;
}

// The order matters: the daemon dies first, then the reader drains what is left and ends, and only
// then are its descriptors closed. Repeated calls are harmless and return the same raw wait
// status.
int stopQuilloRig(quillo_rig* rig)
{
    if (rig->pid > 0) {
        kill(rig->pid, SIGKILL);
        reapRig(rig, 0);
    }
    if (rig->reader.joinable()) {
        char c = 1;
        ssize_t w = write(rig->wake[1], &c, 1);
        (void)w;
        rig->reader.join();
    }
    releaseRig(rig);
    return rig->status;
}

quillo_rig::~quillo_rig()
{
    stopQuilloRig(this);
}

// Looks every 5 ms and checks the child before the clock, so a timeout of 0 still notices a daemon
// that has already gone. `status` is written only on success.
bool waitQuilloRigExit(quillo_rig* rig, int timeout_ms, int* status)
{
    int64_t deadline = quilloRigNow() + (int64_t)timeout_ms * 1000;
    while (!reapRig(rig, WNOHANG)) {
        if (quilloRigNow() >= deadline)
            return false;
        usleep(5000);
    }
    if (status != nullptr)
        *status = rig->status;
    return true;
}

bool isQuilloRigRunning(quillo_rig* rig)
{
    return !reapRig(rig, WNOHANG);
}

/* ------------------------------------------------------------------ */
/* Eye line faults                                                    */
/* ------------------------------------------------------------------ */

/* Hands a changed request to the reader and waits until it has acted. */
static int askReader(quillo_rig* rig, std::unique_lock<std::mutex>& hold)
{
    // Each request takes the next number and waits for the reader to reach it. The caller holds
    // the lock and has already changed the fields; the wait releases it so the reader can work.
    unsigned asked = ++rig->eye_asked;
    char c = 2;
    if (write(rig->wake[1], &c, 1) != 1)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The signed difference stays right when the counter wraps: done 4294967295 and asked 0 give
    // -1, so it goes on waiting.
    while ((int)(rig->eye_done - asked) < 0 && !rig->reader_done) {
        if (rig->changed.wait_until(hold, deadline) == std::cv_status::timeout)
            return -1;
    }
    // A reader that has ended can no longer be relied on to have acted, so this counts as a
    // failure.
    return rig->reader_done ? -1 : 0;
}

static bool rigEyeUsable(quillo_rig* rig, int unit)
{
    return (unit == 0 || unit == 1) && rig->reader.joinable() && rig->wake[1] != -1;
}

/* A hold that fills the line to the brim (room 0) or but for `room`. */
static long holdRigEye(quillo_rig* rig, int unit, size_t room)
{
    if (!rigEyeUsable(rig, unit))
        return -1;
    std::unique_lock<std::mutex> hold(rig->lock);
    // One hold at a time, and none on a unit whose line is unplugged.
    if (rig->eye_held[unit] || rig->eye_unplug[unit])
        return -1;
    rig->eye_held[unit] = true;
    // The value that tells the reader to fill the line; it replaces it with the number of filler
    // bytes or leaves -1 on failure.
    rig->eye_fill[unit] = -1;
    rig->eye_room[unit] = room;
    if (askReader(rig, hold) != 0)
        return -1;
    return rig->eye_fill[unit];
}

long holdQuilloRigEye(quillo_rig* rig, int unit)
{
    return holdRigEye(rig, unit, 0);
}

long narrowQuilloRigEye(quillo_rig* rig, int unit, size_t room)
{
    // 0 is refused here because holdRigEye takes it as a request to fill the line completely.
    if (room < 1 || room > QUILLO_PTY_ROOM_MAX)
        return -1;
    return holdRigEye(rig, unit, room);
}

int releaseQuilloRigEye(quillo_rig* rig, int unit)
{
    if (!rigEyeUsable(rig, unit))
        return -1;
    std::unique_lock<std::mutex> hold(rig->lock);
    if (!rig->eye_held[unit])
        return -1;
    // The reader polls the line again from now on. Filler still queued comes in ahead of the
    // daemon's later bytes and is dropped through eye_skip.
    rig->eye_held[unit] = false;
    rig->eye_fill[unit] = -1;
    return askReader(rig, hold);
}

int unplugQuilloRigEye(quillo_rig* rig, int unit)
{
    if (!rigEyeUsable(rig, unit))
        return -1;
    std::unique_lock<std::mutex> hold(rig->lock);
    // Stays set until a new master is plugged in, so replugQuilloRigEye can tell that the unit is
    // out. A hold ends with the line it was on.
    rig->eye_unplug[unit] = true;
    rig->eye_held[unit] = false;
    return askReader(rig, hold);
}

/*
 * A new pty for a unit, made in the daemon's own devpts instance (reached
 * through /proc/PID/root), so that the daemon's namespace can bind it:
 * a bind may not reach across namespaces. `number` is its pts number.
 */
static int openDaemonPty(quillo_rig* rig, int* master, int* slave, int* number)
{
    std::string root = "/proc/" + std::to_string(rig->pid) + "/root/dev/";
    int unlock = 0;
    *master = open((root + "ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master == -1)
        return -1;
    // Unlocks and numbers the pty by ioctl, since a path from ptsname would be looked up in this
    // process's own /dev/pts, another instance.
    if (ioctl(*master, TIOCSPTLCK, &unlock) != 0 || ioctl(*master, TIOCGPTN, number) != 0 ||
        (*slave = open((root + "pts/" + std::to_string(*number)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) == -1) {
        closeFd(master);
        return -1;
    }
    struct termios t;
    tcgetattr(*slave, &t);
    // The same mode the units got at the start, so a replug does not change how bytes pass.
    if (!rig->eye_cooked)
        cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
    return 0;
}

/*
 * Binds pts `number` at the unit's node inside the daemon's namespace.
 * The dead pty's mount cannot be covered (its node is gone), so it is
 * taken away first, and until the new one is in place the node is a
 * character device without a driver: opening it fails (ENXIO), as it
 * never may open an empty file. Done by nsenter and the system's mount,
 * native programs: a threaded process (as every emulated one is) may not
 * change its namespace.
 */
static int bindRigEye(quillo_rig* rig, int unit, int number)
{
    /* The script below removes the node: never in our own namespace, where
     * it would be the machine's real serial port. */
    struct stat theirs, ours;
    std::string theirNs = "/proc/" + std::to_string(rig->pid) + "/ns/mnt";
    if (stat(theirNs.c_str(), &theirs) != 0 || stat("/proc/self/ns/mnt", &ours) != 0 || theirs.st_ino == ours.st_ino)
        return -1;
    // The same crossing of units and ports as in planPaths.
    const std::string node = unit == 0 ? "/dev/ttyS1" : "/dev/ttyS0";
    // Errors from umount are ignored, as the mount may already be gone. mknod and mount are joined
    // by &&, so the exit status is that of the new node.
    std::vector<std::string> argvStrings = {
        resolveProgram("nsenter"), "--mount=/proc/" + std::to_string(rig->pid) + "/ns/mnt", "--", "/bin/sh", "-c",
        "umount -l " + node + " 2>/dev/null; rm -f " + node + "; mknod " + node + " c 0 0 && mount --bind /dev/pts/" +
            std::to_string(number) + " " + node};
    std::vector<char*> argv = pointers(argvStrings);
    pid_t child = fork();
    if (child == 0) {
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    int status = -1;
    if (child == -1 || waitpid(child, &status, 0) != child)
        return -1;
    // Anything but a normal exit with 0 is a failure, including 127 when nsenter could not be run.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int plugQuilloRigEye(quillo_rig* rig, int unit)
{
    if (unplugQuilloRigEye(rig, unit) != 0)
        return -1;
    return replugQuilloRigEye(rig, unit);
}

// Needs an unplug first. The new line is handed to the reader before the node is bound, so the
// master is already being read when the daemon can open it.
int replugQuilloRigEye(quillo_rig* rig, int unit)
{
    if (!rigEyeUsable(rig, unit) || rig->pid <= 0)
        return -1;
    int master = -1;
    int slave = -1;
    int number = -1;
    if (openDaemonPty(rig, &master, &slave, &number) != 0)
        return -1;
    {
        std::unique_lock<std::mutex> hold(rig->lock);
        // Checked again under the lock: the unit must be marked out and its old master closed by
        // the reader. Otherwise the new pair is dropped.
        if (!rig->eye_unplug[unit] || rig->eye_master[unit] != -1) {
            close(master);
            close(slave);
            return -1;
        }
        closeFd(&rig->eye_slave[unit]);
        rig->eye_slave[unit] = slave;
        // Ownership of the master passes to the reader, which moves it into eye_master.
        rig->eye_plug[unit] = master;
        if (askReader(rig, hold) != 0)
            return -1;
    }
    // Outside the lock, because it waits for a child process and the reader needs the lock to
    // store what it reads.
    return bindRigEye(rig, unit, number);
}

int sendQuilloRigEye(quillo_rig* rig, int unit, const std::string& bytes)
{
    if (!rigEyeUsable(rig, unit))
        return -1;
    // The reader closes a master only under this lock, so the descriptor stays valid during the
    // write.
    std::lock_guard<std::mutex> hold(rig->lock);
    int master = rig->eye_master[unit];
    if (master == -1)
        return -1;
    // The master is non-blocking, so a full line may take only a part. That returns -1 although
    // the first bytes have gone out.
    return write(master, bytes.data(), bytes.size()) == (ssize_t)bytes.size() ? 0 : -1;
}

/* ------------------------------------------------------------------ */
/* Captured output                                                    */
/* ------------------------------------------------------------------ */

std::string quilloRigStdout(quillo_rig* rig)
{
    // The text is copied under the lock, so the caller's copy does not change while the reader
    // goes on appending.
    std::lock_guard<std::mutex> hold(rig->lock);
    return rig->out;
}

std::string quilloRigStderr(quillo_rig* rig)
{
    std::lock_guard<std::mutex> hold(rig->lock);
    return rig->err;
}

std::string quilloRigEye(quillo_rig* rig, int unit)
{
    std::lock_guard<std::mutex> hold(rig->lock);
    return rig->eye[unit];
}

size_t quilloRigEyeSize(quillo_rig* rig, int unit)
{
    std::lock_guard<std::mutex> hold(rig->lock);
    return rig->eye[unit].size();
}

int64_t quilloRigEyeTime(quillo_rig* rig, int unit, size_t index)
{
    std::lock_guard<std::mutex> hold(rig->lock);
    // The first chunk ending beyond the index holds the byte: with ends 4 and 10, byte 3 came with
    // the first read and byte 4 with the second. 0 means it has not arrived.
    for (const quillo_rig_chunk& c : rig->chunks[unit]) {
        if (index < c.end)
            return c.usec;
    }
    return 0;
}

/* Waits on the reader until `found` says yes or the time is up. */
template <typename Found>
static bool waitRig(quillo_rig* rig, int timeout_ms, Found found)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> hold(rig->lock);
    // `found` runs with the lock held and must not take it again. It is asked before the first
    // wait, so text already there is found at once.
    while (!found()) {
        // Asked once more after a timeout, since the last bytes may have come in just as the time
        // ran out.
        if (rig->changed.wait_until(hold, deadline) == std::cv_status::timeout)
            return found();
    }
    return true;
}

static bool waitText(quillo_rig* rig, const std::string* text, const std::string& needle, size_t from,
                     int timeout_ms, size_t* at)
{
    return waitRig(rig, timeout_ms, [&] {
        // An offset beyond the present end is no error: the text may still grow up to it.
        if (from > text->size())
            return false;
        // Searches all of the text from `from` after each change, so a needle split over two reads
        // is still found.
        size_t pos = text->find(needle, from);
        if (pos == std::string::npos)
            return false;
        if (at != nullptr)
            *at = pos;
        return true;
    });
}

bool waitQuilloRigEye(quillo_rig* rig, int unit, const std::string& needle, size_t from, int timeout_ms, size_t* at)
{
    return waitText(rig, &rig->eye[unit], needle, from, timeout_ms, at);
}

bool waitQuilloRigEyeSize(quillo_rig* rig, int unit, size_t size, int timeout_ms)
{
    return waitRig(rig, timeout_ms, [&] { return rig->eye[unit].size() >= size; });
}

bool waitQuilloRigStdout(quillo_rig* rig, const std::string& needle, size_t from, int timeout_ms, size_t* at)
{
    return waitText(rig, &rig->out, needle, from, timeout_ms, at);
}

bool waitQuilloRigStderr(quillo_rig* rig, const std::string& needle, size_t from, int timeout_ms)
{
    return waitText(rig, &rig->err, needle, from, timeout_ms, nullptr);
}

/* ------------------------------------------------------------------ */
/* quilloctl                                                          */
/* ------------------------------------------------------------------ */

static std::string readWholeFile(int fd)
{
    std::string text;
    char buf[4096];
    // The child wrote through the same open file, so the shared position stands at the end of its
    // output.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    return text;
}

// Returns the child's pid to the caller, or -1 when fork failed. The command line is built before
// the fork, so the child makes only system calls; an exec that fails ends it with 127.
static pid_t spawnQuilloCtl(const std::vector<std::string>& args, int outFd, int errFd)
{
    std::vector<std::string> argvStrings = commandLine(quilloRigEmulator(), quilloRigBinDir() + "/quilloctl", args);
    std::vector<char*> argv = pointers(argvStrings);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execve(argv[0], argv.data(), environ);
    _exit(127);
}

int runQuilloCtl(const std::vector<std::string>& args, std::string* out, std::string* err)
{
    // Files instead of pipes: the child can write any amount without blocking while the parent
    // only waits for it to end.
    char outName[] = "/tmp/quilloctl-out-XXXXXX";
    char errName[] = "/tmp/quilloctl-err-XXXXXX";
    int outFd = mkostemp(outName, O_CLOEXEC);
    int errFd = mkostemp(errName, O_CLOEXEC);
    if (outFd == -1 || errFd == -1) {
        closeFd(&outFd);
        closeFd(&errFd);
        return -1;
    }
    // The names go at once; the files live on through the open descriptors and vanish when those
    // are closed.
    unlink(outName);
    unlink(errName);
    pid_t pid = spawnQuilloCtl(args, outFd, errFd);
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    if (out != nullptr)
        *out = readWholeFile(outFd);
    if (err != nullptr)
        *err = readWholeFile(errFd);
    close(outFd);
    close(errFd);
    // -1 covers a failed fork and a death by signal, so it cannot be confused with an exit code,
    // which is 0 to 255.
    if (pid <= 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int startQuilloCtlServe(quillo_ctl_serve* serve, const std::vector<std::string>& extra)
{
    static int counter = 0;
    // Process id and counter together keep serves of parallel test runs, and several within one
    // run, apart.
    serve->pidfile = "/tmp/quillo-rig-serve-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".pid";
    // A leftover file of that name would make the loop below report readiness too early.
    unlink(serve->pidfile.c_str());
    /* Tests own the block: a serve they killed a moment ago leaves its
     * heartbeat fresh, and the restart must take the block over. */
    std::vector<std::string> args = {"serve", "--force", "--pidfile", serve->pidfile};
    args.insert(args.end(), extra.begin(), extra.end());
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    serve->pid = spawnQuilloCtl(args, null, 2);
    close(null);
    if (serve->pid <= 0)
        return -1;
    /* The pid file is written once the block is created and zero-filled. */
    for (int i = 0; i < 1000; ++i) {
        if (access(serve->pidfile.c_str(), F_OK) == 0)
            return 0;
        // The process has ended before it was ready. It is reaped by this call, so pid is cleared
        // to keep a later stop from signalling it.
        if (waitpid(serve->pid, NULL, WNOHANG) == serve->pid) {
            serve->pid = -1;
            return -1;
        }
        usleep(5000);
    }
    // 1000 rounds of 5 ms, at least five seconds, went by without the file.
    stopQuilloCtlServe(serve);
    return -1;
}

int stallQuilloCtlServe(quillo_ctl_serve* serve)
{
    return runQuilloCtl({"--inject-faults", "stall", "--pidfile", serve->pidfile});
}

int resumeQuilloCtlServe(quillo_ctl_serve* serve)
{
    return runQuilloCtl({"resume", "--pidfile", serve->pidfile});
}

void stopQuilloCtlServe(quillo_ctl_serve* serve)
{
    if (serve->pid <= 0)
        return;
    // SIGTERM lets the process end in its own way; the wait then blocks until it has, so the pid
    // file is removed only afterwards.
    kill(serve->pid, SIGTERM);
    waitpid(serve->pid, NULL, 0);
    serve->pid = -1;
    unlink(serve->pidfile.c_str());
}

quillo_ctl_serve::~quillo_ctl_serve()
{
    stopQuilloCtlServe(this);
}

/* ------------------------------------------------------------------ */
/* Direct block access                                                */
/* ------------------------------------------------------------------ */

int isolateQuilloShm(void)
{
    // Applies to the calling thread and to what it starts later, so it has to come before the rig
    // and quilloctl are started; they then share this /dev/shm.
    if (unshare(CLONE_NEWNS) != 0)
        return -1;
    /* Private first, so the tmpfs below never shows in the machine's tree. */
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
        return -1;
    return mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
}

quillo_xctrl_block* mapQuilloBlock(void)
{
    // Opens without creating: with no block present the result is null.
    int fd = shm_open(QUILLO_XCTRL_SHM_NAME, O_RDWR, 0);
    if (fd == -1)
        return nullptr;
    struct stat st;
    void* map = MAP_FAILED;
    // Touching a page beyond the end of the object would raise SIGBUS, so one smaller than the
    // block is not mapped.
    if (fstat(fd, &st) == 0 && st.st_size >= (off_t)sizeof(quillo_xctrl_block))
        map = mmap(NULL, sizeof(quillo_xctrl_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the object in use by itself and does not need the descriptor.
    close(fd);
    return map == MAP_FAILED ? nullptr : (quillo_xctrl_block*)map;
}

void unmapQuilloBlock(quillo_xctrl_block* block)
{
    if (block != nullptr)
        munmap(block, sizeof *block);
}

void removeQuilloBlock(void)
{
    // Only the name goes: processes that have the block mapped keep it, while a later open no
    // longer finds it.
    shm_unlink(QUILLO_XCTRL_SHM_NAME);
}
