/*
 * The queue: variable-length messages, oldest first, packed from the start of
 * one data area; an embedded array keeps each message's length. The area
 * grows by a fixed increment while a message would fill it (one byte always
 * stays spare) and halves at most once per deque as it drains, never below
 * its initial size.
 */
#include <stdlib.h>
#include <string.h>

#include "foundation/containers/TAVOMiscInternal.h"
#include "foundation/log/CSLog.h"

static const int MIN_INDEX_ENTRY_SIZE = 4;

static int enqueVQueue(vqueue* q, const void* data, int len);
static int dequeVQueue(vqueue* q, void* buffer, int* len);
static int deleteVQueue(vqueue* q);
static int expandVQueue(vqueue* q);
static int resetVQueue(vqueue* q);
static int getVQueueSize(vqueue* q);
static int getVQueueTotalSize(vqueue* q);
static int getVQueueCapacity(vqueue* q);

int initTAVOQueue(vqueue* q, int initialCapacity, int increment, int indexCapacity, int indexIncrement,
                  int indexEntrySize)
{
    if (initialCapacity < 0 || q == NULL || indexCapacity < 0 || increment < 0 || indexIncrement < 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (indexEntrySize < MIN_INDEX_ENTRY_SIZE) indexEntrySize = MIN_INDEX_ENTRY_SIZE;
    q->increment = increment;
    q->indexEntrySize = indexEntrySize;
    q->initialCapacity = initialCapacity;
    q->capacity = 0;
    q->size = 0;
    q->totalSize = 0;
    q->data = NULL;
    if (initVArray(&q->index, indexCapacity, indexIncrement, indexEntrySize) != 0) return -1;
    if (initialCapacity > 0) {
        q->data = malloc((size_t)initialCapacity);
        if (q->data == NULL) {
            LOG_ERROR << "Error while allocating memory";
            deleteVArray(&q->index);
            return -1;
        }
        memset(q->data, 0, (size_t)initialCapacity);
        q->capacity = initialCapacity;
    }
    q->enque = enqueVQueue;
    q->deque = dequeVQueue;
    q->destroy = deleteVQueue;
    q->expand = expandVQueue;
    q->reset = resetVQueue;
    q->getSize = getVQueueSize;
    q->getTotalSize = getVQueueTotalSize;
    q->getCapacity = getVQueueCapacity;
    return 0;
}

int deleteTAVOQueue(vqueue* q)
{
    return deleteVQueue(q);
}

/* Appends an index entry: the length in the first four bytes, zeros after them. */
static int appendIndexEntry(vqueue* q, int len)
{
    varray* index = &q->index;
    if (index->add(index, -1, NULL) != 0) return -1;
    char* entry = static_cast<char*>(index->get(index, -1));
    memset(entry, 0, (size_t)q->indexEntrySize);
    tavoWriteInt(entry, len);
    return 0;
}

static int enqueVQueue(vqueue* q, const void* data, int len)
{
    if (data == NULL || q == NULL || len <= 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    /* No 32-bit area can hold this: refuse at once rather than grow towards the limit. */
    if ((int64_t)q->totalSize + len >= INT32_MAX) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    while ((int64_t)q->totalSize + len >= q->capacity) {
        if (q->expand(q) != 0) return -1;
    }
    if (q->data == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (appendIndexEntry(q, len) != 0) return -1;
    memcpy(static_cast<char*>(q->data) + q->totalSize, data, (size_t)len);
    q->totalSize += len;
    q->size += 1;
    return 0;
}

static int expandVQueue(vqueue* q)
{
    if (q == NULL || q->increment == 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int64_t newCapacity = (int64_t)q->capacity + q->increment;
    void* grown = NULL;
    if (newCapacity <= INT32_MAX) grown = realloc(q->data, (size_t)newCapacity);
    if (grown == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    memset(static_cast<char*>(grown) + q->capacity, 0, (size_t)q->increment);
    q->data = grown;
    q->capacity = (int)newCapacity;
    return 0;
}

/* Halves the area once when it is less than half used, never below the initial size. */
static void shrinkVQueue(vqueue* q)
{
    int half = q->capacity / 2;
    if (q->totalSize >= half || half < q->initialCapacity) return;
    void* shrunk = realloc(q->data, (size_t)half);
    if (shrunk == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return;
    }
    q->data = shrunk;
    q->capacity = half;
}

static int dequeVQueue(vqueue* q, void* buffer, int* len)
{
    if (buffer == NULL || q == NULL || len == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (q->size == 0) return -1;
    void* entry = q->index.get(&q->index, 0);
    int length = entry != NULL ? tavoReadInt(entry) : 0;
    if (entry == NULL || *len < length) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    char* area = static_cast<char*>(q->data);
    memcpy(buffer, area, (size_t)length);
    int remainder = q->totalSize - length;
    if (remainder > 0) memmove(area, area + length, (size_t)remainder);
    *len = length;
    q->size -= 1;
    q->totalSize = remainder;
    q->index.remove(&q->index, 0);
    shrinkVQueue(q);
    return 0;
}

static int resetVQueue(vqueue* q)
{
    if (q == NULL || q->data == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    q->size = 0;
    q->totalSize = 0;
    /* An index that never held an entry has no storage to reset. */
    if (q->index.getSize(&q->index) > 0) q->index.reset(&q->index);
    return 0;
}

static int deleteVQueue(vqueue* q)
{
    if (q == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    free(q->data);
    deleteVArray(&q->index);
    q->data = NULL;
    q->size = 0;
    q->totalSize = 0;
    q->capacity = 0;
    return 0;
}

static int getVQueueSize(vqueue* q)
{
    if (q == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return q->size;
}

static int getVQueueTotalSize(vqueue* q)
{
    if (q == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return q->totalSize;
}

static int getVQueueCapacity(vqueue* q)
{
    if (q == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return q->capacity;
}
