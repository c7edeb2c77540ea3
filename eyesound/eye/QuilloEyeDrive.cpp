/*
 * QuilloEyeDrive.cpp - opening, resetting, closing and driving the serial
 * eye units.
 */
#include "eyesound/eye/QuilloEyeDrive.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "foundation/log/CSLog.h"

const char quillo_hweye_devname[2][256] = {"/dev/ttyS1", "/dev/ttyS0"};

const quillo_xctrl_eye_in quillo_hweye_defaultdata = {0.0f, 2.0f, 1.0f, 1.0f, 0.0f, 8.0f};

static const char EYE_RESET_BYTE = 0x1B;
static const char EYE_CLOSE_FRAME[] = "A0;";
/* A lost unit is looked for about once a second. */
static const int64_t EYE_REOPEN_MS = 1000;

static int64_t eyeNowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/*
 * 115200 8N1 without flow control, whatever the line was set to before,
 * and raw: a unit that talks, or line noise, must neither stop the output
 * (XOFF), nor come back to it as echo, nor have the frames rewritten (CR
 * to CRLF). Reads never wait, though nothing is read.
 */
static void setEyeLine(int fd)
{
    struct termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(fd, &t);
    tcflush(fd, TCIFLUSH);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    t.c_cflag = B115200 | CS8 | CREAD | HUPCL | CLOCAL;
    cfsetospeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
}

/* The errors of a device that is no longer there (an unplugged adapter). */
static int isEyeDeviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

/* Output still queued is dropped first: closing a serial port otherwise
 * waits for it to drain, which would hold up the other unit. */
static void closeEyeLine(int fd)
{
    tcflush(fd, TCIOFLUSH);
    close(fd);
}

/* From here on the unit is looked for once a second; what it was owed of
 * a frame begun is dropped, its current frame goes out whole once it is
 * back. */
static void loseEyePort(quillo_hweye_state* eye, const char* why)
{
    closeEyeLine(eye->fd);
    eye->fd = -1;
    eye->lost = 1;
    eye->rest_length = 0;
    eye->frame_waiting = eye->frame[0] != '\0';
    eye->reopen_at_ms = eyeNowMs() + EYE_REOPEN_MS;
    LOG_ERROR << "Eye unit " << eye->devname << " lost (" << why << "); reopening it every second";
}

void awaitEyePort(quillo_hweye_state* eye)
{
    if (eye == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return;
    }
    eye->fd = -1;
    eye->lost = 1;
    eye->rest_length = 0;
    eye->frame_waiting = eye->frame[0] != '\0';
    eye->reopen_at_ms = eyeNowMs() + EYE_REOPEN_MS;
    LOG_WARNING << "Eye unit " << eye->devname << " is not there; looking for it every second";
}

/* 1 when the line of `fd` has hung up (its device is gone). */
static int isEyeLineHungUp(int fd)
{
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

/* The reset byte opens every new connection, as at start-up. A node that
 * still leads to the gone device may open; it is not taken for the unit. */
static void reopenEyePort(quillo_hweye_state* eye)
{
    int64_t now = eyeNowMs();
    if (now < eye->reopen_at_ms)
        return;
    eye->reopen_at_ms = now + EYE_REOPEN_MS;
    int fd = open(eye->devname, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1)
        return;
    setEyeLine(fd);
    if (isEyeLineHungUp(fd) || write(fd, &EYE_RESET_BYTE, 1) != 1) {
        closeEyeLine(fd);
        return;
    }
    eye->fd = fd;
    eye->lost = 0;
    LOG_INFO << "Eye unit " << eye->devname << " is back";
}

/* A line that has hung up fails no write until one is tried; seen here,
 * the unit is reopened even while it has nothing new to receive. */
static void checkEyeLine(quillo_hweye_state* eye)
{
    if (isEyeLineHungUp(eye->fd))
        loseEyePort(eye, "line hung up");
}

/* A failed write: a vanished device is lost, anything else just waits. */
static void failEyeWrite(quillo_hweye_state* eye, int error)
{
    if (isEyeDeviceGone(error))
        loseEyePort(eye, strerror(error));
    errno = error;
}

/* Writes the end of a frame begun; 0 once nothing of it is owed, -1 with
 * errno set (EAGAIN while part of it still waits). */
static int completeEyeFrame(quillo_hweye_state* eye)
{
    if (eye->rest_length == 0)
        return 0;
    ssize_t n = write(eye->fd, eye->rest, (size_t)eye->rest_length);
    if (n <= 0) {
        failEyeWrite(eye, n == 0 ? EAGAIN : errno);
        return -1;
    }
    eye->rest_length -= (int)n;
    memmove(eye->rest, eye->rest + n, (size_t)eye->rest_length);
    if (eye->rest_length == 0)
        return 0;
    errno = EAGAIN;
    return -1;
}

/*
 * Begins the waiting frame once nothing of an earlier one is owed. Returns
 * the bytes of it written (the rest, if any, is owed from now on), 0 when
 * no frame waits, or -1 with errno set when it could not be begun.
 */
static ssize_t sendEyeFrame(quillo_hweye_state* eye)
{
    if (completeEyeFrame(eye) != 0)
        return -1;
    if (!eye->frame_waiting)
        return 0;
    size_t length = strlen(eye->frame);
    ssize_t n = write(eye->fd, eye->frame, length);
    if (n <= 0) {
        failEyeWrite(eye, n == 0 ? EAGAIN : errno);
        return -1;
    }
    eye->frame_waiting = 0;
    eye->rest_length = (int)(length - (size_t)n);
    memcpy(eye->rest, eye->frame + n, (size_t)eye->rest_length);
    return n;
}

/* Makes the frame the unit's current one, to be begun before anything newer. */
static void commandEyeFrame(quillo_hweye_state* eye, const char* frame)
{
    snprintf(eye->frame, sizeof eye->frame, "%s", frame);
    eye->frame_waiting = 1;
}

int serviceEyePort(quillo_hweye_state* eye)
{
    if (eye == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (eye->lost)
        reopenEyePort(eye);
    if (eye->fd == -1)
        return -1;
    checkEyeLine(eye);
    if (eye->fd == -1)
        return -1;
    if (sendEyeFrame(eye) < 0 || eye->rest_length > 0)
        return -1;
    return 0;
}

int openEyePort(quillo_hweye_state* eye)
{
    if (eye == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    eye->fd = open(eye->devname, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (eye->fd == -1) {
        printf("%sERROR. Serial Port %s can't be opened, with ERR NO %d\n", TAVO_CONSOLE_ERROR, eye->devname, errno);
        return eye->fd;
    }
    printf("OK. Serial Port %s [%d] is opened\n", eye->devname, eye->fd);
    setEyeLine(eye->fd);
    return eye->fd;
}

int resetEyeDevice(quillo_hweye_state* eye)
{
    if (eye == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (write(eye->fd, &EYE_RESET_BYTE, 1) <= 0) {
        int error = errno;
        LOG_ERROR << "Error reseting the eye device";
        if (eye->fd != -1)
            failEyeWrite(eye, error);
        return -1;
    }
    return 0;
}

/* While the unit is lost the close frame is only remembered: the unit gets
 * it after its reset, and the loss was logged once already. */
int closeEye(quillo_hweye_state* eye)
{
    if (eye == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (eye->lost)
        reopenEyePort(eye);
    commandEyeFrame(eye, EYE_CLOSE_FRAME);
    if (eye->lost)
        return -1;
    if (eye->fd == -1 || sendEyeFrame(eye) <= 0) {
        LOG_ERROR << "Error closing the eye";
        return -1;
    }
    return 0;
}

/* Nothing of a frame is still owed to an open unit. */
static int isEyeOwed(const quillo_hweye_state* eye)
{
    return eye->fd != -1 && (eye->frame_waiting || eye->rest_length > 0);
}

/* Waits at most `ms` for the unit's line to take more output. */
static void waitEyeRoom(const quillo_hweye_state* eye, int ms)
{
    struct pollfd p = {eye->fd, POLLOUT, 0};
    poll(&p, 1, ms);
}

int closeEyesForStop(quillo_hweye_state* const* eyes, int count, int wait_ms)
{
    if (eyes == NULL || count < 0 || wait_ms < 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (eyes[i] == NULL || eyes[i]->fd == -1)
            continue;
        commandEyeFrame(eyes[i], EYE_CLOSE_FRAME);
        sendEyeFrame(eyes[i]);
    }
    const int64_t deadline = eyeNowMs() + wait_ms;
    for (int owed = 1; owed;) {
        owed = 0;
        for (int i = 0; i < count; ++i) {
            if (eyes[i] == NULL || !isEyeOwed(eyes[i]))
                continue;
            int64_t left = deadline - eyeNowMs();
            if (left <= 0)
                break;
            waitEyeRoom(eyes[i], left < 10 ? (int)left : 10);
            sendEyeFrame(eyes[i]);
            owed |= isEyeOwed(eyes[i]);
        }
        if (eyeNowMs() >= deadline)
            break;
    }
    /* A unit without a port (lost, now or before) has had its record. */
    int result = 0;
    for (int i = 0; i < count; ++i) {
        if (eyes[i] == NULL || (eyes[i]->fd != -1 && !isEyeOwed(eyes[i])))
            continue;
        if (eyes[i]->fd != -1)
            LOG_ERROR << "Eye unit " << eyes[i]->devname << " did not take the close frame within " << wait_ms
                      << " ms";
        result = -1;
    }
    return result;
}

int32_t truncQuilloEyeValue(float value)
{
    /* The bounds are exact in float: -2^31 itself still fits. The negated
     * test also catches NaN, which compares false with everything. */
    if (!(value >= -2147483648.0f && value < 2147483648.0f))
        return INT32_MIN;
    return (int32_t)value;
}

/* Appends one number formatted on its own, as the unit expects it. */
static void appendEyeNumber(char* frame, size_t size, char letter, const char* format, float value)
{
    char number[32];
    snprintf(number, 31, format, (int)truncQuilloEyeValue(value));
    size_t used = strlen(frame);
    snprintf(frame + used, size - used, "%c%s", letter, number);
}

size_t buildEyeCommandFrame(const quillo_xctrl_eye_in* input, char* frame, size_t size)
{
    if (input == NULL || frame == NULL || size < QUILLO_EYE_FRAME_SIZE) {
        TAVO_TRACE_INVALID_ARG();
        return 0;
    }
    frame[0] = '\0';
    appendEyeNumber(frame, size, 'A', "%d", input->lid);
    appendEyeNumber(frame, size, 'R', "%02d", input->param_r);
    /* Shut lids take no position: the unit ignores B to E then. */
    if (truncQuilloEyeValue(input->lid) != 0) {
        appendEyeNumber(frame, size, 'B', "%d", input->param_b);
        appendEyeNumber(frame, size, 'C', "%d", input->param_c);
        appendEyeNumber(frame, size, 'D', "%d", input->param_d);
        appendEyeNumber(frame, size, 'E', "%d", input->param_e);
    }
    size_t used = strlen(frame);
    snprintf(frame + used, size - used, ";");
    return strlen(frame);
}

int driveEyePort(quillo_hweye_state* eye, const quillo_xctrl_eye_in* input, quillo_xctrl_eye_in* previous)
{
    if (eye == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (eye->fd == -1 && !eye->lost) {
        printf("%sError. Port %s is not opened.\n", TAVO_CONSOLE_ERROR, eye->devname);
        return -1;
    }
    eye->driven = 1;
    if (eye->lost)
        reopenEyePort(eye);

    char frame[QUILLO_EYE_FRAME_SIZE] = "";
    size_t length = 0;
    if (input != NULL)
        length = buildEyeCommandFrame(input, frame, sizeof frame);
    else
        TAVO_TRACE_INVALID_ARG();
    if (length == 0) {
        LOG_ERROR << "Error creating the eye data command";
        return -1;
    }

    /* Frames are compared as text: a change that truncates to the same
     * integers would only repeat what the unit already shows. */
    if (previous != NULL) {
        char before[QUILLO_EYE_FRAME_SIZE] = "";
        buildEyeCommandFrame(previous, before, sizeof before);
        if (strcmp(frame, before) == 0)
            return (int)length;
    }

    /* A lost unit gets the frame after its reset; the loss was logged. */
    commandEyeFrame(eye, frame);
    if (eye->lost)
        return -1;
    ssize_t written = sendEyeFrame(eye);
    if (written > 0)
        return (int)written;
    printf("%sError to port %s. Write error %s. Error : %d\n", TAVO_CONSOLE_ERROR, eye->devname, frame, errno);
    return -1;
}
