/*
 * The sorted vector: a vector whose position order is the key order of the
 * element headers. The caller's header record carries the key after the
 * length and offset fields; the headers array is searched directly with the
 * binary-search helpers. An overwrite changes only data bytes, never a
 * header, so the key order cannot be broken through the container.
 */
#include <stdlib.h>
#include <string.h>

#include "foundation/containers/TAVOMiscInternal.h"
#include "foundation/log/CSLog.h"

/* The container fills these two leading int32 fields of a caller's header. */
static const size_t HEADER_FIELDS_SIZE = 8;

static int locateInVSortedVector(vsortedvector* sorted, const void* key, int* position);
static int addToVSortedVector(vsortedvector* sorted, void* header, const void* bytes, int length);
static void* getFromVSortedVectorAtIndex(vsortedvector* sorted, int index, int* length);
static void* getFromVSortedVector(vsortedvector* sorted, const void* key, int* length);
static int setToVSortedVectorAtIndex(vsortedvector* sorted, int index, const void* bytes, int length);
static int setToVSortedVector(vsortedvector* sorted, const void* key, const void* bytes, int length);
static int removeFromVSortedVectorAtIndex(vsortedvector* sorted, int index);
static int removeFromVSortedVector(vsortedvector* sorted, const void* key);
static int getVSortedVectorSize(vsortedvector* sorted);
static int getVSortedVectorCapacity(vsortedvector* sorted);
static int destroyVSortedVector(vsortedvector* sorted);

// Fills or clears the method slots as one set, so a container is either fully callable or has no
// slot left to call. A new method needs its line here, or its slot stays unset.
static void setSortedVectorSlots(vsortedvector* sorted, bool filled)
{
    sorted->locate = filled ? locateInVSortedVector : NULL;
    sorted->add = filled ? addToVSortedVector : NULL;
    sorted->getAtIndex = filled ? getFromVSortedVectorAtIndex : NULL;
    sorted->get = filled ? getFromVSortedVector : NULL;
    sorted->setAtIndex = filled ? setToVSortedVectorAtIndex : NULL;
    sorted->set = filled ? setToVSortedVector : NULL;
    sorted->removeAtIndex = filled ? removeFromVSortedVectorAtIndex : NULL;
    sorted->remove = filled ? removeFromVSortedVector : NULL;
    sorted->getSize = filled ? getVSortedVectorSize : NULL;
    sorted->getCapacity = filled ? getVSortedVectorCapacity : NULL;
    sorted->destroy = filled ? destroyVSortedVector : NULL;
}

// The key sits behind the 8 bytes the container fills, so headerSize must cover 8 plus the key;
// with a 4-byte key that is 12. A NULL compare is accepted here, but every later search by key
// then fails.
int initTAVOSortedVector(vsortedvector* sorted, int dataCapacity, int elementCapacity, int headerSize,
                         int (*compare)(const void* key, const void* header))
{
    if (dataCapacity < 0 || sorted == NULL || elementCapacity < 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (initVVector(&sorted->vector, dataCapacity, elementCapacity, headerSize) != 0) return -1;
    sorted->compare = compare;
    // Runs last, so a failed init leaves compare and the slots as they were.
    setSortedVectorSlots(sorted, true);
    return 0;
}

int destroyTAVOSortedVector(vsortedvector* sorted)
{
    return destroyVSortedVector(sorted);
}

// Returns the index of the matching element or -1. A non-NULL position also receives the place
// found by the search, which on a miss is where addToVSortedVector inserts. Rejected arguments
// leave position untouched.
static int locateInVSortedVector(vsortedvector* sorted, const void* key, int* position)
{
    if (key == NULL || sorted == NULL || sorted->compare == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    // Searches the position-order headers, not the offset index, because only they hold the
    // caller's key.
    varray* headers = &sorted->vector.headers;
    void* base = headers->getAll(headers);
    int count = headers->getSize(headers);
    int headerSize = headers->getElementSize(headers);
    // An empty container is a miss with insertion place 0, so the first add can go ahead.
    if (count <= 0) {
        if (position != NULL) *position = 0;
        return -1;
    }
    int found = -1;
    int result;
    if (position != NULL) {
        result = bsearchfind(key, base, count, headerSize, &found, sorted->compare);
        *position = found;
    } else {
        result = bsearchonly(key, base, count, headerSize, &found, sorted->compare);
    }
    return result == 0 ? found : -1;
}

// The header doubles as the search key, so compare receives a whole record here; keys passed to
// get, set and remove must have the layout compare expects. With keys 10 and 30 stored, 20 goes in
// at position 1 and 30 moves to 2. NULL bytes give a zeroed block.
static int addToVSortedVector(vsortedvector* sorted, void* header, const void* bytes, int length)
{
    if (header == NULL || sorted == NULL || length <= 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int position = -1;
    // A hit means the key is already present: duplicates are refused and the stored element stays
    // unchanged.
    if (sorted->locate(sorted, header, &position) >= 0) return -1;
    // Still -1 when the search gave no place. The vector reads index -1 as "append", which would
    // break the key order.
    if (position == -1) return -1;
    vvector* vector = &sorted->vector;
    if (vector->add(vector, position, bytes, length) != 0) return -1;
    varray* headers = &vector->headers;
    // Read back after the add, since making room may defragment and change where the block lands.
    // With 12 bytes in use and 5 added without growth or defragmentation, the record starts with
    // length 5, offset 12.
    void* stored = headers->get(headers, position);
    if (stored == NULL) return -1;
    /* Tell the caller where its element went, then store its whole record, key included. */
    memcpy(header, stored, HEADER_FIELDS_SIZE);
    return headers->set(headers, position, header);
}

// The result points into the data area, so a later add, which may move blocks or reallocate, can
// invalidate it. An unknown key leaves length untouched.
static void* getFromVSortedVector(vsortedvector* sorted, const void* key, int* length)
{
    if (key == NULL || sorted == NULL || length == NULL) return NULL;
    int position = sorted->locate(sorted, key, NULL);
    if (position < 0) return NULL;
    return sorted->vector.get(&sorted->vector, position, length);
}

// Index -1 means the last element in key order.
static void* getFromVSortedVectorAtIndex(vsortedvector* sorted, int index, int* length)
{
    if (length == NULL || sorted == NULL) return NULL;
    return sorted->vector.get(&sorted->vector, index, length);
}

// The new data may be shorter than the block but not longer. Writing 4 bytes into a 10-byte block
// zeroes the other 6, and the stored length stays 10.
static int setToVSortedVector(vsortedvector* sorted, const void* key, const void* bytes, int length)
{
    if (key == NULL || sorted == NULL || bytes == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int position = sorted->locate(sorted, key, NULL);
    if (position < 0) return -1;
    return sorted->vector.set(&sorted->vector, position, bytes, length);
}

static int setToVSortedVectorAtIndex(vsortedvector* sorted, int index, const void* bytes, int length)
{
    if (bytes == NULL || sorted == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sorted->vector.set(&sorted->vector, index, bytes, length);
}

static int removeFromVSortedVector(vsortedvector* sorted, const void* key)
{
    if (key == NULL || sorted == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int position = sorted->locate(sorted, key, NULL);
    if (position < 0) return -1;
    return sorted->vector.remove(&sorted->vector, position);
}

// Later elements move down one index, so a loop that removes while counting upwards must not
// advance after a removal. Index -1 removes the last element.
static int removeFromVSortedVectorAtIndex(vsortedvector* sorted, int index)
{
    if (sorted == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sorted->vector.remove(&sorted->vector, index);
}

static int getVSortedVectorSize(vsortedvector* sorted)
{
    if (sorted == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sorted->vector.getSize(&sorted->vector);
}

// Counts bytes of the data area, not elements.
static int getVSortedVectorCapacity(vsortedvector* sorted)
{
    if (sorted == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sorted->vector.getCapacity(&sorted->vector);
}

// Releases the contents but not the vsortedvector itself, which stays with the caller. Afterwards
// the slots are NULL and must not be called until a new init.
static int destroyVSortedVector(vsortedvector* sorted)
{
    if (sorted == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (destroyVVector(&sorted->vector) != 0) return -1;
    setSortedVectorSlots(sorted, false);
    return 0;
}
