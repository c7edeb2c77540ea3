// Eye command frames, value truncation and the three port operations,
// against pipes and a pty standing in for a unit's line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "eyesound/eye/QuilloEyeDrive.h"

namespace {

quillo_xctrl_eye_in eyeIn(float lid, float b, float c, float d, float e, float r)
{
    return quillo_xctrl_eye_in{lid, b, c, d, e, r};
}

std::string frameOf(const quillo_xctrl_eye_in& in)
{
    char frame[QUILLO_EYE_FRAME_SIZE];
    size_t n = buildEyeCommandFrame(&in, frame, sizeof frame);
    EXPECT_EQ(n, strlen(frame));
    return frame;
}

struct FrameCase {
    quillo_xctrl_eye_in in;
    const char* frame;
};

TEST(EyeFrame, FormatsTheDocumentedFrames)
{
    const float inf = std::numeric_limits<float>::infinity();
    const FrameCase cases[] = {
        {eyeIn(0.0f, 2.0f, 1.0f, 1.0f, 0.0f, 8.0f), "A0R08;"},
        {eyeIn(1.0f, 2.0f, 1.0f, 1.0f, 0.0f, 8.0f), "A1R08B2C1D1E0;"},
        {eyeIn(0.9f, 2.0f, 1.0f, 1.0f, 0.0f, 8.0f), "A0R08;"},
        {eyeIn(3.7f, -1.5f, 0.0f, 12.0f, 4.2f, 15.9f), "A3R15B-1C0D12E4;"},
        {eyeIn(-0.9f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f), "A0R05;"},
        {eyeIn(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 100.0f), "A1R100B0C0D0E0;"},
        {eyeIn(-2.5f, 0.0f, 0.0f, 0.0f, 0.0f, -5.0f), "A-2R-5B0C0D0E0;"},
        /* Values without a 32-bit truncation all become INT32_MIN. */
        {eyeIn(NAN, 1.0f, 1.0f, 1.0f, 1.0f, 8.0f), "A-2147483648R08B1C1D1E1;"},
        {eyeIn(1.0f, inf, -inf, 2147483648.0f, -3e9f, NAN),
         "A1R-2147483648B-2147483648C-2147483648D-2147483648E-2147483648;"},
        {eyeIn(2147483520.0f, 0.0f, 0.0f, 0.0f, 0.0f, -2147483648.0f), "A2147483520R-2147483648B0C0D0E0;"},
    };
    for (const FrameCase& c : cases)
        EXPECT_EQ(frameOf(c.in), c.frame) << "lid " << c.in.lid;
}

TEST(EyeFrame, LongestFrameIs73Characters)
{
    quillo_xctrl_eye_in in = eyeIn(NAN, NAN, NAN, NAN, NAN, NAN);
    EXPECT_EQ(frameOf(in).size(), 73u);
}

TEST(EyeFrame, RefusesMissingInputOrSmallBuffer)
{
    char frame[QUILLO_EYE_FRAME_SIZE];
    EXPECT_EQ(buildEyeCommandFrame(nullptr, frame, sizeof frame), 0u);
    quillo_xctrl_eye_in in = quillo_hweye_defaultdata;
    EXPECT_EQ(buildEyeCommandFrame(&in, frame, 16), 0u);
}

struct TruncCase {
    float value;
    int32_t expected;
};

TEST(EyeFrame, TruncationIsDefinedForEveryFloat)
{
    const float inf = std::numeric_limits<float>::infinity();
    const TruncCase cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {0.99f, 0},
        {-0.99f, 0},
        {1.9f, 1},
        {-1.9f, -1},
        {2147483520.0f, 2147483520},  /* largest float below 2^31 */
        {-2147483648.0f, INT32_MIN},  /* -2^31 itself fits */
        {2147483648.0f, INT32_MIN},   /* 2^31 does not */
        {-2147483904.0f, INT32_MIN},
        {inf, INT32_MIN},
        {-inf, INT32_MIN},
        {NAN, INT32_MIN},
        {-NAN, INT32_MIN},
    };
    for (const TruncCase& c : cases)
        EXPECT_EQ(truncQuilloEyeValue(c.value), c.expected) << c.value;
}

/* A unit's line as a pipe: the drive writes, the test reads. */
struct PipeUnit {
    int fds[2] = {-1, -1};
    quillo_hweye_state eye{};
    PipeUnit()
    {
        EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
        snprintf(eye.devname, sizeof eye.devname, "/virtual/unit");
        eye.fd = fds[1];
    }
    ~PipeUnit()
    {
        close(fds[0]);
        close(fds[1]);
    }
    std::string sent()
    {
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
};

TEST(EyeDrive, StartUpFrameWithoutPrevious)
{
    PipeUnit unit;
    EXPECT_EQ(unit.eye.driven, 0);
    EXPECT_EQ(driveEyePort(&unit.eye, &quillo_hweye_defaultdata, nullptr), 6);
    EXPECT_EQ(unit.sent(), "A0R08;");
    EXPECT_EQ(unit.eye.driven, 1);
}

struct DriveCase {
    quillo_xctrl_eye_in previous;
    quillo_xctrl_eye_in input;
    int result;
    const char* sent;
};

TEST(EyeDrive, SendsOnlyFramesThatDifferFromThePrevious)
{
    const quillo_xctrl_eye_in d = quillo_hweye_defaultdata;
    const DriveCase cases[] = {
        {d, d, 6, ""},
        {eyeIn(1.0f, 2, 1, 1, 0, 8), eyeIn(1.9f, 2, 1, 1, 0, 8), 14, ""},
        {eyeIn(1.9f, 2, 1, 1, 0, 8), eyeIn(2.0f, 2, 1, 1, 0, 8), 14, "A2R08B2C1D1E0;"},
        {eyeIn(1.0f, 2, 1, 1, 0, 8), eyeIn(0.0f, 2, 1, 1, 0, 8), 6, "A0R08;"},
        /* Positions do not count while the lids are shut. */
        {eyeIn(0.0f, 2, 1, 1, 0, 8), eyeIn(0.0f, 9, 9, 9, 9, 8), 6, ""},
        {eyeIn(1.0f, 2, 1, 1, 0, 8), eyeIn(1.0f, 2, 1, 1, 0, 5), 14, "A1R05B2C1D1E0;"},
    };
    for (const DriveCase& c : cases) {
        PipeUnit unit;
        quillo_xctrl_eye_in previous = c.previous;
        EXPECT_EQ(driveEyePort(&unit.eye, &c.input, &previous), c.result) << c.sent;
        EXPECT_EQ(unit.sent(), c.sent);
        EXPECT_EQ(memcmp(&previous, &c.previous, sizeof previous), 0) << "previous is only read";
    }
}

TEST(EyeDrive, ClosedPortIsRefused)
{
    quillo_hweye_state eye{};
    snprintf(eye.devname, sizeof eye.devname, "/dev/ttyS9");
    eye.fd = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(driveEyePort(&eye, &quillo_hweye_defaultdata, nullptr), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error. Port /dev/ttyS9 is not opened.\n");
    EXPECT_EQ(eye.driven, 0);
    EXPECT_EQ(driveEyePort(nullptr, &quillo_hweye_defaultdata, nullptr), -1);
}

TEST(EyeDrive, MissingInputIsAnError)
{
    PipeUnit unit;
    testing::internal::CaptureStderr();
    EXPECT_EQ(driveEyePort(&unit.eye, nullptr, nullptr), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error creating the eye data command"), std::string::npos) << err;
    EXPECT_EQ(unit.sent(), "");
}

TEST(EyeDrive, WriteFailureIsReported)
{
    PipeUnit unit;
    unit.eye.fd = unit.fds[0]; /* the read end refuses writes */
    testing::internal::CaptureStdout();
    int result = driveEyePort(&unit.eye, &quillo_hweye_defaultdata, nullptr);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "Error to port /virtual/unit. Write error A0R08;. Error : " + std::to_string(EBADF) + "\n");
}

TEST(EyePort, ResetAndCloseSendExactBytes)
{
    PipeUnit unit;
    EXPECT_EQ(resetEyeDevice(&unit.eye), 0);
    EXPECT_EQ(unit.sent(), "\x1b");
    EXPECT_EQ(closeEye(&unit.eye), 0);
    EXPECT_EQ(unit.sent(), "A0;");
    EXPECT_EQ(resetEyeDevice(nullptr), -1);
    EXPECT_EQ(closeEye(nullptr), -1);
}

TEST(EyePort, FailedWritesAreLogged)
{
    quillo_hweye_state eye{};
    eye.fd = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(resetEyeDevice(&eye), -1);
    EXPECT_EQ(closeEye(&eye), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error reseting the eye device"), std::string::npos) << err;
    EXPECT_NE(err.find("Error closing the eye"), std::string::npos) << err;
}

TEST(EyePort, OpenFailureNamesPathAndErrno)
{
    quillo_hweye_state eye{};
    snprintf(eye.devname, sizeof eye.devname, "/nonexistent/quillo-eye");
    testing::internal::CaptureStdout();
    EXPECT_EQ(openEyePort(&eye), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR. Serial Port /nonexistent/quillo-eye can't be opened, with ERR NO " + std::to_string(ENOENT) +
                  "\n");
    EXPECT_EQ(eye.fd, -1);
    EXPECT_EQ(openEyePort(nullptr), -1);
}

TEST(EyePort, OpenSetsTheLineAndKeepsOtherFlags)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    quillo_hweye_state eye{};
    snprintf(eye.devname, sizeof eye.devname, "%s", ptsname(master));

    /* A line left at 7 bits, even parity and hardware flow control. */
    int pre = open(eye.devname, O_RDWR | O_NOCTTY);
    ASSERT_GE(pre, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(pre, &before), 0);
    before.c_cflag = B9600 | CS7 | PARENB | CRTSCTS | CREAD;
    before.c_lflag = ECHO | ICANON;
    ASSERT_EQ(tcsetattr(pre, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(pre, &before), 0);

    testing::internal::CaptureStdout();
    int fd = openEyePort(&eye);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, std::string("OK. Serial Port ") + eye.devname + " [" + std::to_string(fd) + "] is opened\n");
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    struct termios after;
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    EXPECT_EQ(after.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(after.c_cflag & CLOCAL, 0u);
    EXPECT_NE(after.c_cflag & HUPCL, 0u);
    EXPECT_EQ(cfgetospeed(&after), (speed_t)B115200);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    close(fd);
    close(pre);
    close(master);
}

}  // namespace
