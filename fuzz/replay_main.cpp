/*
 * replay_main.cpp - runs a fuzz target once on every file of the folders
 * (or the single files) named on the command line, in name order, without
 * the fuzzer: the corpus and the saved crash inputs as regression tests in
 * every build. A missing folder is skipped (crash folders exist only once
 * something was found); no input at all is a failure.
 */
/* 64-bit inode numbers and sizes also in the 32-bit build. */
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool readAll(const std::string& path, std::vector<uint8_t>* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

static void collect(const std::string& path, std::vector<std::string>* files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        printf("replay: %s not there, skipped\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == NULL) {
        fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        exit(1);
    }
    errno = 0;
    for (struct dirent* e = readdir(d); e != NULL; e = readdir(d)) {
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    if (errno != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        exit(1);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        files->push_back(path + "/" + n);
}

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], &files);
    std::vector<uint8_t> data;
    for (const std::string& f : files) {
        if (!readAll(f, &data)) {
            fprintf(stderr, "replay: cannot read %s\n", f.c_str());
            return 1;
        }
        fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), data.size());
        LLVMFuzzerTestOneInput(data.empty() ? NULL : data.data(), data.size());
    }
    printf("replay: %zu inputs, no failure\n", files.size());
    return files.empty() ? 1 : 0;
}
