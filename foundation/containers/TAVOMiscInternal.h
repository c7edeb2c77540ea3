/*
 * TAVOMiscInternal.h - what the container sources share among themselves and
 * nobody else may include: the private initialisers and releases that one
 * container calls on the containers it embeds, and small helpers for byte
 * sizes and unaligned int32 fields.
 */
#ifndef FOUNDATION_CONTAINERS_TAVOMISCINTERNAL_H
#define FOUNDATION_CONTAINERS_TAVOMISCINTERNAL_H

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "foundation/containers/TAVOMisc.h"

int initVArray(varray* array, int capacity, int increment, int elementSize);
int deleteVArray(varray* array);
int resetVArray(varray* array);

int initVSortedArray(vsarray* sarray, int capacity, int increment, int elementSize,
                     int (*compare)(const void* key, const void* element));
int deleteVSortedArray(vsarray* sarray);

int initVVector(vvector* vector, int dataCapacity, int elementCapacity, int headerSize);
int destroyVVector(vvector* vector);

/*
 * Every byte size a container allocates must fit a signed 32-bit int, so the
 * 32-bit board and a 64-bit host refuse exactly the same requests and no
 * product can wrap into a short allocation. Gives 0 and the size, or -1.
 */
static inline int tavoByteSize(int64_t count, int64_t elementSize, size_t* bytes)
{
    if (count < 0 || elementSize < 0) return -1;
    if (elementSize != 0 && count > INT32_MAX / elementSize) return -1;
    *bytes = (size_t)(count * elementSize);
    return 0;
}

/*
 * Element sizes are arbitrary, so an int32 field inside an element may sit at
 * any address: always go through memcpy.
 */
static inline int tavoReadInt(const void* from)
{
    int value;
    memcpy(&value, from, sizeof value);
    return value;
}

static inline void tavoWriteInt(void* to, int value)
{
    memcpy(to, &value, sizeof value);
}

#endif
