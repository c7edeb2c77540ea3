// The audio switch is written through a sparse stand-in for the memory
// device: a file large enough to hold the XR page at its physical offset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "eyesound/sound/QuilloSoundDevice.h"

namespace {

// Each test points the global quillo_hwsnd_xr_devpath at its own temporary file and puts the old
// value back afterwards. The global holds path_'s own buffer, so path_ must not change while it is
// installed.
class UnmuteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/quillo_xr_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path_ = tmpl;
        ASSERT_EQ(0, ftruncate64(fd, (off64_t)QUILLO_XR_PAGE_ADDR + QUILLO_XR_PAGE_SIZE));
        close(fd);
        saved_ = quillo_hwsnd_xr_devpath;
        quillo_hwsnd_xr_devpath = path_.c_str();
    }
    void TearDown() override
    {
        quillo_hwsnd_xr_devpath = saved_;
        unlink(path_.c_str());
    }
    // The page as the stand-in holds it after the call.
    std::string page()
    {
        // Filled with ones, so that bytes a short read leaves out cannot pass for zeros.
        std::string bytes(QUILLO_XR_PAGE_SIZE, '\x01');
        int fd = open64(path_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ((ssize_t)bytes.size(),
                  pread64(fd, &bytes[0], bytes.size(), (off64_t)QUILLO_XR_PAGE_ADDR));
        close(fd);
        return bytes;
    }
    void clearPage()
    {
        std::string zeros(QUILLO_XR_PAGE_SIZE, '\0');
        int fd = open64(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)zeros.size(), pwrite64(fd, zeros.data(), zeros.size(), (off64_t)QUILLO_XR_PAGE_ADDR));
        close(fd);
    }
    std::string path_;
    const char* saved_ = nullptr;
};

struct UnmuteCase {
    long arg;
    long reg;
};

TEST_F(UnmuteTest, WritesBothBytesAtTheChosenRegister)
{
    // Apart from -1, which selects 0x890, the expected register is the low twelve bits of arg plus
    // 0x90: 0x7100 keeps 0x100 and gives 0x190. With 0xF6C it is 0xFFC, whose second byte lands at
    // 0xFFF, still inside the page.
    const UnmuteCase cases[] = {{-1, 0x890}, {0x100, 0x190}, {0x7100, 0x190}, {0xF6C, 0xFFC}};
    for (const UnmuteCase& c : cases) {
        // The whole page is compared below, so bytes from the previous case would count as stray
        // writes.
        clearPage();
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, unMuteQuilloAudio(c.arg));
        std::string out = testing::internal::GetCapturedStdout();
        std::string p = page();
        for (long i = 0; i < QUILLO_XR_PAGE_SIZE; ++i) {
            unsigned char want = i == c.reg ? 0xFF : i == c.reg + 3 ? 0x24 : 0;
            ASSERT_EQ(want, (unsigned char)p[i]) << "arg " << c.arg << " byte " << i;
        }
        char offsets[64];
        snprintf(offsets, sizeof offsets, " %lx %lx \n", c.reg + 3, c.reg);
        EXPECT_EQ(0u, out.find("XR Device Opened: ")) << out;
        EXPECT_NE(std::string::npos, out.find("XR Device Memory Mapped: ")) << out;
        EXPECT_NE(std::string::npos, out.find(offsets)) << out;
        EXPECT_NE(std::string::npos, out.find("XR Device Memory Adjusted: ")) << out;
    }
}

TEST_F(UnmuteTest, RegisterBeyondThePageIsRefusedUntouched)
{
    // 0xF6D is one past the largest accepted value: its second byte would land at 0xFFD + 3 =
    // 0x1000. 0x1F70 keeps 0xF70, and adding 0x90 gives 0x1000 as well. The fresh file reads as
    // zeros, so no clearing is needed.
    for (long arg : {0xF6DL, 0xFFFL, 0x1F70L}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, unMuteQuilloAudio(arg)) << arg;
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(std::string(QUILLO_XR_PAGE_SIZE, '\0'), page());
    }
}

TEST_F(UnmuteTest, MissingDeviceGivesMinusOne)
{
    quillo_hwsnd_xr_devpath = "/nonexistent/quillo-xr";
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, unMuteQuilloAudio(-1));
    EXPECT_EQ("Cannot Access XR device memory !\n", testing::internal::GetCapturedStdout());
}

TEST_F(UnmuteTest, UnmappablePageEndsTheProcess)
{
    // A FIFO opens read-write but cannot be mapped.
    std::string fifo = path_ + ".fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    quillo_hwsnd_xr_devpath = fifo.c_str();
    // The call runs in a child process, so the exit leaves the test program alive to remove the
    // FIFO. An exit status keeps eight bits, which turns -1 into 255.
    EXPECT_EXIT(unMuteQuilloAudio(-1), testing::ExitedWithCode(255),
                "");
    unlink(fifo.c_str());
}

}  // namespace
