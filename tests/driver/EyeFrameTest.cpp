// Eye command frames, value truncation and the port operations, against
// pipes and ptys standing in for a unit's line: the raw line, frames the
// line takes in part or not at all, a unit that goes away and comes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "eyesound/eye/QuilloEyeDrive.h"
#include "tests/harness/QuilloPtyRoom.h"

namespace {

quillo_xctrl_eye_in eyeIn(float lid, float b, float c, float d, float e, float r)
{
    return quillo_xctrl_eye_in{lid, b, c, d, e, r};
}

/* A copy the drive may take as `previous` (which it only reads). */
quillo_xctrl_eye_in defaultPrevious = quillo_hweye_defaultdata;

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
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

/* The kernel's settings for a fresh serial line: echo, canonical input,
 * XON/XOFF, CR/LF mapping and output processing. */
void cookedLine(int fd)
{
    struct termios t;
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    t.c_iflag = ICRNL | IXON | IXOFF;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    t.c_cflag = B9600 | CS7 | PARENB | CRTSCTS | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0) << strerror(errno);
}

/*
 * An eye unit on a pty: the drive opens the slave as its port, the test
 * plays the unit on the master. A second slave descriptor fills the line
 * with 0xFF (which no frame holds) when a test needs it full; received()
 * drops that filler. The line starts with a serial port's defaults.
 */
struct PtyUnit {
    int master = -1;
    int line = -1;
    quillo_hweye_state eye{};

    PtyUnit() { plug(); }
    ~PtyUnit()
    {
        if (eye.fd >= 0)
            close(eye.fd);
        unplug();
    }
    void plug()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        line = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(line, 0);
        cookedLine(line);
        if (eye.devname[0] == '\0')
            snprintf(eye.devname, sizeof eye.devname, "%s", ptsname(master));
    }
    void unplug()
    {
        if (line >= 0)
            close(line);
        if (master >= 0)
            close(master);
        line = master = -1;
    }
    void open()
    {
        testing::internal::CaptureStdout();
        int fd = openEyePort(&eye);
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        ASSERT_GE(fd, 0);
    }
    void fromUnit(const std::string& bytes)
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    std::string received()
    {
        usleep(20000); /* the pty hands bytes on in the background */
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if ((unsigned char)buf[i] != 0xFF)
                    got += buf[i];
            }
        }
        return got;
    }
};

TEST(EyePort, OpenSetsARawLineAndKeepsTheControlFlags)
{
    PtyUnit unit; /* its line starts cooked, at 9600 7E1 with RTS/CTS */
    testing::internal::CaptureStdout();
    int fd = openEyePort(&unit.eye);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, std::string("OK. Serial Port ") + unit.eye.devname + " [" + std::to_string(fd) + "] is opened\n");
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    struct termios after;
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    EXPECT_EQ(after.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(after.c_cflag & (CLOCAL | HUPCL | CREAD), 0u);
    EXPECT_EQ(cfgetospeed(&after), (speed_t)B115200);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    char byte;
    EXPECT_LE(read(fd, &byte, 1), 0) << "a read with nothing there returns at once";
    unit.eye.fd = fd;
}

/* A unit that talks, or noise on the line: flow-control bytes, a line
 * end, interrupt and suspend characters. None of it may stop the frames,
 * come back to the unit, or alter what is sent. */
TEST(EyePort, WhatTheUnitSendsNeitherStopsNorComesBack)
{
    PtyUnit unit;
    unit.open();
    unit.fromUnit("\x13");
    unit.fromUnit(std::string("\x03\x1a\x11\x7f\xfe\n\x00#\x13", 10));
    unit.fromUnit("ok\r");
    usleep(20000);

    std::string expected = "\x1b";
    EXPECT_EQ(resetEyeDevice(&unit.eye), 0);
    quillo_xctrl_eye_in previous = quillo_hweye_defaultdata;
    for (float lid = 1.0f; lid <= 5.0f; lid += 1.0f) {
        quillo_xctrl_eye_in in = eyeIn(lid, 2, 1, 1, 0, 8);
        EXPECT_EQ(driveEyePort(&unit.eye, &in, &previous), 14) << lid;
        expected += frameOf(in);
        previous = in;
    }
    EXPECT_EQ(closeEye(&unit.eye), 0);
    expected += "A0;";
    EXPECT_EQ(unit.received(), expected);
}

/* A frame the line takes only in part is finished before the next one; a
 * frame it could not begin is not sent once a newer one has replaced it. */
TEST(EyeLine, PartOfAFrameIsFinishedBeforeTheNextFrame)
{
    for (size_t room : {1, 5, 13}) {
        PtyUnit unit;
        unit.open();
        if (leaveQuilloPtyRoom(unit.line, unit.master, room, nullptr, nullptr) < 0)
            GTEST_SKIP() << "this kernel's pty buffers do not follow the room recipe";
        quillo_xctrl_eye_in a = eyeIn(1, 2, 1, 1, 0, 8), b = eyeIn(2, 2, 1, 1, 0, 8), c = eyeIn(3, 2, 1, 1, 0, 8);
        EXPECT_EQ(driveEyePort(&unit.eye, &a, &defaultPrevious), (int)room);
        testing::internal::CaptureStdout();
        EXPECT_EQ(driveEyePort(&unit.eye, &b, &a), -1) << "the end of the first frame is still owed";
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Error to port ") + unit.eye.devname + ". Write error " + frameOf(b) +
                      ". Error : " + std::to_string(EAGAIN) + "\n");
        std::string got = unit.received(); /* the unit reads again */
        EXPECT_EQ(driveEyePort(&unit.eye, &c, &b), 14);
        got += unit.received();
        EXPECT_EQ(got, frameOf(a) + frameOf(c)) << "room " << room;
    }
}

/* What the line could not take goes out on a later pass by itself: the
 * end of a frame begun, a frame not begun; the newest command wins. */
TEST(EyeLine, OwedOutputGoesOutOnALaterPass)
{
    PtyUnit unit;
    unit.open();
    ASSERT_GT(fillQuilloPtyPieces(unit.line, 0), 0);
    quillo_xctrl_eye_in a = eyeIn(1, 2, 1, 1, 0, 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(driveEyePort(&unit.eye, &a, &defaultPrevious), -1);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(serviceEyePort(&unit.eye), -1) << "still no room";
    EXPECT_EQ(unit.received(), "");
    EXPECT_EQ(serviceEyePort(&unit.eye), 0);
    EXPECT_EQ(unit.received(), frameOf(a)) << "a frame not begun is sent later, whole";
    EXPECT_EQ(serviceEyePort(&unit.eye), 0);
    EXPECT_EQ(unit.received(), "") << "and only once";

    /* Part of a frame, then a close command while its end is owed. */
    if (leaveQuilloPtyRoom(unit.line, unit.master, 4, nullptr, nullptr) < 0)
        GTEST_SKIP() << "this kernel's pty buffers do not follow the room recipe";
    quillo_xctrl_eye_in b = eyeIn(2, 2, 1, 1, 0, 8);
    EXPECT_EQ(driveEyePort(&unit.eye, &b, &a), 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(closeEye(&unit.eye), -1);
    EXPECT_EQ(serviceEyePort(&unit.eye), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error closing the eye"), std::string::npos) << err;
    std::string got = unit.received();
    EXPECT_EQ(serviceEyePort(&unit.eye), 0);
    got += unit.received();
    EXPECT_EQ(got, frameOf(b) + "A0;");
}

/* The unit's device goes away (its line hangs up, the node disappears)
 * and comes back under the same name. */
struct GoneUnit : PtyUnit {
    std::string dir;
    std::string node;
    GoneUnit()
    {
        char tmpl[] = "/tmp/quillo-eye-XXXXXX";
        dir = mkdtemp(tmpl);
        node = dir + "/ttyS1";
        EXPECT_EQ(symlink(ptsname(master), node.c_str()), 0);
        snprintf(eye.devname, sizeof eye.devname, "%s", node.c_str());
    }
    ~GoneUnit()
    {
        unlink(node.c_str());
        rmdir(dir.c_str());
    }
    void pull()
    {
        unplug();
        unlink(node.c_str());
    }
    void replug()
    {
        plug();
        EXPECT_EQ(symlink(ptsname(master), node.c_str()), 0);
    }
};

TEST(EyeLine, UnitThatGoesAwayIsReopenedWithResetAndItsCurrentFrame)
{
    GoneUnit unit;
    unit.open();
    quillo_xctrl_eye_in a = eyeIn(1, 2, 1, 1, 0, 8), b = eyeIn(2, 2, 1, 1, 0, 8);
    EXPECT_EQ(driveEyePort(&unit.eye, &a, &defaultPrevious), 14);
    unit.pull();

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(closeEye(&unit.eye), -1);
    EXPECT_EQ(unit.eye.fd, -1);
    EXPECT_EQ(unit.eye.lost, 1);
    EXPECT_EQ(driveEyePort(&unit.eye, &b, &a), -1);
    for (int pass = 0; pass < 15; ++pass) {
        EXPECT_EQ(serviceEyePort(&unit.eye), -1);
        EXPECT_EQ(closeEye(&unit.eye), -1);
        usleep(100000);
    }
    EXPECT_EQ(driveEyePort(&unit.eye, &b, &a), -1);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "") << "nothing per attempt";
    EXPECT_EQ(countOf(err, "lost (Input/output error)"), 1u) << err;
    EXPECT_EQ(countOf(err, "\n"), 2u) << "the close that met the loss, and the loss: " << err;

    unit.replug();
    testing::internal::CaptureStdout();
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int passes = 0;
    while (serviceEyePort(&unit.eye) != 0 && passes++ < 50)
        usleep(100000);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    EXPECT_GE(unit.eye.fd, 0);
    EXPECT_EQ(unit.eye.lost, 0);
    EXPECT_EQ(countOf(out, "is back"), 1u) << out;
    printf("[reopen] unit back %.0f ms after the replug\n",
           (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6);
    EXPECT_EQ(unit.received(), "\x1b" + frameOf(b)) << "reset, then the frame last commanded";

    /* A line that hangs up is noticed while nothing is written. */
    unit.pull();
    testing::internal::CaptureStderr();
    EXPECT_EQ(serviceEyePort(&unit.eye), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(unit.eye.fd, -1);
    EXPECT_EQ(countOf(err, "lost (line hung up)"), 1u) << err;
}

/* A unit that is not there when the drive starts is looked for as a lost
 * one: nothing is printed per attempt, and once its node appears it gets
 * the reset byte and the frame last commanded while it was away. */
TEST(EyeLine, UnitMissingAtStartIsLookedForAndGetsItsFrameWhenItComes)
{
    GoneUnit unit;
    unlink(unit.node.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(openEyePort(&unit.eye), -1);
    awaitEyePort(&unit.eye);
    EXPECT_EQ(unit.eye.lost, 1);
    EXPECT_EQ(driveEyePort(&unit.eye, &quillo_hweye_defaultdata, nullptr), -1);
    quillo_xctrl_eye_in a = eyeIn(3, 2, 1, 1, 0, 8);
    EXPECT_EQ(driveEyePort(&unit.eye, &a, &defaultPrevious), -1);
    for (int pass = 0; pass < 12; ++pass) {
        EXPECT_EQ(serviceEyePort(&unit.eye), -1);
        usleep(100000);
    }
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(out, "can't be opened"), 1u) << out;
    EXPECT_EQ(countOf(out, "\n"), 1u) << "the failed open only: " << out;
    EXPECT_EQ(countOf(err, "is not there; looking for it every second"), 1u) << err;
    EXPECT_EQ(countOf(err, "\n"), 1u) << err;

    EXPECT_EQ(symlink(ptsname(unit.master), unit.node.c_str()), 0);
    testing::internal::CaptureStdout();
    int passes = 0;
    while (serviceEyePort(&unit.eye) != 0 && passes++ < 30)
        usleep(100000);
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    EXPECT_GE(unit.eye.fd, 0);
    EXPECT_EQ(countOf(out, "is back"), 1u) << out;
    EXPECT_EQ(unit.received(), "\x1b" + frameOf(a)) << "reset, then the frame commanded while it was away";
}

/* Fills a pipe until it takes nothing more. */
void fillPipe(int fd)
{
    char junk[4096];
    memset(junk, 0xFF, sizeof junk);
    while (write(fd, junk, sizeof junk) > 0) {
    }
    while (write(fd, junk, 1) > 0) {
    }
}

/* Everything waiting in a pipe, the filler left out. */
std::string drainPipe(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if ((unsigned char)buf[i] != 0xFF)
                got += buf[i];
        }
    }
    return got;
}

/* A stop meets a unit whose line is full: it is waited for, within the
 * time given, and gets the close frame whole once it reads again; one
 * that never reads is given up after that time and named once. */
TEST(EyeStop, CloseFrameWaitsABoundedTimeForAFullLine)
{
    PipeUnit reading, stuck, idle;
    fillPipe(reading.eye.fd);
    fillPipe(stuck.eye.fd);
    /* The unit is a child process that reads again 150 ms from now and
     * hands on what it read. */
    int back[2];
    ASSERT_EQ(pipe(back), 0);
    pid_t unit = fork();
    if (unit == 0) {
        usleep(150000);
        std::string got;
        for (int i = 0; i < 300 && got.find(';') == std::string::npos; ++i) {
            got += drainPipe(reading.fds[0]);
            usleep(10000);
        }
        ssize_t w = write(back[1], got.data(), got.size());
        _exit(w == (ssize_t)got.size() ? 0 : 1);
    }
    ASSERT_GT(unit, 0);
    close(back[1]);
    quillo_hweye_state* both[2] = {&reading.eye, &idle.eye};
    testing::internal::CaptureStderr();
    EXPECT_EQ(closeEyesForStop(both, 2, 3000), 0);
    waitpid(unit, nullptr, 0);
    char buf[256];
    ssize_t n = read(back[0], buf, sizeof buf);
    close(back[0]);
    std::string drained = n > 0 ? std::string(buf, (size_t)n) : std::string();
    EXPECT_EQ(drained, "A0;") << "the close frame, whole, after the unit read again";
    EXPECT_EQ(idle.sent(), "A0;");

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    quillo_hweye_state* one[1] = {&stuck.eye};
    EXPECT_EQ(closeEyesForStop(one, 1, 200), -1);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    std::string err = testing::internal::GetCapturedStderr();
    double ms = (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
    printf("[stop] a unit that never reads held the stop %.0f ms (200 ms given)\n", ms);
    EXPECT_GE(ms, 190.0) << "the time given is waited out";
    EXPECT_LT(ms, 2000.0) << "and not much more";
    EXPECT_EQ(countOf(err, "Eye unit /virtual/unit did not take the close frame within 200 ms"), 1u) << err;
    EXPECT_EQ(countOf(err, "\n"), 1u) << "one record, for the unit that never read: " << err;
    EXPECT_EQ(drainPipe(stuck.fds[0]), "") << "nothing of a frame went into the full line";
    EXPECT_EQ(closeEyesForStop(nullptr, 1, 10), -1);
}

}  // namespace
