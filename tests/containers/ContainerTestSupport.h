/*
 * Shared by the container tests: capturing log records as whole lines, and
 * the fixed seeds of the randomised differential tests.
 */
#ifndef TESTS_CONTAINERS_CONTAINERTESTSUPPORT_H
#define TESTS_CONTAINERS_CONTAINERTESTSUPPORT_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/log/CSLog.h"

namespace containers_test {

/* A record reduced to level, trace bit and message, as the tests compare it. */
inline const std::string kInvalidArgTrace = "  TRACE|TRACE:0x0000000000000080|Invalid or null argument/variable";

inline std::string errorLine(const std::string& message) { return "  ERROR|" + message; }
inline std::string warningLine(const std::string& message) { return "WARNING|" + message; }

struct CapturedLog {
    std::vector<std::string> out;  /* standard output: trace and info lines */
    std::vector<std::string> err;  /* standard error: error and warning lines */
};

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

/*
 * Runs f with the given trace filter and plain, prefix-free records (no
 * colour, time stamp, file, line or thread), so that every record can be
 * compared as one whole line; restores the log settings afterwards.
 */
template <typename F>
CapturedLog captureLog(F f, unsigned long long filter = TAVO_TRACE_GENERAL)
{
    using com_vyx::CSLog;
    const unsigned long long oldFilter = CSLog::getTraceFilter();
    const bool oldTimestamp = CSLog::sShowTimestamp;
    const bool oldInfo = CSLog::sShowAdditionalInfo;
    const bool oldColours = CSLog::sUseColours;
    CSLog::setTraceFilter(filter);
    CSLog::showTimestamp(false);
    CSLog::showAdditionalInformation(false);
    CSLog::useColours(false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    CapturedLog log;
    log.err = splitLines(testing::internal::GetCapturedStderr());
    log.out = splitLines(testing::internal::GetCapturedStdout());
    CSLog::setTraceFilter(oldFilter);
    CSLog::showTimestamp(oldTimestamp);
    CSLog::showAdditionalInformation(oldInfo);
    CSLog::useColours(oldColours);
    return log;
}

/* The seeds of the differential tests; a failure message names the seed and step. */
inline const unsigned kSeeds[] = {20240611u, 7u, 991u};

}  // namespace containers_test

#endif
