/*
 * QuilloEyeDrive.cpp - opening, resetting, closing and driving the serial
 * eye units.
 */
#include "eyesound/eye/QuilloEyeDrive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "foundation/log/CSLog.h"

const char quillo_hweye_devname[2][256] = {"/dev/ttyS1", "/dev/ttyS0"};

const quillo_xctrl_eye_in quillo_hweye_defaultdata = {0.0f, 2.0f, 1.0f, 1.0f, 0.0f, 8.0f};

static const char EYE_RESET_BYTE = 0x1B;
static const char EYE_CLOSE_FRAME[] = "A0;";

int openEyePort(quillo_hweye_state* eye)
{
    if (eye == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    eye->fd = open(eye->devname, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (eye->fd == -1) {
        printf("ERROR. Serial Port %s can't be opened, with ERR NO %d\n", eye->devname, errno);
        return eye->fd;
    }
    printf("OK. Serial Port %s [%d] is opened\n", eye->devname, eye->fd);
    /* The unit runs 115200 8N1 without flow control whatever the line was
     * set to before; the other flags are left as the port had them. */
    struct termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(eye->fd, &t);
    tcflush(eye->fd, TCIFLUSH);
    t.c_cflag = B115200 | CS8 | CREAD | HUPCL | CLOCAL;
    cfsetospeed(&t, B115200);
    tcsetattr(eye->fd, TCSANOW, &t);
    return eye->fd;
}

int resetEyeDevice(quillo_hweye_state* eye)
{
    if (eye == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (write(eye->fd, &EYE_RESET_BYTE, 1) <= 0) {
        LOG_ERROR << "Error reseting the eye device";
        return -1;
    }
    return 0;
}

int closeEye(quillo_hweye_state* eye)
{
    if (eye == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (write(eye->fd, EYE_CLOSE_FRAME, sizeof EYE_CLOSE_FRAME - 1) <= 0) {
        LOG_ERROR << "Error closing the eye";
        return -1;
    }
    return 0;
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
    if (eye->fd == -1) {
        printf("Error. Port %s is not opened.\n", eye->devname);
        return -1;
    }
    eye->driven = 1;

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

    ssize_t written = write(eye->fd, frame, length);
    if (written > 0)
        return (int)written;
    printf("Error to port %s. Write error %s. Error : %d\n", eye->devname, frame, errno);
    return (int)written;
}
