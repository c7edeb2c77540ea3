/*
 * The array: the base container every other one is built on. Growth is
 * linear by `increment` elements, freed or reset slots keep their old bytes,
 * and operations that change the array hold the optional external lock
 * through the record's own lock slots (the lock must be recursive: add holds
 * it while expand takes it again).
 */
#include <stdlib.h>
#include <string.h>

#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/containers/TAVOMiscInternal.h"
#include "foundation/log/CSLog.h"

// Declared ahead because fillVArraySlots takes these addresses before the definitions appear.
static int addToVArray(varray* array, int index, const void* element);
static int setToVArray(varray* array, int index, const void* element);
static void* getFromVArray(varray* array, int index);
static int removeFromVArray(varray* array, int index);
static int expandVArray(varray* array);
static int getVArraySize(varray* array);
static int getVArrayElementSize(varray* array);
static int getVArrayCapacity(varray* array);
static void* getAllFromVArray(varray* array);
static int setVArrayLock(varray* array, pthread_mutex_t* mutex);
static int lockVArray(varray* array);
static int unlockVArray(varray* array);

/* Slot i starts at i * elementSize; i stays below capacity, whose byte size fits. */
static char* slotOf(varray* array, int index)
{
    return static_cast<char*>(array->data) + (size_t)index * (size_t)array->elementSize;
}

// Each record carries its own operation pointers, so both successful paths of initVArray must end
// here; calling a slot before that jumps through a null pointer.
static void fillVArraySlots(varray* array)
{
    array->add = addToVArray;
    array->set = setToVArray;
    array->destroy = deleteVArray;
    array->get = getFromVArray;
    array->remove = removeFromVArray;
    array->reset = resetVArray;
    array->expand = expandVArray;
    array->getSize = getVArraySize;
    array->getElementSize = getVArrayElementSize;
    array->getCapacity = getVArrayCapacity;
    array->getAll = getAllFromVArray;
    array->setLock = setVArrayLock;
    array->lock = lockVArray;
    array->unlock = unlockVArray;
}

// With capacity 0 and a positive increment no memory is taken until the first add, when
// expandVArray reallocates from a null pointer. With a positive capacity and increment 0 the array
// has a fixed size: at capacity 4, the fifth add returns -1. After a failure the slots are unset,
// so the record must not be used.
int initVArray(varray* array, int capacity, int increment, int elementSize)
{
    if (array == NULL || capacity < 0 || increment < 0 || elementSize < 0) {
        LOG_ERROR << "Invalid or null argument/variable";
        return -1;
    }
    // Also clears mutex, which makes locking a no-op until setVArrayLock installs one.
    memset(array, 0, sizeof *array);
    array->elementSize = elementSize;
    if (capacity == 0 && increment == 0) {
        /* No sizes at all: grow one element at a time. */
        array->increment = 1;
        fillVArraySlots(array);
        return 0;
    }
    array->initialCapacity = capacity;
    array->capacity = capacity;
    array->increment = increment;
    if (capacity > 0) {
        size_t bytes = 0;
        if (tavoByteSize(capacity, elementSize, &bytes) != 0 ||
            (array->data = malloc(bytes > 0 ? bytes : 1)) == NULL) {
            LOG_ERROR << "Unable to allocate array memory";
            return -1;
        }
        memset(array->data, 0, bytes);
    }
    fillVArraySlots(array);
    return 0;
}

int initTAVOArray(varray* array, int capacity, int increment, unsigned int elementSize)
{
    // A size above INT32_MAX becomes -1, which initVArray rejects.
    int size = elementSize > (unsigned int)INT32_MAX ? -1 : (int)elementSize;
    return initVArray(array, capacity, increment, size);
}

int deleteTAVOArray(varray* array)
{
    return deleteVArray(array);
}

// Inserts before index, or appends for -1 or index equal to size. A null element still raises size
// but copies nothing: an appended slot keeps the bytes it had, and an inserted one keeps those of
// the element that was shifted up.
static int addToVArray(varray* array, int index, const void* element)
{
    if (array == NULL || index < -1) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    // Taken before size is read, so the range check, the growth and the shift all see the same
    // size.
    array->lock(array);
    if (index > array->size) {
        array->unlock(array);
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (index == array->size) index = -1;
    if (array->size >= array->capacity && expandVArray(array) != 0) {
        array->unlock(array);
        return -1;
    }
    if (array->data == NULL) {
        array->unlock(array);
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    size_t elementSize = (size_t)array->elementSize;
    if (index == -1) {
        if (element != NULL) memcpy(slotOf(array, array->size), element, elementSize);
    } else {
        // With size 5 and index 2, three elements move from slots 2-4 to 3-5. Slot 5 exists
        // because growth came first, and the overlapping ranges need memmove.
        memmove(slotOf(array, index + 1), slotOf(array, index), (size_t)(array->size - index) * elementSize);
        if (element != NULL) memcpy(slotOf(array, index), element, elementSize);
    }
    array->size += 1;
    array->unlock(array);
    return 0;
}

// Overwrites an existing element only; unlike add, get and remove, it rejects -1.
static int setToVArray(varray* array, int index, const void* element)
{
    if (array == NULL || index < 0 || array->data == NULL || element == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    array->lock(array);
    if (index >= array->size) {
        array->unlock(array);
        return -1;
    }
    memcpy(slotOf(array, index), element, (size_t)array->elementSize);
    array->unlock(array);
    return 0;
}

// Returns a pointer into the array's own storage, not a copy, and takes no lock. An expansion may
// move the block and an insert or remove may shift other bytes under the pointer, so callers
// should not keep it across changes.
static void* getFromVArray(varray* array, int index)
{
    if (index < -1 || array == NULL || array->size == 0 || index >= array->size) return NULL;
    return slotOf(array, index == -1 ? array->size - 1 : index);
}

static int removeFromVArray(varray* array, int index)
{
    if (array == NULL || index < -1) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    array->lock(array);
    if (array->size == 0 || index >= array->size) {
        array->unlock(array);
        return -1;
    }
    // Removing the last element needs no shift. With size 5 and index 1, three elements move from
    // slots 2-4 to 1-3.
    if (index != -1 && index != array->size - 1) {
        memmove(slotOf(array, index), slotOf(array, index + 1),
                (size_t)(array->size - 1 - index) * (size_t)array->elementSize);
    }
    array->size -= 1;
    array->unlock(array);
    return 0;
}

// Keeps the buffer and capacity for reuse. An array that has not allocated yet gives -1.
int resetVArray(varray* array)
{
    if (array == NULL || array->data == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    array->lock(array);
    array->size = 0;
    array->unlock(array);
    return 0;
}

static int expandVArray(varray* array)
{
    if (array == NULL || array->increment == 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    array->lock(array);
    // Summed in 64 bits so that a capacity near INT32_MAX cannot overflow before tavoByteSize
    // checks it.
    int64_t newCapacity = (int64_t)array->capacity + array->increment;
    size_t oldBytes = (size_t)array->capacity * (size_t)array->elementSize;
    size_t newBytes = 0;
    void* grown = NULL;
    /* realloc with 0 would free the block, so an empty request asks for one byte. */
    if (tavoByteSize(newCapacity, array->elementSize, &newBytes) == 0)
        grown = realloc(array->data, newBytes > 0 ? newBytes : 1);
    // A failed realloc leaves the old block valid, and data has not been overwritten, so the array
    // stays usable at its old capacity.
    if (grown == NULL) {
        array->unlock(array);
        LOG_ERROR << "Error while realloc on the array";
        return -1;
    }
    // Zeroes only the new tail: growing 10 four-byte elements by 5 clears bytes 40 to 59.
    memset(static_cast<char*>(grown) + oldBytes, 0, newBytes - oldBytes);
    array->data = grown;
    array->capacity = (int)newCapacity;
    array->unlock(array);
    return 0;
}

// Takes no lock, so no other thread may be using the array. The mutex is only forgotten, not
// destroyed, as it belongs to the caller. Calling this twice is harmless because data is nulled.
int deleteVArray(varray* array)
{
    if (array == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    free(array->data);
    array->data = NULL;
    array->size = 0;
    array->capacity = 0;
    array->mutex = NULL;
    return 0;
}

static int getVArraySize(varray* array)
{
    if (array == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return array->size;
}

static int getVArrayElementSize(varray* array)
{
    if (array == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return array->elementSize;
}

static int getVArrayCapacity(varray* array)
{
    if (array == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return array->capacity;
}

// The run starts at slot 0 and only the first size elements are live; the result is null before
// the first allocation.
static void* getAllFromVArray(varray* array)
{
    return array == NULL ? NULL : array->data;
}

// Stores the pointer only, so the mutex must outlive its use here; null turns locking off.
// Changing it during an operation would make the unlock hit a different mutex than the lock.
static int setVArrayLock(varray* array, pthread_mutex_t* mutex)
{
    if (array == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    array->mutex = mutex;
    return 0;
}

static int lockVArray(varray* array)
{
    if (array == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    // Without a mutex this reports success, so operations can lock and unlock unconditionally.
    return array->mutex == NULL ? 0 : lockTAVOMutex(array->mutex);
}

static int unlockVArray(varray* array)
{
    if (array == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return array->mutex == NULL ? 0 : unlockTAVOMutex(array->mutex);
}
