/*
 * FuzzSupport.cpp - reporting and scratch files for the fuzz targets.
 */
#include "FuzzSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace quillofuzz {

namespace {

/* Taken before the fuzzer's main runs, so it outlives -close_fd_mask. */
int reportFd()
{
    // The first call makes the duplicate and later calls return the same number. The initialiser
    // of kReportFdAtLoad makes that first call while static objects are set up.
    static int fd = dup(2);
    return fd;
}
const int kReportFdAtLoad = reportFd();

std::vector<std::string>& tempDirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

/* The scratch folders hold plain files only. */
void removeTempDirs()
{
    for (const std::string& dir : tempDirs()) {
        DIR* d = opendir(dir.c_str());
        if (d != NULL) {
            for (struct dirent* e = readdir(d); e != NULL; e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlink((dir + "/" + e->d_name).c_str());
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }
}

}  // namespace

void fail(const char* file, int line, const char* what)
{
    char text[1024];
    int n = snprintf(text, sizeof text, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    int fd = reportFd() >= 0 ? reportFd() : 2;
    if (n > 0 && write(fd, text, (size_t)n) < 0) {
        /* Nothing left to report through. */
    }
    (void)kReportFdAtLoad;
    // abort() runs no atexit handlers, so scratch folders are left on disk after a failed check.
    abort();
}

std::string makeTempDir(const char* stem)
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != NULL && base[0] != '\0' ? base : "/tmp") + "/" + stem + "-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable copy that ends
    // in a null byte.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == NULL)
        fail(__FILE__, __LINE__, "mkdtemp");
    // Testing tempDirs() first builds the static list before the handler is registered. Exit work
    // runs in reverse order, so the list still exists when removeTempDirs() walks it.
    if (tempDirs().empty())
        atexit(removeTempDirs);
    tempDirs().push_back(buf.data());
    return buf.data();
}

bool writeFile(const std::string& path, const void* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const char* p = (const char*)data;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of 0 counts as failure, which keeps it from spinning.
    while (size > 0) {
        ssize_t w = write(fd, p, size);
        if (w <= 0) {
            close(fd);
            return false;
        }
        p += w;
        size -= (size_t)w;
    }
    return close(fd) == 0;
}

}  // namespace quillofuzz
