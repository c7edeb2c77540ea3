// Shared objects created here open to the owner's group read-write, whatever
// the umask of the creating process: the daemon and the control process may
// run as two users of one group.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "IpcTestSupport.h"

using namespace ipctest;

namespace {

const uid_t kOtherUser = 65534; /* nobody */
const int kCannotSwitchUser = 100;

class Umask {
public:
    explicit Umask(mode_t mask) : mOld(umask(mask)) {}
    ~Umask() { umask(mOld); }

private:
    mode_t mOld;
};

std::string semaphoreFile(const std::string& name)
{
    size_t skip = name.find_first_not_of('/');
    return "/dev/shm/sem." + name.substr(skip);
}

/* The permission bits in octal, as ls shows them. */
std::string permissionsOf(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    char text[8];
    snprintf(text, sizeof text, "%04o", (unsigned)(st.st_mode & 07777));
    return text;
}

/* The objects one kind of creation leaves: shared-memory and semaphore
 * names. */
struct Created {
    std::vector<std::string> shm;
    std::vector<std::string> sem;
};

struct ModeCase {
    const char* what;
    Created (*create)(NameGuard& names);
};

Created createSegment(NameGuard& names)
{
    std::string name = names.shm("mode");
    tavo_shm_info info;
    memset(&info, 0, sizeof info);
    int fd = createTAVOSHM(name.c_str(), 4096, &info);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    return {{name}, {}};
}

Created createSemaphore(NameGuard& names)
{
    std::string name = names.sem("mode");
    tavo_sem_info info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(0, initTAVOSEM(name.c_str(), &info, 1));
    destroyTAVOSEM(&info);
    return {{}, {name}};
}

Created createSharedMutex(NameGuard& names)
{
    std::string name = names.sem("modemtx");
    tavo_sem_info info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(0, initTAVOSharedMutex(&info, name.c_str()));
    destroyTAVOSharedMutex(&info);
    return {{}, {name}};
}

Created createPair(NameGuard& names)
{
    std::string base = names.pair("modepair");
    tavo_shared_mtxcond mc;
    memset(&mc, 0, sizeof mc);
    EXPECT_EQ(0, initTAVOSharedCondMutexPair(&mc, base.c_str()));
    destroyTAVOSharedCondMutexPair(&mc);
    return {{}, {base + "Access", base + "Resource"}};
}

const ModeCase kCases[] = {
    {"segment", createSegment},
    {"semaphore", createSemaphore},
    {"shared mutex", createSharedMutex},
    {"condition pair", createPair},
};

/* In a child that has become another user of this process's group: opens
 * every object read-write and uses it. The exit code counts the failures. */
int openAsGroupPeer(const Created& objects)
{
    gid_t group = getegid();
    if (setgroups(1, &group) != 0 || setgid(group) != 0 || setuid(kOtherUser) != 0)
        return kCannotSwitchUser;
    int failures = 0;
    for (const std::string& name : objects.shm) {
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        void* map = fd == -1 ? MAP_FAILED : mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            failures++;
        } else {
            ((volatile char*)map)[0] = 1;
            munmap(map, 4096);
        }
        if (fd != -1)
            close(fd);
    }
    for (const std::string& name : objects.sem) {
        sem_t* sem = sem_open(name.c_str(), O_RDWR);
        if (sem == SEM_FAILED || sem_post(sem) != 0 || sem_wait(sem) != 0)
            failures++;
        if (sem != SEM_FAILED)
            sem_close(sem);
    }
    return failures;
}

}  // namespace

TEST(ModeTest, CreatedObjectsAreGroupReadWriteUnderUmask022)
{
    Umask mask(022);
    bool peerChecked = geteuid() == 0;
    for (const ModeCase& c : kCases) {
        NameGuard names;
        Created objects = c.create(names);
        for (const std::string& name : objects.shm)
            EXPECT_EQ("0660", permissionsOf("/dev/shm" + name)) << c.what << " " << name;
        for (const std::string& name : objects.sem)
            EXPECT_EQ("0660", permissionsOf(semaphoreFile(name))) << c.what << " " << name;

        if (!peerChecked)
            continue;
        pid_t child = forkChild([&] { return openAsGroupPeer(objects); });
        int failures = waitChild(child);
        if (failures == kCannotSwitchUser) {
            peerChecked = false;
            continue;
        }
        EXPECT_EQ(0, failures) << c.what << ": objects a process of the group cannot open read-write";
    }
    if (!peerChecked)
        GTEST_SKIP() << "modes checked; opening as another user of the group needs root";
}

// An object that exists already is opened as it is: its creator chose its
// mode.
TEST(ModeTest, ExistingSegmentKeepsItsMode)
{
    NameGuard names;
    std::string name = names.shm("keep");
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, fchmod(fd, 0600));
    close(fd);
    tavo_shm_info info;
    memset(&info, 0, sizeof info);
    fd = createTAVOSHM(name.c_str(), 4096, &info);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ("0600", permissionsOf("/dev/shm" + name));
}
