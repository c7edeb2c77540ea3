/*
 * The vector: variable-length elements back to back in one data area. Each
 * element's header (length, offset, caller bytes) is kept twice: in position
 * order in `headers` and, as a copy, in offset order in `offsetIndex`, which
 * is what lets defragmentation slide the blocks down in one pass. Removal
 * only zeroes a block and leaves a hole; holes are reclaimed when an
 * insertion finds no room behind the last block.
 *
 * Room is always tested with ">=" so one byte of the area stays free, and
 * growth is driven by bytesAdded (all bytes ever added), not by live bytes.
 */
#include <stdlib.h>
#include <string.h>

#include "foundation/containers/TAVOMiscInternal.h"
#include "foundation/log/CSLog.h"

/* Header field offsets: length, then offset, then the caller's bytes. */
static const size_t HEADER_LENGTH = 0;
static const size_t HEADER_OFFSET = 4;
static const int MIN_HEADER_SIZE = 8;

static int addToVVector(vvector* vector, int index, const void* bytes, int length);
static int expandVVector(vvector* vector);
static void* getFromVVector(vvector* vector, int index, int* length);
static int setToVVector(vvector* vector, int index, const void* bytes, int length);
static int removeFromVVector(vvector* vector, int index);
static int getVVectorSize(vvector* vector);
static int getVVectorCapacity(vvector* vector);
static int defragVVector(vvector* vector);

static int headerLength(const void* header)
{
    return tavoReadInt(static_cast<const char*>(header) + HEADER_LENGTH);
}

static int headerOffset(const void* header)
{
    return tavoReadInt(static_cast<const char*>(header) + HEADER_OFFSET);
}

static void setHeaderOffset(void* header, int offset)
{
    tavoWriteInt(static_cast<char*>(header) + HEADER_OFFSET, offset);
}

static char* blockAt(vvector* vector, int offset)
{
    return static_cast<char*>(vector->data) + offset;
}

/* Orders the offset index; offsets are never negative, so the difference cannot overflow. */
static int sortVVectorElementHeader(const void* a, const void* b)
{
    return headerOffset(a) - headerOffset(b);
}

int initVVector(vvector* vector, int dataCapacity, int elementCapacity, int headerSize)
{
    if (dataCapacity < 0 || vector == NULL || elementCapacity < 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    vector->increment = dataCapacity / 2;
    vector->headerSize = headerSize < MIN_HEADER_SIZE ? MIN_HEADER_SIZE : headerSize;
    vector->initialCapacity = dataCapacity;
    vector->capacity = 0;
    vector->size = 0;
    vector->bytesAdded = 0;
    vector->usedEnd = 0;
    vector->data = NULL;
    if (initVArray(&vector->headers, elementCapacity, elementCapacity / 2, vector->headerSize) != 0) return -1;
    if (initVSortedArray(&vector->offsetIndex, elementCapacity, elementCapacity / 2, vector->headerSize,
                         sortVVectorElementHeader) != 0) {
        deleteVArray(&vector->headers);
        return -1;
    }
    if (dataCapacity > 0) {
        vector->data = malloc((size_t)dataCapacity);
        if (vector->data == NULL) {
            LOG_ERROR << "Error while allocating memory";
            deleteVArray(&vector->headers);
            deleteVSortedArray(&vector->offsetIndex);
            return -1;
        }
        memset(vector->data, 0, (size_t)dataCapacity);
        vector->capacity = dataCapacity;
    }
    vector->add = addToVVector;
    vector->expand = expandVVector;
    vector->get = getFromVVector;
    vector->set = setToVVector;
    vector->remove = removeFromVVector;
    vector->getSize = getVVectorSize;
    vector->getCapacity = getVVectorCapacity;
    vector->destroy = destroyVVector;
    vector->defrag = defragVVector;
    return 0;
}

int initTAVOVector(vvector* vector, int dataCapacity, int elementCapacity, int headerSize)
{
    return initVVector(vector, dataCapacity, elementCapacity, headerSize);
}

int destroyTAVOVector(vvector* vector)
{
    return destroyVVector(vector);
}

/*
 * Makes room for length more bytes. Sums are taken in 64 bits so a huge
 * length cannot wrap, and a request no 32-bit area could ever satisfy is
 * refused at once instead of growing step by step towards the limit.
 */
static int makeRoom(vvector* vector, int length)
{
    if ((int64_t)vector->usedEnd + length >= vector->capacity) defragVVector(vector);
    if ((int64_t)vector->bytesAdded + length >= INT32_MAX) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    while ((int64_t)vector->bytesAdded + length >= vector->capacity) {
        if (vector->expand(vector) != 0) return -1;
    }
    return 0;
}

static int addToVVector(vvector* vector, int index, const void* bytes, int length)
{
    if (length <= 0 || vector == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (index > vector->size) return -1;
    if (index == -1) index = vector->size;
    if (makeRoom(vector, length) != 0) return -1;
    if (vector->data == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int offset = vector->usedEnd;
    void* header = malloc((size_t)vector->headerSize);
    if (header == NULL) {
        LOG_ERROR << "Error while allocating memory";
        return -1;
    }
    memset(header, 0, (size_t)vector->headerSize);
    tavoWriteInt(static_cast<char*>(header) + HEADER_LENGTH, length);
    setHeaderOffset(header, offset);
    if (vector->headers.add(&vector->headers, index, header) != 0) {
        free(header);
        return -1;
    }
    int indexed = vector->offsetIndex.add(&vector->offsetIndex, header);
    free(header);
    if (indexed != 0) {
        vector->headers.remove(&vector->headers, index);
        return -1;
    }
    if (bytes != NULL) {
        memcpy(blockAt(vector, offset), bytes, (size_t)length);
    } else {
        memset(blockAt(vector, offset), 0, (size_t)length);
    }
    vector->bytesAdded += length;
    vector->usedEnd += length;
    vector->size += 1;
    return 0;
}

static void* getFromVVector(vvector* vector, int index, int* length)
{
    if (length == NULL || vector == NULL) return NULL;
    if (index >= vector->size) return NULL;
    if (vector->size == 0) {
        *length = 0;
        return NULL;
    }
    if (index == -1) index = vector->size - 1;
    void* header = vector->headers.get(&vector->headers, index);
    if (header == NULL) {
        *length = 0;
        return NULL;
    }
    *length = headerLength(header);
    return blockAt(vector, headerOffset(header));
}

static int setToVVector(vvector* vector, int index, const void* bytes, int length)
{
    if (bytes == NULL || vector == NULL || length <= 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (vector->size == 0 || index >= vector->size) return -1;
    if (index == -1) index = vector->size - 1;
    void* header = vector->headers.get(&vector->headers, index);
    if (header == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int blockLength = headerLength(header);
    if (length > blockLength) return -1;
    char* block = blockAt(vector, headerOffset(header));
    memset(block, 0, (size_t)blockLength);
    memcpy(block, bytes, (size_t)length);
    return 0;
}

static int removeFromVVector(vvector* vector, int index)
{
    if (vector == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (vector->size == 0 || index >= vector->size) return -1;
    if (index == -1) index = vector->size - 1;
    void* header = vector->headers.get(&vector->headers, index);
    if (header == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int offset = headerOffset(header);
    int length = headerLength(header);
    if (vector->offsetIndex.remove(&vector->offsetIndex, header) != 0) return -1;
    memset(blockAt(vector, offset), 0, (size_t)length);
    int result = vector->headers.remove(&vector->headers, index);
    vector->size -= 1;
    return result;
}

/* Points the position-order header that describes the block at (offset, length) to its new offset. */
static void moveHeader(vvector* vector, int offset, int length, int target)
{
    for (int i = 0; i < vector->size; i++) {
        void* header = vector->headers.get(&vector->headers, i);
        if (header != NULL && headerOffset(header) == offset && headerLength(header) == length) {
            setHeaderOffset(header, target);
            return;
        }
    }
}

static int defragVVector(vvector* vector)
{
    if (vector == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (vector->size == 0) return -1;
    int count = vector->offsetIndex.getSize(&vector->offsetIndex);
    if (count <= 0) {
        vector->usedEnd = 0;
        return 0;
    }
    /* Blocks move only downwards and in offset order, so none overwrites one not yet visited. */
    int target = 0;
    for (int i = 0; i < count; i++) {
        void* header = vector->offsetIndex.getAtIndex(&vector->offsetIndex, i);
        if (header == NULL) {
            TAVO_TRACE_INVALID_ARG();
            return -1;
        }
        int offset = headerOffset(header);
        int length = headerLength(header);
        if (offset != target) {
            memmove(blockAt(vector, target), blockAt(vector, offset), (size_t)length);
            moveHeader(vector, offset, length, target);
            setHeaderOffset(header, target);
        }
        target += length;
    }
    vector->usedEnd = target;
    return 0;
}

static int expandVVector(vvector* vector)
{
    if (vector == NULL || vector->increment == 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (defragVVector(vector) != 0) return -1;
    int64_t newCapacity = (int64_t)vector->capacity + vector->increment;
    void* grown = NULL;
    if (newCapacity <= INT32_MAX) grown = realloc(vector->data, (size_t)newCapacity);
    if (grown == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    vector->data = grown;
    vector->capacity = (int)newCapacity;
    return 0;
}

int destroyVVector(vvector* vector)
{
    if (vector == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    free(vector->data);
    deleteVArray(&vector->headers);
    deleteVSortedArray(&vector->offsetIndex);
    vector->data = NULL;
    vector->size = 0;
    vector->bytesAdded = 0;
    vector->usedEnd = 0;
    vector->capacity = 0;
    return 0;
}

static int getVVectorSize(vvector* vector)
{
    if (vector == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return vector->size;
}

static int getVVectorCapacity(vvector* vector)
{
    if (vector == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return vector->capacity;
}
