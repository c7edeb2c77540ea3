/*
 * The unique-ID array: ID i is the index of its info record in the embedded
 * array, and the record's first int32 says whether the ID is in use (it holds
 * i) or free (-1). Fresh IDs come in increasing order until maxIDs exist;
 * only then are free ones reused, lowest first, with whatever bytes their
 * previous holder left after the first int32.
 */
#include <stdlib.h>
#include <string.h>

#include "foundation/containers/TAVOMiscInternal.h"
#include "foundation/log/CSLog.h"

static const int MIN_INFO_SIZE = 4;
static const int FREE_ID = -1;

static int createUniqueID(tavouniqueidarray* arr);
static int recycleUniqueID(tavouniqueidarray* arr, int id);
static void* getUniqueIDInfo(tavouniqueidarray* arr, int id);
static int setUniqueIDInfo(tavouniqueidarray* arr, int id, void* info);
static int getUniqueIDArraySize(tavouniqueidarray* arr);

int initUniqueIDArray(tavouniqueidarray* arr, int initial, int increment, int maxIDs, int infoSize)
{
    if (arr == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (maxIDs < initial) return -1;
    if (infoSize < MIN_INFO_SIZE) infoSize = MIN_INFO_SIZE;
    /* Only an array that never has to grow past its initial count may do without a growth step. */
    if (maxIDs != initial && increment == 0) return -1;
    arr->maxIDs = maxIDs;
    if (initVArray(&arr->array, initial, increment, infoSize) != 0) return -1;
    arr->create = createUniqueID;
    arr->recycle = recycleUniqueID;
    arr->getInfo = getUniqueIDInfo;
    arr->setInfo = setUniqueIDInfo;
    arr->getSize = getUniqueIDArraySize;
    return 0;
}

int destroyUniqueIDArray(tavouniqueidarray* arr)
{
    if (arr == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    if (deleteVArray(&arr->array) != 0) return -1;
    arr->create = NULL;
    arr->recycle = NULL;
    arr->getInfo = NULL;
    arr->setInfo = NULL;
    arr->getSize = NULL;
    return 0;
}

static int createFreshID(tavouniqueidarray* arr, int id)
{
    varray* array = &arr->array;
    int infoSize = array->getElementSize(array);
    void* scratch = malloc((size_t)infoSize);
    if (scratch == NULL) {
        LOG_ERROR << "Error while allocating memory";
        return -1;
    }
    memset(scratch, 0, (size_t)infoSize);
    tavoWriteInt(scratch, id);
    int added = array->add(array, -1, scratch);
    free(scratch);
    if (added != 0) return -1;
    void* info = arr->getInfo(arr, id);
    if (info == NULL) return -1;
    tavoWriteInt(info, id);
    return id;
}

static int createUniqueID(tavouniqueidarray* arr)
{
    if (arr == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    varray* array = &arr->array;
    int created = array->getSize(array);
    if (created < arr->maxIDs) return createFreshID(arr, created);
    for (int id = 0; id < created; id++) {
        void* info = array->get(array, id);
        if (info != NULL && tavoReadInt(info) < 0) {
            tavoWriteInt(info, id);
            return id;
        }
    }
    return -1;
}

static int recycleUniqueID(tavouniqueidarray* arr, int id)
{
    if (id < 0 || arr == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    void* info = arr->getInfo(arr, id);
    if (info == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    tavoWriteInt(info, FREE_ID);
    return 0;
}

static void* getUniqueIDInfo(tavouniqueidarray* arr, int id)
{
    if (id < 0 || arr == NULL) return NULL;
    void* info = arr->array.get(&arr->array, id);
    if (info == NULL || tavoReadInt(info) != id) return NULL;
    return info;
}

static int setUniqueIDInfo(tavouniqueidarray* arr, int id, void* info)
{
    /* A negative id is refused outright: the array would read -1 as "the last element". */
    if (info == NULL || arr == NULL || id < 0) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    void* current = arr->array.get(&arr->array, id);
    if (current == NULL || tavoReadInt(current) != tavoReadInt(info)) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return arr->array.set(&arr->array, id, info);
}

static int getUniqueIDArraySize(tavouniqueidarray* arr)
{
    if (arr == NULL) {
        TAVO_TRACE_INVALID_ARG();
        return -1;
    }
    return arr->array.getSize(&arr->array);
}
