/*
 * The sorted array and the binary-search helpers. The sorted array is an
 * array kept in comparator order with unique keys; storage, growth, index
 * access and locking are the embedded array's, reached through its slots.
 * Searches take no lock: an owner sharing the array brackets each call with
 * lock/unlock.
 */
#include <stdlib.h>
#include <string.h>

#include "foundation/containers/TAVOMiscInternal.h"
#include "foundation/log/CSLog.h"

// Gets the searched key first and the stored element second, as bsearch passes them, and returns a
// negative, zero or positive number. The order must stay the same while elements are stored, or
// searches will miss them.
typedef int (*tavoCompare)(const void* key, const void* element);

static int addToVSortedArray(vsarray* sarray, const void* element);
static int setToVSortedArray(vsarray* sarray, const void* element);
static int locateInVSortedArray(vsarray* sarray, const void* key, int* position);
static int resetVSortedArray(vsarray* sarray);
static void* getFromVSortedArray(vsarray* sarray, const void* key);
static void* getAtIndexVSortedArray(vsarray* sarray, int index);
static int removeFromIndexVSortedArray(vsarray* sarray, int index);
static int removeFromVSortedArray(vsarray* sarray, const void* key);
static int getVSortedArraySize(vsarray* sarray);
static int getVSortedArrayElementSize(vsarray* sarray);
static int getVSortedArrayCapacity(vsarray* sarray);
static void* getAllFromVSortedArray(vsarray* sarray);
static int setVSortedArrayLock(vsarray* sarray, pthread_mutex_t* mutex);
static int lockVSortedArray(vsarray* sarray);
static int unlockVSortedArray(vsarray* sarray);

/*
 * Shared argument check of the two bsearch-based helpers. A missing
 * comparator, a negative count or a non-positive element size would make
 * bsearch (or the index arithmetic after it) crash, so they are refused
 * like a null pointer.
 */
static int badSearchArguments(const void* key, const void* base, int count, int elementSize,
                              tavoCompare compare)
{
    if (base == NULL || key == NULL || count < 0 || (count > 0 && (elementSize <= 0 || compare == NULL))) {
        TAVO_TRACE_INVALID_ARG();
        return 1;
    }
    return 0;
}

static const char* elementAt(const void* base, int index, int elementSize)
{
    return static_cast<const char*>(base) + (size_t)index * (size_t)elementSize;
}

// Returns 0 and the index of a match, or -1 and the index where the key would have to be inserted.
// An empty array gives position 0.
int bsearchfind(const void* key, void* base, int count, int elementSize, int* position, tavoCompare compare)
{
    if (badSearchArguments(key, base, count, elementSize, compare)) return -1;
    if (count == 0) {
        if (position != NULL) *position = 0;
        return -1;
    }
    const char* found = static_cast<const char*>(bsearch(key, base, (size_t)count, (size_t)elementSize, compare));
    if (found != NULL) {
        if (position != NULL) *position = (int)((found - static_cast<const char*>(base)) / elementSize);
        return 0;
    }
    if (position == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int insertAt = blocate(key, base, count, elementSize, compare);
    // If blocate finds no place, the position keeps the value the caller gave it, so callers
    // preset it to -1 to notice.
    if (insertAt != -1) *position = insertAt;
    return -1;
}

// The lookup without an insertion place. After a miss in a non-empty array the position is left
// untouched, so go by the return value.
int bsearchonly(const void* key, void* base, int count, int elementSize, int* position, tavoCompare compare)
{
    if (badSearchArguments(key, base, count, elementSize, compare)) return -1;
    if (count == 0) {
        if (position != NULL) *position = -1;
        return -1;
    }
    const char* found = static_cast<const char*>(bsearch(key, base, (size_t)count, (size_t)elementSize, compare));
    if (found == NULL) return -1;
    if (position != NULL) *position = (int)((found - static_cast<const char*>(base)) / elementSize);
    return 0;
}

// Finds the insertion index by halving the range and comparing with a neighbour at each step. In
// 10, 20, 30 the key 25 starts at index 1, is larger than 20 and smaller than 30, and gives 2; 35
// gives 3, the count, and 5 gives 0. An equal key counts as larger and would land after its match,
// but bsearchfind calls this only after bsearch found none.
int blocate(const void* key, void* base, int count, int elementSize, tavoCompare compare)
{
    if (base == NULL || key == NULL || compare == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (count <= 0) return 0;
    if (elementSize <= 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int lo = 0;
    int hi = count - 1;
    int mid = count / 2;
    for (;;) {
        int c = compare(key, elementAt(base, mid, elementSize));
        if (c < 0) {
            if (mid == 0) return 0;
            hi = mid - 1;
            // Below the middle element but above the one before it: the key belongs exactly at
            // mid.
            if (compare(key, elementAt(base, mid - 1, elementSize)) > 0) return mid;
        } else {
            lo = mid + 1;
            // The middle was the last element, so the key goes to the end. This also keeps the
            // next comparison from reading past the array.
            if (lo == count) return count;
            if (compare(key, elementAt(base, lo, elementSize)) < 0) return lo;
        }
        if (lo > hi) return hi > 0 ? count : 0;
        // Rounds up: from lo 0 and hi 1 the next middle is 1, not 0.
        int next = lo + (hi - lo + 1) / 2;
        /* No progress: only an inconsistent comparator gets here. */
        if (next == mid) return -1;
        mid = next;
    }
}

// A missing comparator is accepted only with zero capacity and zero increment, the form the
// resource array uses when it has no keys.
int initVSortedArray(vsarray* sarray, int capacity, int increment, int elementSize, tavoCompare compare)
{
    if (sarray == NULL || (compare == NULL && (capacity != 0 || increment != 0))) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (initVArray(&sarray->array, capacity, increment, elementSize) != 0) return -1;
    sarray->compare = compare;
    sarray->add = addToVSortedArray;
    sarray->set = setToVSortedArray;
    sarray->locate = locateInVSortedArray;
    sarray->destroy = deleteVSortedArray;
    sarray->reset = resetVSortedArray;
    sarray->get = getFromVSortedArray;
    sarray->getAtIndex = getAtIndexVSortedArray;
    sarray->removeAtIndex = removeFromIndexVSortedArray;
    sarray->remove = removeFromVSortedArray;
    sarray->getSize = getVSortedArraySize;
    sarray->getElementSize = getVSortedArrayElementSize;
    sarray->getCapacity = getVSortedArrayCapacity;
    sarray->getAll = getAllFromVSortedArray;
    sarray->setLock = setVSortedArrayLock;
    sarray->lock = lockVSortedArray;
    sarray->unlock = unlockVSortedArray;
    return 0;
}

int initTAVOSortedArray(vsarray* sarray, int capacity, int increment, int elementSize, tavoCompare compare)
{
    return initVSortedArray(sarray, capacity, increment, elementSize, compare);
}

// Clears the whole structure once the storage is released, slots included, so it needs a new init
// before any call through them.
int deleteVSortedArray(vsarray* sarray)
{
    if (sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int result = deleteVArray(&sarray->array);
    memset(sarray, 0, sizeof *sarray);
    return result;
}

int deleteTAVOSortedArray(vsarray* sarray)
{
    return deleteVSortedArray(sarray);
}

// Returns the index of the match or -1. Passing a position also asks for the insertion index after
// a miss, which costs a second search; passing NULL skips that.
static int locateInVSortedArray(vsarray* sarray, const void* key, int* position)
{
    if (key == NULL || sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    varray* array = &sarray->array;
    void* base = array->getAll(array);
    int count = array->getSize(array);
    int elementSize = array->getElementSize(array);
    if (count <= 0) {
        if (position != NULL) *position = 0;
        return -1;
    }
    // Starts at -1, so if no insertion place can be worked out the caller's position becomes -1 as
    // well.
    int found = -1;
    int result;
    if (position != NULL) {
        result = bsearchfind(key, base, count, elementSize, &found, sarray->compare);
        *position = found;
    } else {
        result = bsearchonly(key, base, count, elementSize, &found, sarray->compare);
    }
    return result == 0 ? found : -1;
}

// One locate call both rules out a duplicate and gives the place that keeps the order: adding 25
// to 10, 20, 30 gets position 2, ahead of 30.
static int addToVSortedArray(vsarray* sarray, const void* element)
{
    if (element == NULL || sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int position = -1;
    if (sarray->locate(sarray, element, &position) >= 0) return -1;
    // No match but no place either: inserting at a guessed index would break the order the
    // searches depend on.
    if (position == -1) return -1;
    return sarray->array.add(&sarray->array, position, element);
}

// Replaces the element whose key compares equal, so the order cannot change. A key that is not
// present gives -1 and is not added.
static int setToVSortedArray(vsarray* sarray, const void* element)
{
    if (element == NULL || sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int position = -1;
    int index = sarray->locate(sarray, element, &position);
    if (index < 0) return -1;
    return sarray->array.set(&sarray->array, index, element);
}

// Returns a pointer to the stored element, not a copy. Fields the comparator reads must not be
// changed through it, or the array is no longer sorted.
static void* getFromVSortedArray(vsarray* sarray, const void* key)
{
    if (key == NULL || sarray == NULL) return NULL;
    int index = sarray->locate(sarray, key, NULL);
    if (index < 0) return NULL;
    return sarray->array.get(&sarray->array, index);
}

// The index counts in comparator order, so index 0 is the smallest element. An add or a removal
// can shift what an index refers to.
static void* getAtIndexVSortedArray(vsarray* sarray, int index)
{
    if (sarray == NULL) return NULL;
    return sarray->array.get(&sarray->array, index);
}

static int removeFromVSortedArray(vsarray* sarray, const void* key)
{
    if (key == NULL || sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    int index = sarray->locate(sarray, key, NULL);
    if (index < 0) return -1;
    return sarray->array.remove(&sarray->array, index);
}

// Skips the search for a caller that already has the index from locate. Nothing may be added or
// removed between the two calls, so a shared array has to stay locked across both.
static int removeFromIndexVSortedArray(vsarray* sarray, int index)
{
    if (sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sarray->array.remove(&sarray->array, index);
}

static int resetVSortedArray(vsarray* sarray)
{
    if (sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return resetVArray(&sarray->array);
}

static int getVSortedArraySize(vsarray* sarray)
{
    if (sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sarray->array.getSize(&sarray->array);
}

static int getVSortedArrayElementSize(vsarray* sarray)
{
    if (sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sarray->array.getElementSize(&sarray->array);
}

static int getVSortedArrayCapacity(vsarray* sarray)
{
    if (sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sarray->array.getCapacity(&sarray->array);
}

// Gives the start of the elements in comparator order, the same base the searches run on; getSize
// tells how many there are. Writing through it can break the order.
static void* getAllFromVSortedArray(vsarray* sarray)
{
    if (sarray == NULL) return NULL;
    return sarray->array.getAll(&sarray->array);
}

/* Unlike the array's own setLock, a NULL mutex is refused: locking cannot be switched off here. */
static int setVSortedArrayLock(vsarray* sarray, pthread_mutex_t* mutex)
{
    if (sarray == NULL || mutex == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sarray->array.setLock(&sarray->array, mutex);
}

// Uses the embedded array's lock. None of the functions here call it, so a caller must hold it
// from the search until it is done with the returned pointer or index.
static int lockVSortedArray(vsarray* sarray)
{
    if (sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sarray->array.lock(&sarray->array);
}

static int unlockVSortedArray(vsarray* sarray)
{
    if (sarray == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return sarray->array.unlock(&sarray->array);
}
