/*
 * Helpers shared by the inter-process tests: run-unique names that are
 * removed again whatever happens to the test, log capture, trace filter
 * and forked children.
 */
#ifndef TESTS_IPC_IPCTESTSUPPORT_H
#define TESTS_IPC_IPCTESTSUPPORT_H

#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ipc/TAVOIPC.h"
#include "foundation/log/CSLog.h"

namespace ipctest {

/* A name no other run and no other test of this run uses. */
inline std::string uniqueName(const char* tag)
{
    static int counter = 0;
    return "/quilloipc_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" + tag;
}

/* Removes every registered shared-memory and semaphore name when the test
 * ends, passed or failed. */
class NameGuard {
public:
    NameGuard() = default;
    NameGuard(const NameGuard&) = delete;
    NameGuard& operator=(const NameGuard&) = delete;
    ~NameGuard()
    {
        for (const std::string& n : mShm)
            shm_unlink(n.c_str());
        for (const std::string& n : mSem)
            sem_unlink(n.c_str());
    }
    std::string shm(const char* tag)
    {
        mShm.push_back(uniqueName(tag));
        return mShm.back();
    }
    std::string sem(const char* tag)
    {
        mSem.push_back(uniqueName(tag));
        return mSem.back();
    }
    /* A pair (or queue) base name: both derived semaphores are removed. */
    std::string pair(const char* tag)
    {
        std::string base = uniqueName(tag);
        mSem.push_back(base + "Access");
        mSem.push_back(base + "Resource");
        return base;
    }

private:
    std::vector<std::string> mShm;
    std::vector<std::string> mSem;
};

/* Sets the trace filter for one scope. */
class TraceFilter {
public:
    explicit TraceFilter(unsigned long long bits) : mOld(com_vyx::CSLog::getTraceFilter())
    {
        com_vyx::CSLog::setTraceFilter(bits);
    }
    ~TraceFilter() { com_vyx::CSLog::setTraceFilter(mOld); }

private:
    unsigned long long mOld;
};

struct Captured {
    std::string out;
    std::string err;
};

/* Runs fn with standard output and error captured. */
inline Captured capture(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    Captured c;
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

inline int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

const char INVALID_ARG[] = "Invalid or null argument/variable";

inline int semValue(sem_t* sem)
{
    int v = -1;
    sem_getvalue(sem, &v);
    return v;
}

/* Forks a child that runs fn and exits with its result (killed by an
 * alarm instead of hanging the suite). Returns the child's pid. */
inline pid_t forkChild(const std::function<int()>& fn, unsigned alarmSeconds = 120)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(alarmSeconds);
        int rc = fn();
        _exit(rc);
    }
    return pid;
}

/* The child's exit code, or -1 when it did not exit normally. */
inline int waitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ipctest

#endif
