/*
 * WaveCheck.h - the report of quillo-wavecheck.
 *
 * Builds the wave repository with the daemon's own code and default
 * directory rules, then reports which built-in sounds loaded, every sound ID
 * of the sound index with its meaning and files, and every file that is
 * missing, cut short or whose header is refused. The configuration is also
 * read on its own, by the daemon's rules, so that what the daemon passes over
 * without a word is reported: entries it ignores (with the reason), numbers
 * it reads otherwise than written, files past the 512 it indexes, names that
 * lead out of the wave directory (never opened here). Only regular files
 * are opened, never in a way that blocks. Opens no audio device.
 */
#ifndef TOOLS_WAVECHECK_WAVECHECK_H
#define TOOLS_WAVECHECK_WAVECHECK_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

/* What a WAV file holds, as far as the sound subsystem is concerned. */
struct WaveFileVerdict {
    bool loads = false;       /* header accepted, samples to play */
    int dataSize = 0;         /* sample bytes the header announces */
    long fileSampleBytes = 0; /* sample bytes actually in the file */
    std::string reason;       /* why it does not load */
    std::string note;         /* what plays differently from the file */
};

/* The group the service runs in besides root's own (its unit's
 * SupplementaryGroups=). */
#define QUILLO_SERVICE_GROUP "quillo"

/*
 * Why the service could not read path although this process may: it runs
 * as root without the right to override file permissions, so a file of
 * another owner needs its group's bits (group root or QUILLO_SERVICE_GROUP)
 * or the others' bits, and every folder on the way its search bit. Result:
 * the reason, or "" when it can read it (or path does not exist).
 */
std::string quilloServiceReadFault(const std::string& path);

/* Checks path with the header code the daemon uses, and whether the
 * service may read it. buffered: the file is
 * loaded into memory (its stereo size must stay an int). */
WaveFileVerdict checkWaveFile(const std::string& path, bool buffered);

/* One file the daemon indexes for a sound ID, as the configuration lists
 * it. */
struct QuilloConfigListing {
    std::string file;
    int32_t soundId = -1;
    long line = 0;
};

/* The configuration as the daemon reads it. */
struct QuilloConfigAudit {
    bool readable = false;
    std::string fault;                          /* why it cannot be read */
    std::vector<QuilloConfigListing> listings;  /* what the daemon indexes, in its order */
    std::vector<std::string> ignored;           /* entries ignored or misread, each with its reason */
};

/* Most distinct files the daemon indexes; the ones after are dropped. */
#define QUILLO_INDEXED_FILES_MAX 512

/* Reads cfg (a regular file only) with the daemon's rules. */
QuilloConfigAudit auditQuilloConfig(const std::string& cfg);

/* The distinct files of audit in the order the daemon gives them wave IDs. */
std::vector<std::string> quilloIndexedFiles(const QuilloConfigAudit& audit);

/* Whether a file name of the configuration leads out of the wave
 * directory (a ".." step). */
bool leavesQuilloWaveDirectory(const std::string& name);

/* Whether name has the form of quillo-wavepack's temporary files:
 * ".<file>.XXXXXX", <file> a WAV or the configuration. */
bool isQuilloPackTemporary(const std::string& name);

/*
 * The temporary files in dir left by quillo-wavepack runs that died: those
 * no live run holds locked. With remove, each is removed while held locked.
 * Result: their names.
 */
std::vector<std::string> findQuilloPackLeftovers(const std::string& dir, bool remove);

/* The meaning of a sound ID: "speech 12", "Amputation, Dizzy, ...". */
std::string describeSoundID(int32_t id);

/*
 * Sets the wave directory as the daemon's -wavP option does (path + '/'),
 * when waveDir is not NULL; builds the repository; writes the report to out.
 * Result: 0 when everything listed loads, 1 otherwise, 2 when the directory
 * cannot be used at all.
 */
int runQuilloWaveCheck(const char* waveDir, FILE* out);

/* runQuilloWaveCheck with the daemon's own console output (its start-up
 * lines, log records and parser messages) silenced; out must therefore be
 * neither standard output nor standard error. */
int runQuilloWaveCheckQuietly(const char* waveDir, FILE* out);

#endif
