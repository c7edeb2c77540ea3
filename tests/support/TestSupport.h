// Test support for every test program: temporary folders and capturing
// what a call prints, on top of the file helpers of TestFiles.h.
#ifndef TESTS_SUPPORT_TESTSUPPORT_H
#define TESTS_SUPPORT_TESTSUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "tests/support/TestFiles.h"

namespace qtest {

// A fresh folder "quillo_<tag>_XXXXXX" under $TMPDIR (or /tmp), without a
// trailing '/'; "" when it could not be made.
std::string makeTempDir(const std::string& tag);
// Removes dir and everything in it; false when something stayed.
bool removeTree(const std::string& dir);

// A test with a folder of its own: dir_ (ending in '/') is made before each
// test and removed after it, unless QUILLO_TEST_KEEP is set.
class TempDirTest : public ::testing::Test {
protected:
    explicit TempDirTest(const char* tag = "test") : tag_(tag) {}
    void SetUp() override;
    void TearDown() override;

    std::string dir_;

private:
    const char* tag_;
};

// What a call printed on standard output and standard error.
struct Printed {
    std::string out;
    std::string err;
};

// Runs f with both streams captured into *printed; returns what f returns.
template <typename F>
auto capturePrinted(Printed* printed, F&& f) -> decltype(f())
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    struct Collect {
        Printed* p;
        ~Collect()
        {
            p->out = ::testing::internal::GetCapturedStdout();
            p->err = ::testing::internal::GetCapturedStderr();
        }
    } collect{printed};
    return std::forward<F>(f)();
}

}  // namespace qtest

#endif
