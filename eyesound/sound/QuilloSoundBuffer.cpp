/*
 * QuilloSoundBuffer.cpp - loading WAV files into the in-memory wave buffer.
 */
#include "eyesound/sound/QuilloSoundBuffer.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "eyesound/sound/QuilloWaveFile.h"
#include "foundation/log/CSLog.h"

static_assert(sizeof(sound_buffer_info) == QUILLO_WAVEBUFFER_HEADER_SIZE, "wave buffer header layout");

vsortedvector quillo_hwsnd_wavebuffer;

namespace {

/* Bytes read from the file per run, and the frames one run becomes. */
const int kRunBytes = 1024;

/* The bytes a regular file holds after its header; -1 when the file's size
 * says nothing (a pipe, a device). */
long bytesOnDisk(FILE* f, int headerLength) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    off_t left = st.st_size - headerLength;
    if (left <= 0) {
        return 0;
    }
    return left > LONG_MAX ? LONG_MAX : (long)left;
}

/* Opens path and checks its header. Result: the number of sample bytes to
 * load, or -1 with the file closed; on success *out is the file at its
 * first sample. A header may claim more data than the file holds: only
 * what is there is loaded, so a claim of 128 MB in a small file costs
 * memory for the small file, not twice the claim. */
int openWave(const char* path, FILE** out) {
    errno = 0; /* stays 0 when the path is no regular file */
    FILE* f = openQuilloWaveFile(path);
    if (f == NULL) {
        /* Named, so an author knows which file the service could not open
         * (missing, or not readable by it). */
        LOG_ERROR << "Cannot open the sound file " << path << ": "
                  << (errno == 0 ? "not a regular file" : strerror(errno));
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    unsigned char header[QUILLO_WAVE_HEADER_SIZE];
    memset(header, 0, sizeof header);
    int length = _readSoundWaveHeader(f, header);
    if (length == -1) {
        LOG_ERROR << "Error reading the wave header for " << path;
        fclose(f);
        return -1;
    }
    int n = _processSoundWaveHeader(NULL, header, length);
    long held = n > 0 ? bytesOnDisk(f, length) : -1;
    if (held >= 0 && n > held) {
        n = (int)(held & ~1L); /* whole samples */
    }
    /* The stereo copy is twice the data size and must stay an int. A file
     * that holds no sample at all is refused like a data size of 0. */
    if (n <= 0 || n > INT_MAX / 2) {
        LOG_ERROR << "Error processing the sound wave buffer for " << path;
        fclose(f);
        return -1;
    }
    *out = f;
    return n;
}

/* Reads n bytes of samples in runs of kRunBytes into frames (2 * n bytes,
 * zeroed). A run that cannot be converted, or bytes past the real end of
 * the file, stay silent. */
void loadFrames(FILE* f, int n, unsigned char* frames) {
    unsigned char run[kRunBytes];
    unsigned char converted[2 * kRunBytes];
    int done = 0;
    int want = kRunBytes;
    while (!feof(f)) {
        if (n - done < want) {
            if (n - done <= 0) {
                break;
            }
            want = n - done;
        }
        int got = (int)fread(run, 1, (size_t)want, f);
        if (got <= 0) {
            break;
        }
        if (_monoToStereo(run, got, converted, (int)sizeof converted) >= 0) {
            memcpy(frames + 2 * (size_t)done, converted, 2 * (size_t)got);
        }
        done += got;
    }
}

}  // namespace

int sortQuilloSoundBufferIDInfo(const void* a, const void* b) {
    int32_t ka = ((const sound_buffer_info*)a)->sound_id;
    int32_t kb = ((const sound_buffer_info*)b)->sound_id;
    /* Any int may be looked up, so the subtraction must not overflow. */
    return (ka > kb) - (ka < kb);
}

int initQuilloSoundWaveBuffer(vsortedvector* buffer) {
    if (buffer == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int r = initTAVOSortedVector(buffer, QUILLO_WAVEBUFFER_DATA_CAPACITY, QUILLO_WAVEBUFFER_ELEMENT_CAPACITY,
                                 QUILLO_WAVEBUFFER_HEADER_SIZE, sortQuilloSoundBufferIDInfo);
    if (r == -1) {
        LOG_ERROR << "Error initializing the sound wave buffer";
        return -1;
    }
    return r;
}

int destroyQuilloSoundWaveBuffer(vsortedvector* buffer) {
    if (buffer == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return destroyTAVOSortedVector(buffer);
}

int addQuilloSoundWaveToBuffer(vsortedvector* buffer, int id, const char* path) {
    if (buffer == NULL || path == NULL || buffer->add == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    FILE* f = NULL;
    int n = openWave(path, &f);
    if (n == -1) {
        return -1;
    }
    int size = 2 * n;
    unsigned char* frames = (unsigned char*)calloc((size_t)size, 1);
    if (frames == NULL) {
        LOG_ERROR << "Error processing the sound wave buffer for " << path;
        fclose(f);
        return -1;
    }
    loadFrames(f, n, frames);
    fclose(f);

    sound_buffer_info info;
    memset(&info, 0, sizeof info);
    info.sound_id = id;
    strncpy(info.path, path, sizeof info.path - 1);
    int ret = buffer->add(buffer, &info, frames, size);
    free(frames);
    printf("Add Sound ID %x Name %s sz %d ret %d\n", (unsigned)id, path, size, ret);
    return ret;
}

void* getQuilloSoundWaveFromBuffer(vsortedvector* buffer, int id, int* size) {
    if (id == -1 || buffer == NULL || size == NULL) {
        return NULL;
    }
    /* A released or never created buffer has no operations left. */
    if (buffer->get == NULL) {
        return NULL;
    }
    sound_buffer_info probe;
    memset(&probe, 0, sizeof probe);
    probe.sound_id = id;
    return buffer->get(buffer, &probe, size);
}

int removeQuilloSoundWaveFromBuffer(vsortedvector* /*buffer*/, int /*id*/) {
    return 0;
}
