/*
 * CSLog.cpp - log records: prefix in the constructor, whole line written
 * under sMutex in the destructor.
 *
 * The prefix's field alignment follows the stream's adjustment at that
 * moment: the timestamp switches the stream to left adjustment, so without
 * a timestamp the level, file and line are padded on the left instead.
 */
#include "foundation/log/CSLog.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <iomanip>
#include <iostream>

namespace com_vyx {

namespace {
const char* const DEF_COLOUR_RED = "\033[22;31m";
const char* const DEF_COLOUR_YELLOW = "\033[22;33m";
const char* const DEF_COLOUR_GREEN = "\033[22;32m";
const char* const DEF_COLOUR_RESET = "\033[01;37m";
const char* const DEF_COLOUR_NONE = "";

// JOURNAL_STREAM is "device:inode" of the stream systemd connected to the
// journal; a descriptor is that stream when fstat gives the same pair.
bool isJournalStream(int fd) {
    const char* value = getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    char end = '\0';
    if (sscanf(value, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

// The syslog priority of a level: err, warning, info, debug.
const char* journalPriority(CSLog::Type type) {
    switch (type) {
    case CSLog::ERROR: return "<3>";
    case CSLog::WARNING: return "<4>";
    case CSLog::INFO: return "<6>";
    default: return "<7>";
    }
}

bool followJournalAtStart() {
    CSLog::followJournalStream();
    return true;
}
}  // namespace

unsigned long long CSLog::sTraceFilter = 0;
bool CSLog::sShowLevel = true;
bool CSLog::sShowTimestamp = true;
bool CSLog::sShowAdditionalInfo = true;
bool CSLog::sUseColours = true;
bool CSLog::sColoursOnTerminalOnly = true;
bool CSLog::sTerminalStdout = false;
bool CSLog::sTerminalStderr = false;
bool CSLog::sJournalStdout = false;
bool CSLog::sJournalStderr = false;
// Never deleted: records may be written by threads still running while the
// process exits.
utils::Mutex* CSLog::sMutex = new utils::Mutex();
const char* CSLog::COLOUR_RED = DEF_COLOUR_RED;
const char* CSLog::COLOUR_YELLOW = DEF_COLOUR_YELLOW;
const char* CSLog::COLOUR_GREEN = DEF_COLOUR_GREEN;
const char* CSLog::COLOUR_RESET = DEF_COLOUR_RESET;
// After the statics it sets, so their constant initialisation comes first.
[[maybe_unused]] static const bool sJournalFollowed = followJournalAtStart();

CSLog::CSLog(Type type, const char* file, int line, unsigned long long traceBit)
    : mType(type), mFile(file), mLine(line), mTraceBit(traceBit) {
    if (sShowTimestamp) addCurrentTime();
    if (sShowLevel) addLogLevelName();
    if (sShowAdditionalInfo) {
        addFilename();
        mStream << std::setw(5) << mLine << "|";
        addThreadId();
    }
    if (mTraceBit != 0) {
        mStream << "TRACE:0x" << std::right << std::setfill('0') << std::setw(16) << std::hex
                << std::nouppercase << mTraceBit << "|";
        mStream << std::setfill(' ') << std::dec << std::left;
    }
}

CSLog::~CSLog() {
    sMutex->lock();
    const std::string text = mStream.str();
    const bool toStderr = mType == ERROR || mType == WARNING;
    const bool journal = toStderr ? sJournalStderr : sJournalStdout;
    const char* priority = journal ? journalPriority(mType) : "";
    // The journal shows the priority its own way; escape codes would only
    // end up in its records as text.
    // A file or pipe gets plain lines too, unless colours were asked for:
    // codes written there end up as text in whatever reads it.
    const bool terminal = toStderr ? sTerminalStderr : sTerminalStdout;
    const bool plain = journal || (sColoursOnTerminalOnly && !terminal);
    const char* reset = plain ? DEF_COLOUR_NONE : COLOUR_RESET;
    switch (mType) {
    case ERROR:
        std::cerr << priority << (plain ? DEF_COLOUR_NONE : COLOUR_RED) << text << reset << std::endl;
        std::cerr.flush();
        break;
    case WARNING:
        std::cerr << priority << (plain ? DEF_COLOUR_NONE : COLOUR_YELLOW) << text << reset << std::endl;
        std::cerr.flush();
        break;
    case INFO:
        std::cout << priority << text << std::endl;
        std::cout.flush();
        break;
    default:
        std::cout << priority << (plain ? DEF_COLOUR_NONE : COLOUR_GREEN) << text << reset << std::endl;
        std::cout.flush();
        break;
    }
    sMutex->unlock();
}

void CSLog::addCurrentTime() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    mStream << std::setw(12) << static_cast<long long>(now.tv_sec) << "." << std::left << std::setw(8)
            << static_cast<long>(now.tv_usec) << "|";
}

void CSLog::addLogLevelName() {
    const char* name;
    switch (mType) {
    case ERROR: name = "ERROR"; break;
    case WARNING: name = "WARNING"; break;
    case INFO: name = "INFO"; break;
    case TRACE: name = "TRACE"; break;
    default: name = "UNKNOWN"; break;
    }
    mStream << std::setw(7) << name << "|";
}

void CSLog::addFilename() {
    const char* name = "UNKNOWN";
    if (mFile != nullptr) {
        const char* slash = strrchr(mFile, '/');
        name = slash != nullptr ? slash + 1 : mFile;
    }
    mStream << std::setw(35) << name << "|";
}

void CSLog::addThreadId() {
    mStream << static_cast<unsigned long>(pthread_self()) << "|";
}

unsigned long long CSLog::getTraceFilter() { return sTraceFilter; }
void CSLog::setTraceFilter(unsigned long long filter) { sTraceFilter = filter; }
void CSLog::showLevel(bool on) { sShowLevel = on; }
void CSLog::showTimestamp(bool on) { sShowTimestamp = on; }
void CSLog::showAdditionalInformation(bool on) { sShowAdditionalInfo = on; }

void CSLog::followJournalStream() {
    const bool out = isJournalStream(1);
    const bool err = isJournalStream(2);
    const bool outTerminal = isatty(1) == 1;
    const bool errTerminal = isatty(2) == 1;
    // Lines being written keep the setting they started with.
    if (sMutex != nullptr) sMutex->lock();
    sJournalStdout = out;
    sJournalStderr = err;
    sTerminalStdout = outTerminal;
    sTerminalStderr = errTerminal;
    if (sMutex != nullptr) sMutex->unlock();
}

const char* CSLog::consolePriority(Type type) {
    return sJournalStdout ? journalPriority(type) : "";
}

void CSLog::useColours(bool on) {
    sUseColours = on;
    sColoursOnTerminalOnly = false;
    COLOUR_RESET = on ? DEF_COLOUR_RESET : DEF_COLOUR_NONE;
    COLOUR_RED = on ? DEF_COLOUR_RED : DEF_COLOUR_NONE;
    COLOUR_GREEN = on ? DEF_COLOUR_GREEN : DEF_COLOUR_NONE;
    COLOUR_YELLOW = on ? DEF_COLOUR_YELLOW : DEF_COLOUR_NONE;
}

void CSLog::useColoursOnTerminal() {
    useColours(true);
    sColoursOnTerminalOnly = true;
}

}  // namespace com_vyx
