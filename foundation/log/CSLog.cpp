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
#include <string.h>
#include <sys/time.h>

#include <iomanip>
#include <iostream>

namespace com_vyx {

namespace {
const char* const DEF_COLOUR_RED = "\033[22;31m";
const char* const DEF_COLOUR_YELLOW = "\033[22;33m";
const char* const DEF_COLOUR_GREEN = "\033[22;32m";
const char* const DEF_COLOUR_RESET = "\033[01;37m";
const char* const DEF_COLOUR_NONE = "";
}  // namespace

unsigned long long CSLog::sTraceFilter = 0;
bool CSLog::sShowLevel = true;
bool CSLog::sShowTimestamp = true;
bool CSLog::sShowAdditionalInfo = true;
bool CSLog::sUseColours = true;
// Never deleted: records may be written by threads still running while the
// process exits.
utils::Mutex* CSLog::sMutex = new utils::Mutex();
const char* CSLog::COLOUR_RED = DEF_COLOUR_RED;
const char* CSLog::COLOUR_YELLOW = DEF_COLOUR_YELLOW;
const char* CSLog::COLOUR_GREEN = DEF_COLOUR_GREEN;
const char* CSLog::COLOUR_RESET = DEF_COLOUR_RESET;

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
    switch (mType) {
    case ERROR:
        std::cerr << COLOUR_RED << text << COLOUR_RESET << std::endl;
        std::cerr.flush();
        break;
    case WARNING:
        std::cerr << COLOUR_YELLOW << text << COLOUR_RESET << std::endl;
        std::cerr.flush();
        break;
    case INFO:
        std::cout << text << std::endl;
        std::cout.flush();
        break;
    default:
        std::cout << COLOUR_GREEN << text << COLOUR_RESET << std::endl;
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

void CSLog::useColours(bool on) {
    sUseColours = on;
    COLOUR_RESET = on ? DEF_COLOUR_RESET : DEF_COLOUR_NONE;
    COLOUR_RED = on ? DEF_COLOUR_RED : DEF_COLOUR_NONE;
    COLOUR_GREEN = on ? DEF_COLOUR_GREEN : DEF_COLOUR_NONE;
    COLOUR_YELLOW = on ? DEF_COLOUR_YELLOW : DEF_COLOUR_NONE;
}

}  // namespace com_vyx
