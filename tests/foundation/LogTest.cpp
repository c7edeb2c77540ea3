// Log lines byte for byte: prefix fields, alignment, colours, trace field.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/CSLog.h"

using com_vyx::CSLog;

namespace {

// Restores the class-wide defaults whatever a test changed.
class LogTest : public ::testing::Test {
protected:
    // The lines are captured into files: colours are asked for, so the
    // tests of colours see them whatever the test run's own streams are.
    void SetUp() override { CSLog::useColours(true); }
    void TearDown() override {
        CSLog::showLevel(true);
        CSLog::showTimestamp(true);
        CSLog::showAdditionalInformation(true);
        CSLog::useColoursOnTerminal();
        CSLog::setTraceFilter(0);
        // The variable goes first, so that followJournalStream works from an environment without
        // it and the next test gets no priority prefixes.
        unsetenv("JOURNAL_STREAM");
        CSLog::followJournalStream();
    }
};

// The thread field as a record shows it: the pthread handle in decimal. It fits records written by
// the calling thread.
std::string tid() { return std::to_string(static_cast<unsigned long>(pthread_self())); }

// Here left means that the text stands on the left and the spaces follow: pad("42", 5, true) gives
// "42" and three spaces. Text of width w or more comes back uncut.
std::string pad(const std::string& s, size_t w, bool left) {
    if (s.size() >= w) return s;
    std::string fill(w - s.size(), ' ');
    return left ? s + fill : fill + s;
}

// Writes one record and returns what reached the chosen stream. The CSLog is a temporary that ends
// with its statement, so the line is complete before the capture is taken. toStderr has to name
// the stream the level goes to, or the result lacks the line.
std::string writeRecord(CSLog::Type type, const char* file, int line, unsigned long long bit, const char* msg,
                        bool toStderr) {
    if (toStderr)
        testing::internal::CaptureStderr();
    else
        testing::internal::CaptureStdout();
    { CSLog(type, file, line, bit).getStream() << msg; }
    return toStderr ? testing::internal::GetCapturedStderr() : testing::internal::GetCapturedStdout();
}

TEST_F(LogTest, WarningWithDefaultsIsYellowLeftAlignedOnStderr) {
    std::string out = writeRecord(CSLog::WARNING, "/a/b/unit.cpp", 42, 0, "disk low", true);
    // seconds right-aligned in 12, microseconds left-aligned in 8 (not zero-filled)
    std::regex re("^\033\\[22;33m[ 0-9]{12}\\.[0-9]+ *\\|(.*)\033\\[01;37m\n$");
    std::smatch m;
    // Has to stop the test on a mismatch, because the groups in m are read below.
    ASSERT_TRUE(std::regex_match(out, m, re)) << out;
    // Skips the colour code, 12 columns of seconds and the point, and takes the 8 columns of
    // microseconds.
    std::string usec = out.substr(std::string("\033[22;33m").size() + 13, 8);
    // 42 microseconds must appear as "42" and six spaces; leading spaces would fail.
    EXPECT_TRUE(std::regex_match(usec, std::regex("[0-9]+ *"))) << usec;
    // With the timestamp on, the file and line fields are filled on the right; the test without a
    // timestamp expects the opposite.
    EXPECT_EQ(m[1].str(), "WARNING|" + pad("unit.cpp", 35, true) + "|" + pad("42", 5, true) + "|" + tid() +
                              "|disk low");
}

// Errors and warnings are looked for on standard error, the rest on standard output. The level
// name is right-aligned in 7 columns, and a value outside the enum shows as UNKNOWN in the colour
// of a trace. The bit is 0 throughout, which leaves out the TRACE:0x field.
TEST_F(LogTest, LevelsGoToTheirStreamsInTheirColours) {
    CSLog::showTimestamp(false);
    CSLog::showAdditionalInformation(false);
    struct Case {
        CSLog::Type type;
        bool toStderr;
        std::string expected;
    } cases[] = {
        {CSLog::ERROR, true, "\033[22;31m  ERROR|m\033[01;37m\n"},
        {CSLog::WARNING, true, "\033[22;33mWARNING|m\033[01;37m\n"},
        {CSLog::INFO, false, "   INFO|m\n"},
        {CSLog::TRACE, false, "\033[22;32m  TRACE|m\033[01;37m\n"},
        {static_cast<CSLog::Type>(9), false, "\033[22;32mUNKNOWN|m\033[01;37m\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(writeRecord(c.type, "f.cpp", 1, 0, "m", c.toStderr), c.expected);
}

TEST_F(LogTest, NoColoursLeavesNoEscapeAtAll) {
    CSLog::useColours(false);
    std::string err = writeRecord(CSLog::ERROR, "f.cpp", 1, 0, "e", true);
    std::string warn = writeRecord(CSLog::WARNING, "f.cpp", 1, 0, "w", true);
    // A bit other than 0 adds the trace field, so that part of the line is checked for escapes as
    // well.
    std::string trace = writeRecord(CSLog::TRACE, "f.cpp", 1, 0x80, "t", false);
    for (const std::string& s : {err, warn, trace}) EXPECT_EQ(s.find('\033'), std::string::npos) << s;
    // Switching colours back on shows that the checks above passed because of the switch and not
    // because colours had been lost altogether.
    CSLog::useColours(true);
    EXPECT_NE(writeRecord(CSLog::ERROR, "f.cpp", 1, 0, "e", true).find("\033[01;37m"), std::string::npos);
}

// Without the timestamp the file field is filled on the left to 35 columns and the line number to
// 5, so 7 becomes four spaces and a 7. The thread field gets no filling.
TEST_F(LogTest, WithoutTimestampFieldsArePaddedOnTheLeft) {
    CSLog::useColours(false);
    CSLog::showTimestamp(false);
    std::string out = writeRecord(CSLog::ERROR, "src/x.cpp", 7, 0, "boom", true);
    EXPECT_EQ(out, "  ERROR|" + pad("x.cpp", 35, false) + "|    7|" + tid() + "|boom\n");
}

// With the four switches off and no trace bit, not even a separator may stand before the message.
TEST_F(LogTest, AllPrefixSwitchesOffLeavesTheMessageAlone) {
    CSLog::useColours(false);
    CSLog::showTimestamp(false);
    CSLog::showLevel(false);
    CSLog::showAdditionalInformation(false);
    EXPECT_EQ(writeRecord(CSLog::INFO, "f.cpp", 1, 0, "just this", false), "just this\n");
}

// The field stays although the other prefix parts are off. The bit is filled with zeros to sixteen
// lower-case digits; the last value uses all sixteen, so a bit cut to 32 bits would show.
TEST_F(LogTest, TraceFieldCarriesTheBitInSixteenHexDigits) {
    CSLog::useColours(false);
    CSLog::showTimestamp(false);
    CSLog::showLevel(false);
    CSLog::showAdditionalInformation(false);
    EXPECT_EQ(writeRecord(CSLog::TRACE, "f.cpp", 1, 0x80, "x", false), "TRACE:0x0000000000000080|x\n");
    EXPECT_EQ(writeRecord(CSLog::TRACE, "f.cpp", 1, 0x2, "x", false), "TRACE:0x0000000000000002|x\n");
    EXPECT_EQ(writeRecord(CSLog::TRACE, "f.cpp", 1, 0xABCDEF0123456789ULL, "x", false),
              "TRACE:0xabcdef0123456789|x\n");
}

// The trace field is written in hexadecimal with zero filling, and these settings would stay on
// the stream if they were not put back. 26 in a width of 4 would then come out as 001a instead of
// 26 and two spaces.
TEST_F(LogTest, TraceFieldLeavesDecimalLeftAlignedStreamForTheMessage) {
    CSLog::useColours(false);
    CSLog::showLevel(false);
    CSLog::showAdditionalInformation(false);
    CSLog::showTimestamp(false);
    testing::internal::CaptureStdout();
    { CSLog(CSLog::TRACE, "f", 1, 0x80).getStream() << std::setw(4) << 26; }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TRACE:0x0000000000000080|26  \n");
}

// The name shown is what follows the last slash. A path ending in a slash therefore gives a field
// of 35 spaces, a name without a slash is shown whole, and a null pointer becomes UNKNOWN.
TEST_F(LogTest, FileBaseNameRules) {
    CSLog::useColours(false);
    CSLog::showTimestamp(false);
    CSLog::showLevel(false);
    struct Case {
        const char* file;
        std::string shown;
    } cases[] = {{"plain.cpp", "plain.cpp"}, {"/x/y/", ""}, {nullptr, "UNKNOWN"}, {"/abs/name.h", "name.h"}};
    for (const Case& c : cases) {
        std::string out = writeRecord(CSLog::INFO, c.file, 3, 0, "m", false);
        EXPECT_EQ(out, pad(c.shown, 35, false) + "|    3|" + tid() + "|m\n");
    }
}

// Colours are asked for explicitly here, so the plain line comes from the level itself.
TEST_F(LogTest, InfoIsNeverColoured) {
    CSLog::useColours(true);
    std::string out = writeRecord(CSLog::INFO, "f.cpp", 1, 0, "plain", false);
    EXPECT_EQ(out.find('\033'), std::string::npos);
}

TEST_F(LogTest, LinesOfConcurrentThreadsNeverInterleave) {
    // With the prefixes off, a line is the message alone and one pattern can check it from end to
    // end.
    CSLog::useColours(false);
    CSLog::showTimestamp(false);
    CSLog::showLevel(false);
    CSLog::showAdditionalInformation(false);
    const int threads = 4, lines = 200;
    testing::internal::CaptureStdout();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < lines; ++i)
                CSLog(CSLog::INFO, "f", 1, 0).getStream() << "thread " << t << " line " << i << " "
                                                          << std::string(100, char('a' + t));
        });
    // All threads must have finished before the capture is taken, or late lines would be missing
    // from it.
    for (auto& th : pool) th.join();
    std::string out = testing::internal::GetCapturedStdout();
    // The back-reference asks for 99 more of the same letter, so a piece of another thread's line
    // inside the run fails the match. The range a to d fits four threads and has to grow with
    // their number.
    std::regex line("thread ([0-9]) line ([0-9]+) ([a-d])\\3{99}");
    std::set<std::string> seen;
    size_t start = 0, count = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // Also fails if the last line was left without its line end.
        ASSERT_NE(end, std::string::npos);
        std::string l = out.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // Ties the letters to the thread number at the start of the line: thread 2 must carry c.
        EXPECT_EQ(m[3].str()[0], char('a' + std::stoi(m[1].str())));
        seen.insert(l);
        start = end + 1;
        ++count;
    }
    // 4 * 200 = 800 lines must arrive. The set then shows that they are 800 different ones, since
    // a lost line made up for by a repeated one would pass the count alone.
    EXPECT_EQ(count, size_t(threads * lines));
    EXPECT_EQ(seen.size(), size_t(threads * lines));
}

// The macro's record carries bit 0x80. While the filter lacks that bit nothing may be written;
// once it holds the bit, the same call gives one full line.
TEST_F(LogTest, TraceMacroBuildsRecordsOnlyWhenTheFilterHoldsTheBit) {
    CSLog::useColours(false);
    CSLog::showTimestamp(false);
    CSLog::showLevel(false);
    CSLog::showAdditionalInformation(false);
    testing::internal::CaptureStdout();
    TAVO_TRACE_INVALID_ARG();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    CSLog::setTraceFilter(0x80);
    EXPECT_EQ(CSLog::getTraceFilter(), 0x80ULL);
    testing::internal::CaptureStdout();
    TAVO_TRACE_INVALID_ARG();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TRACE:0x0000000000000080|Invalid or null argument/variable\n");
}

// "device:inode" of what a descriptor is connected to, as systemd writes it.
std::string streamId(int fd) {
    struct stat st;
    // A descriptor that cannot be examined gives an empty identity, the same value the tests use
    // for no journal.
    if (fstat(fd, &st) != 0) return "";
    return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
}

// One record written while JOURNAL_STREAM holds what `journal` gives for
// the capture (the captured stream's own identity, or something else).
std::string writeUnderJournal(CSLog::Type type, bool toStderr, const std::function<std::string(int)>& journal) {
    if (toStderr)
        testing::internal::CaptureStderr();
    else
        testing::internal::CaptureStdout();
    // Asked for after the capture has begun, because the capture connects the descriptor to
    // another file and so changes its device and inode.
    std::string value = journal(toStderr ? 2 : 1);
    setenv("JOURNAL_STREAM", value.c_str(), 1);
    // Has to follow both the redirection and the new value, and come before the record, so that
    // the record is judged by the two together.
    CSLog::followJournalStream();
    { CSLog(type, "f.cpp", 1, 0).getStream() << "m"; }
    return toStderr ? testing::internal::GetCapturedStderr() : testing::internal::GetCapturedStdout();
}

TEST_F(LogTest, JournalStreamLinesCarryTheirSyslogPriority) {
    CSLog::showTimestamp(false);
    CSLog::showAdditionalInformation(false);
    // Names the captured stream itself as the journal, which is the case where the prefix is due.
    const auto same = [](int fd) { return streamId(fd); };
    struct Case {
        CSLog::Type type;
        bool toStderr;
        std::string expected;
    } cases[] = {
        {CSLog::ERROR, true, "<3>  ERROR|m\n"},
        {CSLog::WARNING, true, "<4>WARNING|m\n"},
        {CSLog::INFO, false, "<6>   INFO|m\n"},
        {CSLog::TRACE, false, "<7>  TRACE|m\n"},
        {static_cast<CSLog::Type>(9), false, "<7>UNKNOWN|m\n"},
    };
    // No colour codes: the journal would keep them as text.
    for (const Case& c : cases) EXPECT_EQ(writeUnderJournal(c.type, c.toStderr, same), c.expected);
}

// A console line (printf on standard output) takes the journal's priority
// prefix only while standard output is the journal's stream.
TEST_F(LogTest, ConsoleLinesTakeThePriorityPrefixOnlyOnTheJournalsStream) {
    // The journal is a function so that it can be evaluated inside the capture, when standard
    // output already has its temporary identity. error and info are the prefixes expected for the
    // two console lines.
    struct Case {
        const char* why;
        std::function<std::string()> journal;
        const char* error;
        const char* info;
    } cases[] = {
        {"standard output is the journal's", [] { return streamId(1); }, "<3>", "<6>"},
        {"only standard error is", [] { return streamId(2) == streamId(1) ? std::string("0:1") : streamId(2); }, "",
         ""},
        {"no journal", [] { return std::string(); }, "", ""},
    };
    for (const Case& c : cases) {
        // In the second case both streams could be one and the same file; the identity of standard
        // error would then match standard output too, so 0:1 is used in its place.
        testing::internal::CaptureStdout();
        setenv("JOURNAL_STREAM", c.journal().c_str(), 1);
        CSLog::followJournalStream();
        printf("%sSerial Port failed\n", TAVO_CONSOLE_ERROR);
        printf("%sok\n", CSLog::consolePriority(CSLog::INFO));
        // printf leaves its text in stdio's buffer; the flush moves it into the captured stream
        // before that is taken.
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string(c.error) + "Serial Port failed\n" + c.info + "ok\n") << c.why;
    }
}

// Goes through values that come close to the stream's identity without being it. Each must leave
// the error line with its colours and the info line bare, so a comparison of the device alone, or
// one that ignores text after the inode, would fail here.
TEST_F(LogTest, LinesStayPlainUnlessTheirOwnStreamIsTheJournals) {
    CSLog::showTimestamp(false);
    CSLog::showAdditionalInformation(false);
    struct Case {
        const char* why;
        std::function<std::string(int)> journal;
    } cases[] = {
        {"the other stream is the journal's", [](int fd) { return streamId(fd == 1 ? 2 : 1); }},
        {"same device, other inode",
         [](int fd) {
             // Keeps the device and the colon and replaces the inode: 2049:7731 becomes 2049:1.
             std::string id = streamId(fd);
             return id.substr(0, id.find(':') + 1) + "1";
         }},
        {"empty", [](int) { return std::string(); }},
        {"no inode", [](int fd) { return streamId(fd).substr(0, streamId(fd).find(':')); }},
        {"trailing text", [](int fd) { return streamId(fd) + "x"; }},
        {"not numbers", [](int) { return std::string("journal:stream"); }},
    };
    // Both streams are tried for each value, the error on standard error and the info on standard
    // output.
    for (const Case& c : cases) {
        EXPECT_EQ(writeUnderJournal(CSLog::ERROR, true, c.journal), "\033[22;31m  ERROR|m\033[01;37m\n") << c.why;
        EXPECT_EQ(writeUnderJournal(CSLog::INFO, false, c.journal), "   INFO|m\n") << c.why;
    }
    // Unset: as today.
    testing::internal::CaptureStdout();
    // A variable that is not set at all is a different case from the empty one in the table.
    unsetenv("JOURNAL_STREAM");
    CSLog::followJournalStream();
    { CSLog(CSLog::INFO, "f.cpp", 1, 0).getStream() << "m"; }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "   INFO|m\n");
}

// The increment is not atomic, so threads that got in together could lose counts. Four threads of
// 10000 rounds must give exactly 40000, and each lock and unlock must report 0.
TEST(MutexTest, LockExcludesOtherThreads) {
    com_vyx::utils::Mutex m;
    int counter = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ASSERT_EQ(m.lock(), 0);
                ++counter;
                ASSERT_EQ(m.unlock(), 0);
            }
        });
    // The counter is read without the lock below, which is sound once all threads have been
    // joined.
    for (auto& th : pool) th.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace

namespace {

// One error line written while standard error is fd, read back from
// readFrom.
std::string errorLineOn(int fd, int readFrom) {
    // Text still buffered belongs to the old standard error and must leave before the descriptor
    // is exchanged.
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    // Called again after each exchange of descriptor 2, here and after the restore, so that the
    // logger judges the stream now behind it.
    CSLog::followJournalStream();
    { CSLog(CSLog::ERROR, "f.cpp", 1, 0).getStream() << "m"; }
    dup2(saved, 2);
    close(saved);
    CSLog::followJournalStream();
    std::string text;
    char buf[256];
    ssize_t n;
    // After the write a file's position is at its end, and reading from there would give nothing.
    // A terminal has no position to set, and the result is not looked at.
    lseek(readFrom, 0, SEEK_SET);
    // Ends at the end of a file, or on the error that a non-blocking terminal returns once it has
    // nothing more to give.
    while ((n = read(readFrom, buf, sizeof buf)) > 0) {
        text.append(buf, (size_t)n);
    }
    return text;
}

}  // namespace

// By default colours go to a terminal only: a file (or pipe) read by a
// program or an author's editor gets the plain line, for every level.
TEST_F(LogTest, ByDefaultColoursGoOnlyToATerminal) {
    // Takes back the explicit request for colours made in SetUp, which would otherwise hide the
    // default being tested.
    CSLog::useColoursOnTerminal();
    CSLog::showTimestamp(false);
    CSLog::showAdditionalInformation(false);
    // Set to this very stream, the variable would bring in a priority prefix. errorLineOn calls
    // followJournalStream, so the removal takes effect there.
    unsetenv("JOURNAL_STREAM");

    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // The same descriptor serves for writing and reading back, which is why errorLineOn has to
    // rewind.
    EXPECT_EQ(errorLineOn(fileno(file), fileno(file)), "  ERROR|m\n");
    fclose(file);

    // A pseudo-terminal gives the test a real terminal wherever it runs: what is written to the
    // terminal side can be read from the master. O_NOCTTY keeps it from becoming the controlling
    // terminal of the test program.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // Access has to be granted and the lock taken off before the terminal side can be opened.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // The terminal side is still open while errorLineOn reads, so a blocking read would wait for
    // more text after the one line.
    fcntl(master, F_SETFL, O_NONBLOCK);
    // The terminal turns the line end into CR LF.
    EXPECT_EQ(errorLineOn(terminal, master), "\033[22;31m  ERROR|m\033[01;37m\r\n");
    close(terminal);
    close(master);

    // Asked for, colours go to a file too; refused, to a terminal neither.
    file = tmpfile();
    ASSERT_NE(file, nullptr);
    // From here on the explicit request decides and the kind of stream no longer matters: the file
    // that got a plain line above now gets the codes.
    CSLog::useColours(true);
    EXPECT_EQ(errorLineOn(fileno(file), fileno(file)), "\033[22;31m  ERROR|m\033[01;37m\n");
    fclose(file);
}
