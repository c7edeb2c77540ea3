/*
 * CSLog.h - log records.
 *
 * A record lives on the caller's stack for one statement: the constructor
 * writes the line's prefix (time, level, file, line, thread, trace bit),
 * the caller streams the message into getStream(), and the destructor
 * writes the whole line at once under a process-wide lock, so lines of
 * different threads never interleave.
 *
 * Error and warning lines go to std::cerr (red, yellow), info lines to
 * std::cout uncoloured, trace lines to std::cout in green. By default the
 * colours are written only to a stream that is a terminal (as
 * followJournalStream last found it): a file or pipe gets plain lines, for
 * the daemon and the tools alike. useColours() makes the choice for every
 * stream; useColoursOnTerminal() returns to the default. Trace records
 * are built by callers only when getTraceFilter() holds their bit; the
 * class itself never filters.
 *
 * Under systemd's journal each line starts with its syslog priority ("<3>"
 * error, "<4>" warning, "<6>" info, "<7>" trace and anything else), so the
 * journal files it at that priority, and carries no colour codes; the rest
 * of the line is unchanged. A stream is taken for the journal's only when
 * JOURNAL_STREAM names its device and inode, so output redirected
 * elsewhere (a terminal, a file, a pipe) keeps exactly the plain lines.
 *
 * Console lines that are not records (printf to standard output) get the
 * same treatment by starting with consolePriority(level): "<3>" and so on
 * while standard output is the journal's, "" otherwise.
 */
#ifndef FOUNDATION_LOG_CSLOG_H
#define FOUNDATION_LOG_CSLOG_H

#include <ostream>
#include <sstream>

#include "foundation/log/CSMutex.h"

namespace com_vyx {

class CSLog {
public:
    // A fixed underlying type, so any other value is a valid (UNKNOWN) level.
    enum Type : int { ERROR = 0, WARNING = 1, INFO = 2, TRACE = 3 };

    CSLog(Type type, const char* file, int line, unsigned long long traceBit);
    virtual ~CSLog();

    std::ostream& getStream() { return mStream; }

    static unsigned long long getTraceFilter();
    static void setTraceFilter(unsigned long long filter);
    static void showLevel(bool on);
    static void showTimestamp(bool on);
    static void showAdditionalInformation(bool on);
    // Colours on every stream (on) or on none (off), terminal or not.
    static void useColours(bool on);
    // The default: colours where the stream is a terminal, none elsewhere.
    static void useColoursOnTerminal();
    // Compares JOURNAL_STREAM with standard output and error and sets
    // sJournalStdout / sJournalStderr, and sTerminalStdout / sTerminalStderr
    // from whether they are terminals. Run by the static initialisation of
    // the log; run it again after redirecting either stream.
    static void followJournalStream();
    // The priority prefix of a console line on standard output.
    static const char* consolePriority(Type type);

    static unsigned long long sTraceFilter;
    static bool sShowLevel;
    static bool sShowTimestamp;
    static bool sShowAdditionalInfo;
    static bool sUseColours;
    static bool sColoursOnTerminalOnly;
    static bool sTerminalStdout;
    static bool sTerminalStderr;
    static bool sJournalStdout;
    static bool sJournalStderr;
    static utils::Mutex* sMutex;
    static const char* COLOUR_RED;
    static const char* COLOUR_YELLOW;
    static const char* COLOUR_GREEN;
    static const char* COLOUR_RESET;

    CSLog(const CSLog&) = delete;
    CSLog& operator=(const CSLog&) = delete;

protected:
    void addCurrentTime();
    void addLogLevelName();
    void addFilename();
    void addThreadId();

private:
    std::ostringstream mStream;
    Type mType;
    const char* mFile;
    int mLine;
    unsigned long long mTraceBit;
};

}  // namespace com_vyx

/* Trace bits in use: argument checks and general tracing, data-lock trace. */
#define TAVO_TRACE_GENERAL 0x80ULL
#define TAVO_TRACE_DATALOCK 0x2ULL

/*
 * Convenience for the common record shapes. LOG_ERROR(...) << "text";
 * builds a record on the stack for the statement only.
 */
#define TAVO_LOG(type, bit) com_vyx::CSLog(com_vyx::CSLog::type, __FILE__, __LINE__, bit).getStream()
#define LOG_ERROR TAVO_LOG(ERROR, 0)
#define LOG_WARNING TAVO_LOG(WARNING, 0)
#define LOG_INFO TAVO_LOG(INFO, 0)
/* Trace records are built only when the filter holds the bit. */
#define LOG_TRACE(bit) \
    if (!(com_vyx::CSLog::getTraceFilter() & (bit))) {} else TAVO_LOG(TRACE, bit)

/* What a failure line printed on standard output starts with, so the
 * journal files it at error priority: printf("%s...", TAVO_CONSOLE_ERROR). */
#define TAVO_CONSOLE_ERROR com_vyx::CSLog::consolePriority(com_vyx::CSLog::ERROR)

/* The argument-check record every public function writes on bad input. */
#define TAVO_TRACE_INVALID_ARG() \
    LOG_TRACE(TAVO_TRACE_GENERAL) << "Invalid or null argument/variable"

#endif
