/*
 * The resource array: a pool of fixed-size resources numbered by the IDs of
 * an embedded unique-ID array, whose info records double as the resources'
 * key records, with sorted copies of those key records for lookup by key.
 * The optional external lock (recursive: setKey holds it while locate takes
 * it again) guards acquire, release, locate, setKey and getInuseSize; the
 * embedded stores keep their own lock pointers NULL.
 */
#include <stdlib.h>
#include <string.h>

#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/containers/TAVOMiscInternal.h"
#include "foundation/log/CSLog.h"

// Orders whole key records. Their first four bytes hold the resource ID, which a caller looking up
// a key does not know yet, so the comparator has to judge by the bytes after them.
typedef int (*tavoCompare)(const void* key, const void* element);

// A key record must at least have room for the int ID at its start.
static const int MIN_KEY_SIZE = 4;

static int acquireTAVOResource(tavorcarray* rc, void* key);
static int locateTAVOResource(tavorcarray* rc, void* key);
static int releaseTAVOResource(tavorcarray* rc, int id);
static void* getTAVOResource(tavorcarray* rc, int id);
static int setTAVOResource(tavorcarray* rc, int id, const void* data);
static int setTAVOResourceKey(tavorcarray* rc, int id, void* key);
static int setTAVOResourceArrayLock(tavorcarray* rc, pthread_mutex_t* mutex);
static int lockTAVOResourceArray(tavorcarray* rc);
static int unlockTAVOResourceArray(tavorcarray* rc);
static int getTAVOResourceArraySize(tavorcarray* rc);
static int getTAVOResourceArrayInuseSize(tavorcarray* rc);
static void* getAllTAVOResource(tavorcarray* rc);

// Fills or clears the function slots in one place, so init and destroy cannot get out of step; a
// new slot belongs here.
static void setResourceArraySlots(tavorcarray* rc, bool filled)
{
    rc->acquire = filled ? acquireTAVOResource : NULL;
    rc->locate = filled ? locateTAVOResource : NULL;
    rc->release = filled ? releaseTAVOResource : NULL;
    rc->get = filled ? getTAVOResource : NULL;
    rc->set = filled ? setTAVOResource : NULL;
    rc->setKey = filled ? setTAVOResourceKey : NULL;
    rc->setLock = filled ? setTAVOResourceArrayLock : NULL;
    rc->lock = filled ? lockTAVOResourceArray : NULL;
    rc->unlock = filled ? unlockTAVOResourceArray : NULL;
    rc->getSize = filled ? getTAVOResourceArraySize : NULL;
    rc->getInuseSize = filled ? getTAVOResourceArrayInuseSize : NULL;
    rc->getAll = filled ? getAllTAVOResource : NULL;
}

// Builds the three embedded stores in turn and releases the earlier ones if a later one fails. The
// slots are filled last, so after a failure past the memset they are NULL.
int initTAVOResourceArray(tavorcarray* rc, int initialCapacity, int increment, int maxIDs, int keySize,
                          int resourceSize, tavoCompare compare)
{
    if (rc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (increment < 0 || initialCapacity <= 0 || keySize < MIN_KEY_SIZE || maxIDs <= 0 || resourceSize <= 0)
        return -1;
    memset(rc, 0, sizeof *rc);
    // Without an increment nothing can grow, so the ID limit is the initial capacity. A capacity
    // above the limit raises the limit and turns growth off: capacity 10, increment 5 and limit 8
    // become limit 10 and increment 0.
    if (increment == 0) {
        maxIDs = initialCapacity;
    } else if (initialCapacity > maxIDs) {
        maxIDs = initialCapacity;
        increment = 0;
    }
    rc->initialCapacity = initialCapacity;
    rc->increment = increment;
    rc->maxIDs = maxIDs;
    rc->keySize = keySize;
    rc->resourceSize = resourceSize;
    rc->mutex = NULL;
    if (initUniqueIDArray(&rc->ids, initialCapacity, increment, maxIDs, keySize) != 0) return -1;
    if (initVArray(&rc->resources, initialCapacity, increment, resourceSize) != 0) {
        destroyUniqueIDArray(&rc->ids);
        return -1;
    }
    // Without a comparator the key store is still initialised, with zero sizes, so that its slots
    // can be called: release asks it for its size either way.
    int keysReady = compare != NULL
                        ? initVSortedArray(&rc->keys, initialCapacity, increment, keySize, compare)
                        : initVSortedArray(&rc->keys, 0, 0, 0, NULL);
    if (keysReady != 0) {
        destroyUniqueIDArray(&rc->ids);
        deleteVArray(&rc->resources);
        return -1;
    }
    rc->compare = compare;
    setResourceArraySlots(rc, true);
    return 0;
}

// Takes no lock itself, so no other thread may still be using the array. The mutex is only
// forgotten, not destroyed; it remains the caller's.
int destroyTAVOResourceArray(tavorcarray* rc)
{
    if (rc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    rc->initialCapacity = 0;
    rc->increment = 0;
    rc->maxIDs = 0;
    rc->keySize = 0;
    rc->resourceSize = 0;
    // The results are combined with |= so that a failure in one store does not keep the others
    // from being released.
    int failed = destroyUniqueIDArray(&rc->ids) != 0;
    failed |= deleteVSortedArray(&rc->keys) != 0;
    failed |= deleteVArray(&rc->resources) != 0;
    rc->mutex = NULL;
    rc->compare = NULL;
    setResourceArraySlots(rc, false);
    return failed ? -1 : 0;
}

/*
 * Drops the stored key record of resource id, found through the resource's
 * info record. A resource acquired without a key has an info record holding
 * zeros or the stale key of a previous holder; the stored record's ID must
 * therefore match, or another resource's key would be dropped.
 */
static void dropStoredKey(tavorcarray* rc, int id, const void* info)
{
    vsarray* keys = &rc->keys;
    int index = keys->locate(keys, info, NULL);
    if (index < 0) return;
    void* stored = keys->getAtIndex(keys, index);
    // Say resource 3 was acquired without a key and its leftover key bytes equal the key of
    // resource 5. The search then finds a record with ID 5, which differs from 3, and the record
    // stays.
    if (stored != NULL && tavoReadInt(stored) == id) keys->removeAtIndex(keys, index);
}

/* A fresh ID gets its resource element appended; a reused one already has its (zeroed) element. */
static int ensureResourceElement(tavorcarray* rc, int id)
{
    varray* resources = &rc->resources;
    while (resources->getSize(resources) <= id) {
        if (resources->add(resources, -1, NULL) != 0) return -1;
    }
    return 0;
}

// Writes the ID into the caller's own key buffer, then copies that record to the info record and
// to the sorted keys. The sorted add refuses a key already present, which is how acquire turns
// down a duplicate.
static int storeKey(tavorcarray* rc, int id, void* key)
{
    tavoWriteInt(key, id);
    if (rc->ids.setInfo(&rc->ids, id, key) != 0) return -1;
    if (rc->compare != NULL && rc->keys.add(&rc->keys, key) != 0) return -1;
    return 0;
}

// Only the ID is written; the bytes after it keep what the record held before, which is why
// dropStoredKey compares IDs.
static int markKeyless(tavorcarray* rc, int id)
{
    void* info = rc->ids.getInfo(&rc->ids, id);
    if (info == NULL) return -1;
    tavoWriteInt(info, id);
    return 0;
}

// Returns the new ID or -1. The key may be NULL, but a key without a comparator is refused because
// it could not be looked up later.
static int acquireTAVOResource(tavorcarray* rc, void* key)
{
    if (rc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (key != NULL && rc->compare == NULL) {
        LOG_WARNING << "!!!!!!!!!!! acquireTAVOResource just didn't do anything!";
        return -1;
    }
    rc->lock(rc);
    int id = rc->ids.create(&rc->ids);
    if (id < 0) {
        rc->unlock(rc);
        return -1;
    }
    int stored = ensureResourceElement(rc, id);
    if (stored == 0) stored = key != NULL ? storeKey(rc, id, key) : markKeyless(rc, id);
    if (stored != 0) {
        // Gives the ID back, so a failed acquire does not use up one of the limited IDs. A
        // resource element appended meanwhile stays for a later holder of that ID.
        rc->ids.recycle(&rc->ids, id);
        rc->unlock(rc);
        return -1;
    }
    rc->unlock(rc);
    return id;
}

static int locateTAVOResource(tavorcarray* rc, void* key)
{
    if (key == NULL || rc == NULL || rc->compare == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    rc->lock(rc);
    // The sorted store returns the whole record, and the ID is read from its first four bytes.
    void* stored = rc->keys.get(&rc->keys, key);
    int id = stored != NULL ? tavoReadInt(stored) : -1;
    rc->unlock(rc);
    return id;
}

static int releaseTAVOResource(tavorcarray* rc, int id)
{
    if (id < 0 || rc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    rc->lock(rc);
    int keyCount = rc->keys.getSize(&rc->keys);
    if (keyCount > 0 && rc->compare == NULL) {
        LOG_WARNING << "!!!!!!!!!!! releaseTAVOResource just didn't do anything!";
        rc->unlock(rc);
        return -1;
    }
    // A missing info record means the ID is not in use, so releasing it a second time gives -1.
    void* info = rc->ids.getInfo(&rc->ids, id);
    if (info == NULL) {
        rc->unlock(rc);
        return -1;
    }
    // Must come before the recycle below, while the info record still leads to the stored key.
    if (keyCount > 0) dropStoredKey(rc, id, info);
    int result = 0;
    void* resource = rc->resources.get(&rc->resources, id);
    if (resource != NULL) {
        // Clears the element so that the next holder of this ID starts from zeros.
        memset(resource, 0, (size_t)rc->resourceSize);
    } else {
        result = -1;
    }
    if (rc->ids.recycle(&rc->ids, id) != 0) result = -1;
    rc->unlock(rc);
    return result;
}

static void* getTAVOResource(tavorcarray* rc, int id)
{
    if (id < 0 || rc == NULL) return NULL;
    // The info record serves as the in-use test: a released ID has an element in the pool but
    // gives NULL here.
    if (rc->ids.getInfo(&rc->ids, id) == NULL) return NULL;
    return rc->resources.get(&rc->resources, id);
}

// Copies exactly resourceSize bytes, so data must be at least that long. The ID must be in use.
static int setTAVOResource(tavorcarray* rc, int id, const void* data)
{
    if (id < 0 || rc == NULL || data == NULL || rc->ids.getInfo(&rc->ids, id) == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    void* resource = rc->resources.get(&rc->resources, id);
    if (resource == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    memcpy(resource, data, (size_t)rc->resourceSize);
    return 0;
}

/* Without a comparator there is no key order to keep, so a key change is refused. */
static int setTAVOResourceKey(tavorcarray* rc, int id, void* key)
{
    if (id < 0 || rc == NULL || key == NULL || rc->compare == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    rc->lock(rc);
    int owner = rc->locate(rc, key);
    // Checked before anything changes, because the sorted add would refuse a duplicate only after
    // the old key was dropped. If resource 2 asks for a key held by 5, owner is 5 and the call
    // fails; a resource's own current key passes.
    if (owner >= 0 && owner != id) {
        rc->unlock(rc);
        return -1;
    }
    void* info = rc->ids.getInfo(&rc->ids, id);
    if (info == NULL) {
        rc->unlock(rc);
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    // The old key in the info record is what finds the stored copy, so it has to be dropped before
    // the new key overwrites it.
    dropStoredKey(rc, id, info);
    memcpy(info, key, (size_t)rc->keySize);
    // The caller's first four bytes were copied along with the key and are replaced by the real
    // ID. Unlike acquire, this leaves the caller's buffer unchanged.
    tavoWriteInt(info, id);
    int result = rc->keys.add(&rc->keys, info);
    rc->unlock(rc);
    return result;
}

// Keeps only the pointer, so the mutex must outlive its use here. NULL turns locking off. Changing
// it between lock and unlock would unlock a different mutex from the one taken.
static int setTAVOResourceArrayLock(tavorcarray* rc, pthread_mutex_t* mutex)
{
    if (rc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    rc->mutex = mutex;
    return 0;
}

static int lockTAVOResourceArray(tavorcarray* rc)
{
    if (rc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return rc->mutex == NULL ? 0 : lockTAVOMutex(rc->mutex);
}

static int unlockTAVOResourceArray(tavorcarray* rc)
{
    if (rc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return rc->mutex == NULL ? 0 : unlockTAVOMutex(rc->mutex);
}

static int getTAVOResourceArraySize(tavorcarray* rc)
{
    if (rc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return rc->ids.getSize(&rc->ids);
}

// Walks the created IDs and counts those with an info record: four created and one released gives
// 3.
static int getTAVOResourceArrayInuseSize(tavorcarray* rc)
{
    if (rc == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    rc->lock(rc);
    int created = rc->ids.getSize(&rc->ids);
    int inUse = 0;
    for (int id = 0; id < created; id++) {
        if (rc->ids.getInfo(&rc->ids, id) != NULL) inUse++;
    }
    rc->unlock(rc);
    return inUse;
}

// The pool is indexed by ID and includes the zeroed elements of released resources, so a caller
// walking it has to test the IDs itself.
static void* getAllTAVOResource(tavorcarray* rc)
{
    if (rc == NULL) return NULL;
    return rc->resources.getAll(&rc->resources);
}
