/*
 * TAVOMisc.h - the foundation's containers and random helpers.
 *
 * Random helpers: nextFloat() is rand() scaled into [0, 1); inprob(p) draws
 * yes with probability p percent; ufunc(x) clamps negatives (and NaN) to 0.
 * They keep no state of their own; the caller seeds rand().
 */
#ifndef FOUNDATION_CONTAINERS_TAVOMISC_H
#define FOUNDATION_CONTAINERS_TAVOMISC_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

float nextFloat();
int inprob(float percent);
float ufunc(float x);

/*
 * Containers.
 *
 * Every container is a plain record whose operations live in function-pointer
 * slots filled by its initialiser; call an operation through the slot and pass
 * the record itself first:  arr.add(&arr, -1, &element).
 * Only the initialisers and releases below (and the list's functions and the
 * three binary-search helpers) are public; everything behind a slot is private
 * to the containers' sources.
 *
 * Elements are opaque fixed-size byte blocks copied in with memcpy and shifted
 * with memmove. Index -1 means the last element (for insertion: append).
 * Functions give 0 (or a count, an ID, a pointer) on success and -1 (or NULL)
 * on failure. An external lock installed with setLock must be a recursive
 * mutex (initTAVORecursiveMutex), because operations re-enter it.
 *
 * Comparators of the sorted containers are called compare(key, element): the
 * searched key first, a stored element second.
 */

/* Array: a growable run of fixed-size elements, grown linearly. */
typedef struct varray {
    int initialCapacity;
    int increment;
    int capacity;
    int size;
    int elementSize;
    void* data;
    pthread_mutex_t* mutex;
    int (*add)(struct varray* array, int index, const void* element);
    int (*set)(struct varray* array, int index, const void* element);
    int (*destroy)(struct varray* array);
    void* (*get)(struct varray* array, int index);
    int (*remove)(struct varray* array, int index);
    int (*reset)(struct varray* array);
    int (*expand)(struct varray* array);
    int (*getSize)(struct varray* array);
    int (*getElementSize)(struct varray* array);
    int (*getCapacity)(struct varray* array);
    void* (*getAll)(struct varray* array);
    int (*setLock)(struct varray* array, pthread_mutex_t* mutex);
    int (*lock)(struct varray* array);
    int (*unlock)(struct varray* array);
} varray;

int initTAVOArray(varray* array, int capacity, int increment, unsigned int elementSize);
int deleteTAVOArray(varray* array);

/* Sorted array: unique elements in comparator order, found by binary search. */
typedef struct vsarray {
    varray array;
    int (*compare)(const void* key, const void* element);
    int (*add)(struct vsarray* sarray, const void* element);
    int (*set)(struct vsarray* sarray, const void* element);
    int (*locate)(struct vsarray* sarray, const void* key, int* position);
    int (*destroy)(struct vsarray* sarray);
    int (*reset)(struct vsarray* sarray);
    void* (*get)(struct vsarray* sarray, const void* key);
    void* (*getAtIndex)(struct vsarray* sarray, int index);
    int (*removeAtIndex)(struct vsarray* sarray, int index);
    int (*remove)(struct vsarray* sarray, const void* key);
    int (*getSize)(struct vsarray* sarray);
    int (*getElementSize)(struct vsarray* sarray);
    int (*getCapacity)(struct vsarray* sarray);
    void* (*getAll)(struct vsarray* sarray);
    int (*setLock)(struct vsarray* sarray, pthread_mutex_t* mutex);
    int (*lock)(struct vsarray* sarray);
    int (*unlock)(struct vsarray* sarray);
} vsarray;

int initTAVOSortedArray(vsarray* sarray, int capacity, int increment, int elementSize,
                        int (*compare)(const void* key, const void* element));
int deleteTAVOSortedArray(vsarray* sarray);

/*
 * Binary search over a packed run of count elements of elementSize bytes.
 * bsearchfind: 0 and the match's index when found; else -1 and, in position,
 *   where the key would be inserted (0 for an empty run).
 * bsearchonly: 0 and the match's index when found; else -1 (position -1 for
 *   an empty run, otherwise untouched).
 * blocate: the insertion index (after any equal elements), 0 to count, or -1.
 */
int bsearchfind(const void* key, void* base, int count, int elementSize, int* position,
                int (*compare)(const void* key, const void* element));
int bsearchonly(const void* key, void* base, int count, int elementSize, int* position,
                int (*compare)(const void* key, const void* element));
int blocate(const void* key, void* base, int count, int elementSize,
            int (*compare)(const void* key, const void* element));

/*
 * Vector: variable-length elements back to back in one data area. Each
 * element has a header of headerSize bytes (at least 8) that starts with two
 * int32 fields, the block's length and its offset in the data area; the
 * remaining header bytes belong to the sorted vector's caller.
 */
typedef struct vvector {
    int initialCapacity;
    int increment;
    int capacity;
    int size;
    int bytesAdded;
    int usedEnd;
    void* data;
    int headerSize;
    varray headers;
    vsarray offsetIndex;
    int (*add)(struct vvector* vector, int index, const void* bytes, int length);
    int (*expand)(struct vvector* vector);
    void* (*get)(struct vvector* vector, int index, int* length);
    int (*set)(struct vvector* vector, int index, const void* bytes, int length);
    int (*remove)(struct vvector* vector, int index);
    int (*getSize)(struct vvector* vector);
    int (*getCapacity)(struct vvector* vector);
    int (*destroy)(struct vvector* vector);
    int (*defrag)(struct vvector* vector);
} vvector;

int initTAVOVector(vvector* vector, int dataCapacity, int elementCapacity, int headerSize);
int destroyTAVOVector(vvector* vector);

/*
 * Sorted vector: a vector whose elements are kept in the order of a key
 * carried in the element header (after length and offset).
 */
typedef struct vsortedvector {
    vvector vector;
    int (*compare)(const void* key, const void* header);
    int (*locate)(struct vsortedvector* sorted, const void* key, int* position);
    int (*add)(struct vsortedvector* sorted, void* header, const void* bytes, int length);
    void* (*getAtIndex)(struct vsortedvector* sorted, int index, int* length);
    void* (*get)(struct vsortedvector* sorted, const void* key, int* length);
    int (*setAtIndex)(struct vsortedvector* sorted, int index, const void* bytes, int length);
    int (*set)(struct vsortedvector* sorted, const void* key, const void* bytes, int length);
    int (*removeAtIndex)(struct vsortedvector* sorted, int index);
    int (*remove)(struct vsortedvector* sorted, const void* key);
    int (*getSize)(struct vsortedvector* sorted);
    int (*getCapacity)(struct vsortedvector* sorted);
    int (*destroy)(struct vsortedvector* sorted);
} vsortedvector;

int initTAVOSortedVector(vsortedvector* sorted, int dataCapacity, int elementCapacity, int headerSize,
                         int (*compare)(const void* key, const void* header));
int destroyTAVOSortedVector(vsortedvector* sorted);

/*
 * Unique-ID array: hands out IDs 0 .. maxIDs - 1 with one info record each;
 * the info record's first int32 holds the ID while in use and -1 once given
 * back. Given-back IDs are reused (lowest first) only after all maxIDs exist.
 */
typedef struct tavouniqueidarray {
    int maxIDs;
    varray array;
    int (*create)(struct tavouniqueidarray* arr);
    int (*recycle)(struct tavouniqueidarray* arr, int id);
    void* (*getInfo)(struct tavouniqueidarray* arr, int id);
    int (*setInfo)(struct tavouniqueidarray* arr, int id, void* info);
    int (*getSize)(struct tavouniqueidarray* arr);
} tavouniqueidarray;

int initUniqueIDArray(tavouniqueidarray* arr, int initial, int increment, int maxIDs, int infoSize);
int destroyUniqueIDArray(tavouniqueidarray* arr);

/*
 * Resource array: a pool of fixed-size resources numbered by ID and, with a
 * comparator, found by key. A key record starts with the resource's int32 ID;
 * the comparator must order key records by the bytes after it.
 */
typedef struct tavorcarray {
    int initialCapacity;
    int increment;
    int maxIDs;
    int keySize;
    int resourceSize;
    varray resources;
    tavouniqueidarray ids;
    vsarray keys;
    pthread_mutex_t* mutex;
    int (*acquire)(struct tavorcarray* rc, void* key);
    int (*locate)(struct tavorcarray* rc, void* key);
    int (*release)(struct tavorcarray* rc, int id);
    void* (*get)(struct tavorcarray* rc, int id);
    int (*set)(struct tavorcarray* rc, int id, const void* data);
    int (*setKey)(struct tavorcarray* rc, int id, void* key);
    int (*setLock)(struct tavorcarray* rc, pthread_mutex_t* mutex);
    int (*lock)(struct tavorcarray* rc);
    int (*unlock)(struct tavorcarray* rc);
    int (*getSize)(struct tavorcarray* rc);
    int (*getInuseSize)(struct tavorcarray* rc);
    void* (*getAll)(struct tavorcarray* rc);
    int (*compare)(const void* key, const void* element);
} tavorcarray;

int initTAVOResourceArray(tavorcarray* rc, int initialCapacity, int increment, int maxIDs, int keySize,
                          int resourceSize, int (*compare)(const void* key, const void* element));
int destroyTAVOResourceArray(tavorcarray* rc);

/*
 * Queue: variable-length messages, first in first out, back to back in one
 * data area that grows by increment and halves as it drains (never below its
 * initial size). deque's len is the buffer's room on entry and the message's
 * length on return.
 */
typedef struct vqueue {
    int initialCapacity;
    int increment;
    int capacity;
    int size;
    int totalSize;
    void* data;
    int indexEntrySize;
    varray index;
    int (*enque)(struct vqueue* q, const void* data, int len);
    int (*deque)(struct vqueue* q, void* buffer, int* len);
    int (*destroy)(struct vqueue* q);
    int (*expand)(struct vqueue* q);
    int (*reset)(struct vqueue* q);
    int (*getSize)(struct vqueue* q);
    int (*getTotalSize)(struct vqueue* q);
    int (*getCapacity)(struct vqueue* q);
} vqueue;

int initTAVOQueue(vqueue* q, int initialCapacity, int increment, int indexCapacity, int indexIncrement,
                  int indexEntrySize);
int deleteTAVOQueue(vqueue* q);

/*
 * Linked list: a singly linked chain of nodes, each owning a zero-filled
 * buffer. All its functions are public and also sit in the record's slots.
 */
typedef struct listnode {
    int size;
    void* data;
    struct listnode* next;
} listnode;

typedef struct list {
    int size;
    listnode* head;
    int (*populate)(struct list* l, int n);
    void* (*add)(struct list* l, int index, int size);
    void* (*set)(struct list* l, int index, int size);
    void* (*get)(struct list* l, int index, int* size);
    int (*remove)(struct list* l, int index);
    int (*destroy)(struct list* l);
    int (*getSize)(struct list* l);
} list;

int initVList(list* l);
int initTAVOList(list* l);
int deleteVList(list* l);
int deleteTAVOList(list* l);
int populateVList(list* l, int n);
void* addToVList(list* l, int index, int size);
void* setToVList(list* l, int index, int size);
void* getFromVList(list* l, int index, int* size);
int removeFromVList(list* l, int index);
int getVListSize(list* l);

#endif
