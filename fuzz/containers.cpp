/*
 * containers.cpp - fuzz target: the bytes are a program of container
 * operations, run on one container and on a standard-library model of it.
 *
 * Byte 0 picks the container (array, sorted array, vector, sorted vector,
 * unique-ID array, resource array, queue, list), the next bytes its
 * creation sizes, and every following group of bytes one operation with
 * its arguments. After each operation the result must be the model's, and
 * the whole content (sizes, capacities, every element's bytes, and for the
 * vectors every block's place in the data area) must agree with it. The
 * models keep the containers' documented quirks: bytes left behind by
 * removals, growth in fixed steps, holes until defragmentation, IDs reused
 * only once all exist, a queue that halves as it drains.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/containers/TAVOMisc.h"
#include "foundation/log/CSLog.h"

namespace {

using quillofuzz::Reader;
typedef std::vector<uint8_t> Bytes;

// Upper bound on operations for one input, so that a very long input still ends. Each loop also
// stops as soon as the reader is empty.
const int kMaxOps = 400;

/* QUILLO_FUZZ_TRACE=1 prints every operation, to follow a failing input. */
bool tracing()
{
    static bool on = getenv("QUILLO_FUZZ_TRACE") != NULL;
    return on;
}
#define OP(...)                                  \
    do {                                         \
        if (tracing())                           \
            fprintf(stderr, "op: " __VA_ARGS__); \
    } while (0)

int readInt(const void* p)
{
    // Copied with memcpy because keys and headers sit at arbitrary byte offsets, where a direct
    // int read could be misaligned.
    int v;
    memcpy(&v, p, sizeof v);
    return v;
}

void writeInt(void* p, int v) { memcpy(p, &v, sizeof v); }

/* n bytes of the input, zero-padded when it runs dry. */
Bytes take(Reader& r, int n)
{
    std::string s = r.bytes((size_t)n);
    Bytes b(s.begin(), s.end());
    b.resize((size_t)n, 0);
    return b;
}

/* Where an element of 0 bytes is handed over: never a null pointer. */
const void* elementOf(const Bytes& b)
{
    static const uint8_t none = 0;
    return b.empty() ? &none : b.data();
}

// With n of 0 the pointer is not looked at, so a null pointer for an empty element still passes.
bool same(const void* p, const Bytes& b, size_t n)
{
    return n == 0 || (p != NULL && memcmp(p, b.data(), n) == 0);
}

/* An index around the valid ones: -2 .. size + 1. */
int anyIndex(Reader& r, int size) { return r.range(-2, size + 1); }

pthread_mutex_t* recursiveLock()
{
    // One mutex serves every container and every input of the process. It is initialised once and
    // stays alive, so a container may hold a pointer to it for as long as it likes.
    static pthread_mutex_t m;
    static bool made = false;
    if (!made) {
        FUZZ_CHECK(initTAVORecursiveMutex(&m) == 0);
        made = true;
    }
    return &m;
}

/* ------------------------------------------------------------------ */
/* Array                                                              */
/* ------------------------------------------------------------------ */

struct ArrayModel {
    int capacity = 0;
    int increment = 0;
    int size = 0;
    int es = 0;
    bool hasData = false;
    Bytes store;  /* capacity * es bytes, stale ones included */

    // A capacity and step that are both 0 turn into a step of 1, so such an array can still grow.
    // With capacity 0 and step 3 there is no storage either until the first expand().
    void init(int cap, int inc, int elementSize)
    {
        es = elementSize;
        size = 0;
        if (cap == 0 && inc == 0) {
            increment = 1;
            capacity = 0;
            hasData = false;
            store.clear();
            return;
        }
        capacity = cap;
        increment = inc;
        hasData = cap > 0;
        store.assign((size_t)cap * (size_t)es, 0);
    }
    // Grows by one fixed step. It also works on an array without storage, which then counts as
    // having data even when the element size is 0.
    int expand()
    {
        if (increment == 0)
            return -1;
        capacity += increment;
        store.resize((size_t)capacity * (size_t)es, 0);
        hasData = true;
        return 0;
    }
    uint8_t* slot(int i) { return store.data() + (size_t)i * (size_t)es; }
    // An index of -1 or of size appends, anything else up to size - 1 inserts before that element.
    // Growth comes before the storage test, so an array emptied by destroy() takes elements again
    // when its step is not 0. A failed growth changes nothing.
    int add(int index, const Bytes* e)
    {
        if (index < -1 || index > size)
            return -1;
        if (index == size)
            index = -1;
        if (size >= capacity && expand() != 0)
            return -1;
        if (!hasData)
            return -1;
        if (index == -1) {
            // Without an element the slot becomes live with whatever bytes it already held, so the
            // model has to keep stale bytes as well.
            if (e != NULL && es > 0)
                memcpy(slot(size), e->data(), (size_t)es);
        } else {
            // The tail moves up by one and the old bytes at index stay in place. Inserting nothing
            // at 0 into A, B therefore gives A, A, B.
            if (es > 0)
                memmove(slot(index + 1), slot(index), (size_t)(size - index) * (size_t)es);
            if (e != NULL && es > 0)
                memcpy(slot(index), e->data(), (size_t)es);
        }
        ++size;
        return 0;
    }
    int set(int index, const Bytes* e)
    {
        if (index < 0 || !hasData || e == NULL || index >= size)
            return -1;
        if (es > 0)
            memcpy(slot(index), e->data(), (size_t)es);
        return 0;
    }
    int at(int index) const
    {
        // -1 stands for the last element, so failure is reported as -2. The size test is what
        // makes -1 fail on an empty array.
        if (index < -1 || size == 0 || index >= size)
            return -2;
        return index == -1 ? size - 1 : index;
    }
    int remove(int index)
    {
        if (index < -1 || size == 0 || index >= size)
            return -1;
        // Elements behind the hole move down, and the last slot keeps its old bytes. Removing
        // index 0 from A, B, C leaves B, C, C in the store with size 2, and a following append
        // without an element brings the second C back.
        if (index != -1 && index != size - 1 && es > 0)
            memmove(slot(index), slot(index + 1), (size_t)(size - 1 - index) * (size_t)es);
        --size;
        return 0;
    }
    int reset()
    {
        if (!hasData)
            return -1;
        // Only the count drops. Capacity and old bytes stay, and an append without an element can
        // show them again.
        size = 0;
        return 0;
    }
    // The step and element size survive, since a later add() or expand() starts growing again from
    // capacity 0.
    void destroy()
    {
        store.clear();
        hasData = false;
        size = 0;
        capacity = 0;
    }
};

void compareArray(varray* a, ArrayModel& m)
{
    FUZZ_CHECK(a->getSize(a) == m.size);
    FUZZ_CHECK(a->getCapacity(a) == m.capacity);
    FUZZ_CHECK(a->getElementSize(a) == m.es);
    void* all = a->getAll(a);
    FUZZ_CHECK((all != NULL) == m.hasData);
    // Only the live elements are compared. A difference in stale bytes shows once an add without
    // an element makes them live.
    if (m.size > 0 && m.es > 0)
        FUZZ_CHECK(memcmp(all, m.store.data(), (size_t)m.size * (size_t)m.es) == 0);
}

void fuzzArray(Reader& r)
{
    int cap = r.range(0, 6);
    int inc = r.range(0, 3);
    int es = r.range(0, 12);
    varray a;
    memset(&a, 0, sizeof a);
    // An element size of 2^31, which an int cannot hold, and a negative capacity must both be
    // refused. The same structure must still initialise properly afterwards.
    FUZZ_CHECK(initTAVOArray(&a, cap, inc, 0x80000000u) == -1);
    FUZZ_CHECK(initTAVOArray(&a, -1, inc, (unsigned)es) == -1);
    FUZZ_CHECK(initTAVOArray(&a, cap, inc, (unsigned)es) == 0);
    ArrayModel m;
    m.init(cap, inc, es);
    // Each round uses at least the operation byte. When the input ends inside an operation, the
    // remaining arguments read as zeros and the operation is still carried out.
    for (int n = 0; n < kMaxOps && !r.empty(); ++n) {
        switch (r.u8() % 12) {
        case 0:
        case 1: {
            int index = anyIndex(r, m.size);
            bool withElement = r.u8() % 4 != 0;
            Bytes e = take(r, es);
            // The element's bytes are consumed even when NULL is passed. elementOf() matters for
            // size 0: an empty vector's data() may be null, which would look like a call without
            // an element.
            FUZZ_CHECK(a.add(&a, index, withElement ? elementOf(e) : NULL) == m.add(index, withElement ? &e : NULL));
            break;
        }
        case 2: {
            int index = anyIndex(r, m.size);
            bool withElement = r.u8() % 8 != 0;
            Bytes e = take(r, es);
            FUZZ_CHECK(a.set(&a, index, withElement ? elementOf(e) : NULL) == m.set(index, withElement ? &e : NULL));
            break;
        }
        case 3: {
            int index = anyIndex(r, m.size);
            void* p = a.get(&a, index);
            int i = m.at(index);
            // The returned pointer must be the exact slot in the array's storage, not merely one
            // with equal bytes.
            FUZZ_CHECK((p == NULL) == (i == -2));
            if (p != NULL)
                FUZZ_CHECK(p == (char*)a.data + (size_t)i * (size_t)es);
            break;
        }
        case 4:
        case 5: {
            int index = anyIndex(r, m.size);
            FUZZ_CHECK(a.remove(&a, index) == m.remove(index));
            break;
        }
        case 6:
            FUZZ_CHECK(a.reset(&a) == m.reset());
            break;
        case 7:
            FUZZ_CHECK(a.expand(&a) == m.expand());
            break;
        case 8:
            // Destroying happens for one in eight of these draws, so runs keep their content long
            // enough to be useful. The array is then used further without a new initialisation.
            if (r.u8() % 8 == 0) {
                FUZZ_CHECK(a.destroy(&a) == 0);
                m.destroy();
            }
            break;
        case 9:
            // NULL takes the lock away again, so the operations that follow run both with and
            // without one.
            FUZZ_CHECK(a.setLock(&a, r.flag() ? recursiveLock() : NULL) == 0);
            break;
        case 10:
            // Both calls must answer 0 whether or not a lock is set at this moment.
            FUZZ_CHECK(a.lock(&a) == 0);
            FUZZ_CHECK(a.unlock(&a) == 0);
            break;
        default:
            // A null array must give the error value of each call instead of being followed.
            FUZZ_CHECK(a.getSize(NULL) == -1 && a.get(NULL, 0) == NULL && a.add(NULL, -1, NULL) == -1);
            break;
        }
        compareArray(&a, m);
    }
    FUZZ_CHECK(deleteTAVOArray(&a) == 0);
}

/* ------------------------------------------------------------------ */
/* Sorted array and the binary-search helpers                         */
/* ------------------------------------------------------------------ */

/* Elements start with a signed int32 key. */
int compareIntKey(const void* key, const void* element)
{
    int a = readInt(key);
    int b = readInt(element);
    // Gives -1, 0 or 1. Subtracting the keys instead could overflow for values far apart.
    return (a > b) - (a < b);
}

struct SortedModel {
    int capacity = 0;
    int increment = 0;
    int es = 4;
    bool hasData = false;
    // Keys are unique and ascending in the map, so the n-th entry is the element expected at index
    // n.
    std::map<int, Bytes> elems;

    void init(int cap, int inc, int elementSize)
    {
        es = elementSize;
        elems.clear();
        capacity = cap;
        increment = cap == 0 && inc == 0 ? 1 : inc;
        hasData = cap > 0;
    }
    int size() const { return (int)elems.size(); }
    // One step is enough because each add needs one slot. A full array with step 0 cannot take
    // more.
    bool makeRoom()
    {
        if (size() < capacity)
            return true;
        if (increment == 0)
            return false;
        capacity += increment;
        hasData = true;
        return true;
    }
    int indexOf(int key) const
    {
        auto it = elems.find(key);
        return it == elems.end() ? -1 : (int)std::distance(elems.begin(), it);
    }
    // For a key that is absent this is the number of smaller keys: with 2 and 5 stored, key 3
    // belongs at index 1.
    int insertionPoint(int key) const { return (int)std::distance(elems.begin(), elems.upper_bound(key)); }
    // -1 selects the last element, as in the plain array. The pointer refers into the map and ends
    // with the erased entry.
    const Bytes* atIndex(int index) const
    {
        if (index < -1 || elems.empty() || index >= size())
            return NULL;
        auto it = elems.begin();
        std::advance(it, index == -1 ? size() - 1 : index);
        return &it->second;
    }
};

void compareSorted(vsarray* s, SortedModel& m)
{
    FUZZ_CHECK(s->getSize(s) == m.size());
    FUZZ_CHECK(s->getCapacity(s) == m.capacity);
    FUZZ_CHECK(s->getElementSize(s) == m.es);
    const uint8_t* all = (const uint8_t*)s->getAll(s);
    FUZZ_CHECK((all != NULL) == m.hasData);
    size_t at = 0;
    // The elements must lie back to back in ascending key order, so the walk over the map advances
    // through the storage by one element size each time.
    for (const auto& e : m.elems) {
        FUZZ_CHECK(memcmp(all + at, e.second.data(), (size_t)m.es) == 0);
        at += (size_t)m.es;
    }
}

/* A key from a small range, so that hits and misses both happen. */
Bytes keyed(Reader& r, int es)
{
    Bytes e = take(r, es);
    // The key replaces the first four bytes, so the element size must be at least 4.
    // fuzzSortedArray() draws it from 4 to 12.
    writeInt(e.data(), r.range(-8, 8));
    return e;
}

/* The three helpers on a sorted run with repeated keys. */
void checkSearchHelpers(Reader& r)
{
    int count = r.range(0, 12);
    std::vector<int> run;
    for (int i = 0; i < count; ++i)
        run.push_back(r.range(-4, 4));
    std::sort(run.begin(), run.end());
    int key = r.range(-5, 5);
    // An empty vector may have no address, so with count 0 the helpers get the key's own address
    // as a valid pointer.
    int* base = run.empty() ? &key : run.data();
    int upper = (int)(std::upper_bound(run.begin(), run.end(), key) - run.begin());
    bool present = std::binary_search(run.begin(), run.end(), key);
    // The position is behind the last equal entry: for the run 1, 2, 2, 5 and key 2 it is 3.
    FUZZ_CHECK(blocate(&key, base, count, 4, compareIntKey) == upper);
    int pos = -9;
    int found = bsearchfind(&key, base, count, 4, &pos, compareIntKey);
    FUZZ_CHECK(found == (present ? 0 : -1));
    // On a hit any of the equal entries will do, so the value at pos is checked and not pos
    // itself. On a miss pos must be the insertion point.
    FUZZ_CHECK(present ? run[(size_t)pos] == key : pos == upper);
    // Reset to a value the helper has no reason to write, so that an untouched pos can be
    // recognised below.
    pos = -9;
    found = bsearchonly(&key, base, count, 4, &pos, compareIntKey);
    FUZZ_CHECK(found == (present ? 0 : -1));
    if (present)
        FUZZ_CHECK(run[(size_t)pos] == key);
    else
        FUZZ_CHECK(pos == (count == 0 ? -1 : -9));
}

void fuzzSortedArray(Reader& r)
{
    int cap = r.range(0, 6);
    int inc = r.range(0, 3);
    int es = r.range(4, 12);
    vsarray s;
    memset(&s, 0, sizeof s);
    FUZZ_CHECK(initTAVOSortedArray(&s, cap, inc, es, compareIntKey) == 0);
    SortedModel m;
    m.init(cap, inc, es);
    for (int n = 0; n < kMaxOps && !r.empty(); ++n) {
        switch (r.u8() % 13) {
        case 0:
        case 1: {
            Bytes e = keyed(r, es);
            int key = readInt(e.data());
            int expect = -1;
            // The duplicate test comes first, so a refused duplicate must not make the array grow.
            // compareSorted() would notice the changed capacity.
            if (m.elems.count(key) == 0 && m.makeRoom()) {
                m.elems[key] = e;
                expect = 0;
            }
            FUZZ_CHECK(s.add(&s, e.data()) == expect);
            break;
        }
        case 2: {
            Bytes e = keyed(r, es);
            int key = readInt(e.data());
            // set() replaces the element that has the same key and inserts nothing when there is
            // none. The order of the elements therefore cannot change.
            int expect = m.elems.count(key) ? 0 : -1;
            if (expect == 0)
                m.elems[key] = e;
            FUZZ_CHECK(s.set(&s, e.data()) == expect);
            break;
        }
        case 3: {
            int key = r.range(-9, 9);
            bool withPosition = r.flag();
            int pos = -7;
            int got = s.locate(&s, &key, withPosition ? &pos : NULL);
            int index = m.indexOf(key);
            FUZZ_CHECK(got == index);
            if (withPosition)
                FUZZ_CHECK(pos == (index >= 0 ? index : m.insertionPoint(key)));
            break;
        }
        case 4: {
            int key = r.range(-9, 9);
            void* p = s.get(&s, &key);
            auto it = m.elems.find(key);
            FUZZ_CHECK((p != NULL) == (it != m.elems.end()));
            if (p != NULL)
                FUZZ_CHECK(same(p, it->second, (size_t)es));
            break;
        }
        case 5: {
            int index = anyIndex(r, m.size());
            void* p = s.getAtIndex(&s, index);
            const Bytes* e = m.atIndex(index);
            FUZZ_CHECK((p != NULL) == (e != NULL));
            if (p != NULL)
                FUZZ_CHECK(same(p, *e, (size_t)es));
            break;
        }
        case 6: {
            int index = anyIndex(r, m.size());
            const Bytes* e = m.atIndex(index);
            // The result is settled before the erase, because e points into the map entry that the
            // erase destroys.
            int expect = e != NULL ? 0 : -1;
            if (e != NULL)
                m.elems.erase(readInt(e->data()));
            FUZZ_CHECK(s.removeAtIndex(&s, index) == expect);
            break;
        }
        case 7: {
            int key = r.range(-9, 9);
            int expect = m.elems.erase(key) ? 0 : -1;
            FUZZ_CHECK(s.remove(&s, &key) == expect);
            break;
        }
        case 8: {
            // Reset succeeds on an empty array as long as it has storage, and fails on one that
            // has not grown yet.
            int expect = m.hasData ? 0 : -1;
            if (m.hasData)
                m.elems.clear();
            FUZZ_CHECK(s.reset(&s) == expect);
            break;
        }
        case 9:
            // NULL is refused here, whereas the plain array accepts it to take its lock away.
            FUZZ_CHECK(s.setLock(&s, NULL) == -1);
            FUZZ_CHECK(s.setLock(&s, recursiveLock()) == 0);
            FUZZ_CHECK(s.lock(&s) == 0 && s.unlock(&s) == 0);
            break;
        case 10:
            if (r.u8() % 8 == 0) {
                FUZZ_CHECK(s.destroy(&s) == 0);
                vsarray zero;
                memset(&zero, 0, sizeof zero);
                // destroy() must leave every byte of the structure zero, function pointers
                // included, so it has to be initialised again before the next operation.
                FUZZ_CHECK(memcmp(&s, &zero, sizeof s) == 0);
                FUZZ_CHECK(initTAVOSortedArray(&s, cap, inc, es, compareIntKey) == 0);
                m.init(cap, inc, es);
            }
            break;
        case 11: {
            /* The helpers on the container's own storage. */
            int key = r.range(-9, 9);
            int pos = -7;
            void* all = s.getAll(&s);
            if (all == NULL)
                break;
            // The storage is searched directly with the real element size, so the stride is tested
            // for sizes other than 4. Keys are unique here, which makes the position on a hit
            // exact.
            int found = bsearchfind(&key, all, m.size(), es, &pos, compareIntKey);
            FUZZ_CHECK(found == (m.indexOf(key) >= 0 ? 0 : -1));
            FUZZ_CHECK(pos == (found == 0 ? m.indexOf(key) : m.insertionPoint(key)));
            FUZZ_CHECK(blocate(&key, all, m.size(), es, compareIntKey) == m.insertionPoint(key));
            break;
        }
        default:
            checkSearchHelpers(r);
            break;
        }
        compareSorted(&s, m);
    }
    FUZZ_CHECK(deleteTAVOSortedArray(&s) == 0);
}

/* ------------------------------------------------------------------ */
/* Vector and sorted vector                                           */
/* ------------------------------------------------------------------ */

struct Block {
    // Counted from the start of the data area. It depends on when the block was added and not on
    // its index.
    int offset;
    int length;
    Bytes bytes;
    int key;  /* sorted vector only */
};

/* The vector's placement rules: blocks at usedEnd, holes until a
 * defragmentation, growth by increment while bytesAdded + length reaches
 * the capacity. */
struct VectorModel {
    int capacity = 0;
    int increment = 0;
    // Where the next block goes. Removals leave it alone, and only a successful defragmentation
    // lowers it.
    int usedEnd = 0;
    // The lengths of all blocks added since init(). Neither remove() nor defrag() lowers it, so
    // growth follows this total and not the live bytes. With capacity 20, adding 8 bytes three
    // times grows the area on the third add (16 + 8 >= 20) even if the first block was removed
    // before.
    int bytesAdded = 0;
    int headerCapacity = 0;
    int headerIncrement = 0;
    std::vector<Block> blocks;  /* position order */

    void init(int dataCapacity, int elementCapacity)
    {
        capacity = dataCapacity;
        // Half, rounded down, so a capacity of 0 or 1 gives step 0 and the data area cannot grow.
        increment = dataCapacity / 2;
        usedEnd = 0;
        bytesAdded = 0;
        headerCapacity = elementCapacity;
        // The same halving for the headers: capacity 5 grows by 2, capacity 1 does not grow, and
        // capacity 0 is given step 1 so that it can start.
        headerIncrement = elementCapacity == 0 ? 1 : elementCapacity / 2;
        blocks.clear();
    }
    int size() const { return (int)blocks.size(); }
    // Closes the holes by moving blocks down in the order of their offsets, while their indexes
    // stay as they are. With index 0 at offset 8 (length 4) and index 1 at offset 0 (length 3),
    // index 1 stays at 0, index 0 moves to 3 and usedEnd becomes 7. An empty vector gives -1 and
    // keeps its usedEnd.
    int defrag()
    {
        if (blocks.empty())
            return -1;
        std::vector<Block*> byOffset;
        for (Block& b : blocks)
            byOffset.push_back(&b);
        // Stored lengths are above 0, so no two blocks share an offset and the order is definite.
        std::sort(byOffset.begin(), byOffset.end(), [](Block* a, Block* b) { return a->offset < b->offset; });
        int target = 0;
        for (Block* b : byOffset) {
            b->offset = target;
            target += b->length;
        }
        usedEnd = target;
        return 0;
    }
    int expand()
    {
        // The step is tested first, so without one nothing is moved. Growth includes a
        // defragmentation, and since that fails on an empty vector, an empty vector cannot grow.
        if (increment == 0 || defrag() != 0)
            return -1;
        capacity += increment;
        return 0;
    }
    bool headerRoom()
    {
        if (size() < headerCapacity)
            return true;
        if (headerIncrement == 0)
            return false;
        headerCapacity += headerIncrement;
        return true;
    }
    int add(int index, const Bytes* bytes, int length, int key)
    {
        // These arguments are refused before anything moves, so sizes and offsets must be
        // unchanged afterwards.
        if (length <= 0 || index > size())
            return -1;
        if (index == -1)
            index = size();
        // The result is ignored on purpose: if nothing could be moved, the loop below decides
        // whether the block fits.
        if (usedEnd + length >= capacity)
            defrag();
        // Reaching the capacity exactly already asks for growth: a first block of 10 bytes fails
        // at capacity 10, because an empty vector cannot expand, while 9 bytes fit. usedEnd is at
        // most bytesAdded, so once this loop ends the block also fits behind usedEnd.
        while (bytesAdded + length >= capacity) {
            if (expand() != 0)
                return -1;
        }
        // An index below -1 is refused only here, after the data area may have been defragmented
        // or enlarged, and those changes stay. headerRoom() comes last because it can raise the
        // header capacity, which must not happen for a bad index.
        if (capacity == 0 || index < -1 || !headerRoom())
            return -1;
        Block b;
        b.offset = usedEnd;
        b.length = length;
        // A block added without bytes must read as zeros, also where it lands on space used
        // before.
        b.bytes = bytes != NULL ? *bytes : Bytes((size_t)length, 0);
        b.key = key;
        blocks.insert(blocks.begin() + index, b);
        bytesAdded += length;
        usedEnd += length;
        return 0;
    }
    int position(int index) const
    {
        if (blocks.empty() || index >= size() || index < -1)
            return -1;
        return index == -1 ? size() - 1 : index;
    }
    int set(int index, const Bytes* bytes, int length)
    {
        if (bytes == NULL || length <= 0)
            return -1;
        int i = position(index);
        // A block cannot get longer than it was when added.
        if (i < 0 || length > blocks[(size_t)i].length)
            return -1;
        Bytes& b = blocks[(size_t)i].bytes;
        // A shorter value is padded with zeros and the block keeps its length: writing 2 bytes
        // into a block of 5 leaves the 2 bytes and three zeros.
        std::fill(b.begin(), b.end(), 0);
        std::copy(bytes->begin(), bytes->begin() + length, b.begin());
        return 0;
    }
    int remove(int index)
    {
        int i = position(index);
        if (i < 0)
            return -1;
        // The bytes become a hole: usedEnd and bytesAdded stay, and the offsets of the other
        // blocks do not move.
        blocks.erase(blocks.begin() + i);
        return 0;
    }
};

void compareVector(vvector* v, VectorModel& m)
{
    FUZZ_CHECK(v->getSize(v) == m.size());
    FUZZ_CHECK(v->getCapacity(v) == m.capacity);
    FUZZ_CHECK(v->usedEnd == m.usedEnd && v->bytesAdded == m.bytesAdded);
    for (int i = 0; i < m.size(); ++i) {
        const Block& b = m.blocks[(size_t)i];
        int length = -1;
        char* p = (char*)v->get(v, i, &length);
        // The address is checked as well as the content, so a block with the right bytes in the
        // wrong place fails. This is what ties the model's offsets to the real layout.
        FUZZ_CHECK(p == (char*)v->data + b.offset && length == b.length);
        FUZZ_CHECK(same(p, b.bytes, (size_t)b.length));
    }
}

/* A block of 1 to 40 bytes from the input, or none (zeros). */
Bytes blockOf(Reader& r, int* length, bool* given)
{
    *length = r.range(-1, 40);
    *given = r.u8() % 4 != 0;
    // The length runs from -1 to 40, so lengths that must be refused occur too. For those no bytes
    // are taken from the input.
    return take(r, *length > 0 ? *length : 0);
}

void checkGetEdges(vvector* v, Reader& r, VectorModel& m)
{
    int index = anyIndex(r, m.size());
    int length = -3;
    void* p = v->get(v, index, &length);
    int i = m.position(index);
    FUZZ_CHECK((p != NULL) == (i >= 0));
    // The length output separates the failures. An index at or past the end leaves it untouched at
    // -3, while an index below -1, or -1 on an empty vector, sets it to 0.
    if (i >= 0)
        FUZZ_CHECK(length == m.blocks[(size_t)i].length);
    else if (index >= m.size())
        FUZZ_CHECK(length == -3);
    else
        FUZZ_CHECK(length == 0);
}

void fuzzVector(Reader& r)
{
    int dataCapacity = r.range(0, 160);
    int elementCapacity = r.range(0, 6);
    int headerSize = r.range(0, 16);
    vvector v;
    memset(&v, 0, sizeof v);
    FUZZ_CHECK(initTAVOVector(&v, dataCapacity, elementCapacity, headerSize) == 0);
    // A header is raised to at least 8 bytes, the room for the two ints holding length and offset.
    FUZZ_CHECK(v.headerSize == (headerSize < 8 ? 8 : headerSize));
    VectorModel m;
    m.init(dataCapacity, elementCapacity);
    for (int n = 0; n < kMaxOps && !r.empty(); ++n) {
        switch (r.u8() % 8) {
        case 0:
        case 1: {
            int index = anyIndex(r, m.size());
            int length;
            bool given;
            Bytes b = blockOf(r, &length, &given);
            int expect = m.add(index, given ? &b : NULL, length, 0);
            // b.data() may be null for an empty block even when given is set. That does no harm,
            // as a length of 0 or less is refused either way.
            FUZZ_CHECK(v.add(&v, index, given ? b.data() : NULL, length) == expect);
            break;
        }
        case 2: {
            int index = anyIndex(r, m.size());
            int length;
            bool given;
            Bytes b = blockOf(r, &length, &given);
            FUZZ_CHECK(v.set(&v, index, given ? b.data() : NULL, length) == m.set(index, given ? &b : NULL, length));
            break;
        }
        case 3:
            checkGetEdges(&v, r, m);
            break;
        case 4:
        case 5: {
            int index = anyIndex(r, m.size());
            FUZZ_CHECK(v.remove(&v, index) == m.remove(index));
            break;
        }
        case 6:
            // Called directly, both can fail: on an empty vector, and expand() also when the step
            // is 0.
            if (r.flag())
                FUZZ_CHECK(v.defrag(&v) == m.defrag());
            else
                FUZZ_CHECK(v.expand(&v) == m.expand());
            break;
        default:
            if (r.u8() % 8 == 0) {
                FUZZ_CHECK(v.destroy(&v) == 0);
                // The size calls must still work on a destroyed vector and answer 0. Only then is
                // it set up again with the sizes it began with.
                FUZZ_CHECK(v.getSize(&v) == 0 && v.getCapacity(&v) == 0);
                FUZZ_CHECK(initTAVOVector(&v, dataCapacity, elementCapacity, headerSize) == 0);
                m.init(dataCapacity, elementCapacity);
            }
            break;
        }
        compareVector(&v, m);
    }
    FUZZ_CHECK(destroyTAVOVector(&v) == 0);
}

/* Sorted vector headers: length, offset, then the int32 key. */
struct KeyHeader {
    int length;
    int offset;
    int key;
    uint8_t rest[12];
};

int compareHeaderKey(const void* key, const void* header)
{
    // The key starts at byte 8, behind length and offset. Both arguments are whole headers, so a
    // search key has to be laid out like a stored one.
    int a = readInt((const char*)key + 8);
    int b = readInt((const char*)header + 8);
    return (a > b) - (a < b);
}

int sortedIndexOf(const VectorModel& m, int key)
{
    // At most one block matches, because fuzzSortedVector() adds a block only when its key is
    // absent.
    for (int i = 0; i < m.size(); ++i) {
        if (m.blocks[(size_t)i].key == key)
            return i;
    }
    return -1;
}

int sortedInsertionPoint(const VectorModel& m, int key)
{
    // Counts the smaller keys. With 1, 4 and 6 stored, key 5 gives 2, the index that model add()
    // then inserts at.
    int i = 0;
    while (i < m.size() && m.blocks[(size_t)i].key < key)
        ++i;
    return i;
}

void compareSortedVector(vsortedvector* s, VectorModel& m, int headerSize)
{
    compareVector(&s->vector, m);
    FUZZ_CHECK(s->getSize(s) == m.size() && s->getCapacity(s) == m.capacity);
    for (int i = 0; i < m.size(); ++i) {
        const char* h = (const char*)s->vector.headers.get(&s->vector.headers, i);
        FUZZ_CHECK(h != NULL && readInt(h + 8) == m.blocks[(size_t)i].key);
        FUZZ_CHECK(readInt(h) == m.blocks[(size_t)i].length && readInt(h + 4) == m.blocks[(size_t)i].offset);
        for (int k = 12; k < headerSize; ++k)
            FUZZ_CHECK(h[k] == (char)(k + m.blocks[(size_t)i].key));
    }
}

void fuzzSortedVector(Reader& r)
{
    int dataCapacity = r.range(0, 160);
    int elementCapacity = r.range(0, 6);
    // At least 12 bytes, so that the key fits, and at most the 24 bytes of the local header
    // structure.
    int headerSize = r.range(12, (int)sizeof(KeyHeader));
    vsortedvector s;
    memset(&s, 0, sizeof s);
    FUZZ_CHECK(initTAVOSortedVector(&s, dataCapacity, elementCapacity, headerSize, compareHeaderKey) == 0);
    VectorModel m;
    m.init(dataCapacity, elementCapacity);
    for (int n = 0; n < kMaxOps && !r.empty(); ++n) {
        KeyHeader h;
        memset(&h, 0, sizeof h);
        // Key and filler are drawn for every operation, including those that go by index and do
        // not use them.
        h.key = r.range(-8, 8);
        for (int k = 12; k < headerSize; ++k)
            ((char*)&h)[k] = (char)(k + h.key);
        switch (r.u8() % 9) {
        case 0:
        case 1: {
            int length;
            bool given;
            Bytes b = blockOf(r, &length, &given);
            int expect = -1;
            // Both tests stand before the model's add(), which may defragment or grow even when it
            // fails. A duplicate key must leave the layout as it was.
            if (length > 0 && sortedIndexOf(m, h.key) < 0)
                expect = m.add(sortedInsertionPoint(m, h.key), given ? &b : NULL, length, h.key);
            // Junk values, so the check after a successful add proves that the container wrote
            // length and offset into the caller's header.
            h.length = h.offset = -5;
            FUZZ_CHECK(s.add(&s, &h, given ? b.data() : NULL, length) == expect);
            if (expect == 0) {
                const Block& placed = m.blocks[(size_t)sortedIndexOf(m, h.key)];
                FUZZ_CHECK(h.length == placed.length && h.offset == placed.offset);
            }
            break;
        }
        case 2: {
            int length = -7;
            void* p = s.get(&s, &h, &length);
            int i = sortedIndexOf(m, h.key);
            FUZZ_CHECK((p != NULL) == (i >= 0));
            // A key that is not found leaves the length alone, unlike the plain vector, which sets
            // it to 0 for some bad indexes.
            FUZZ_CHECK(length == (i >= 0 ? m.blocks[(size_t)i].length : -7));
            break;
        }
        case 3: {
            int index = anyIndex(r, m.size());
            int length = -7;
            void* p = s.getAtIndex(&s, index, &length);
            FUZZ_CHECK((p != NULL) == (m.position(index) >= 0));
            break;
        }
        case 4: {
            int length;
            bool given;
            Bytes b = blockOf(r, &length, &given);
            int i = sortedIndexOf(m, h.key);
            // A miss has to be sorted out here: i is then -1, which the model's set() would take
            // as the last block. The removal by key below needs the same care.
            int expect = !given || i < 0 ? -1 : m.set(i, &b, length);
            FUZZ_CHECK(s.set(&s, &h, given ? b.data() : NULL, length) == expect);
            break;
        }
        case 5: {
            int index = anyIndex(r, m.size());
            int length;
            bool given;
            Bytes b = blockOf(r, &length, &given);
            FUZZ_CHECK(s.setAtIndex(&s, index, given ? b.data() : NULL, length) ==
                       m.set(index, given ? &b : NULL, length));
            break;
        }
        case 6: {
            int i = sortedIndexOf(m, h.key);
            FUZZ_CHECK(s.remove(&s, &h) == (i < 0 ? -1 : m.remove(i)));
            break;
        }
        case 7: {
            if (r.flag()) {
                int index = anyIndex(r, m.size());
                FUZZ_CHECK(s.removeAtIndex(&s, index) == m.remove(index));
                break;
            }
            int pos = -7;
            int i = sortedIndexOf(m, h.key);
            FUZZ_CHECK(s.locate(&s, &h, &pos) == i);
            FUZZ_CHECK(pos == (i >= 0 ? i : sortedInsertionPoint(m, h.key)));
            break;
        }
        default:
            if (r.u8() % 8 == 0) {
                FUZZ_CHECK(s.destroy(&s) == 0);
                // destroy() clears the function pointers but keeps the compare function. The
                // vector must be initialised again before the next round.
                FUZZ_CHECK(s.add == NULL && s.compare == compareHeaderKey);
                FUZZ_CHECK(initTAVOSortedVector(&s, dataCapacity, elementCapacity, headerSize, compareHeaderKey) == 0);
                m.init(dataCapacity, elementCapacity);
            }
            break;
        }
        compareSortedVector(&s, m, headerSize);
    }
    FUZZ_CHECK(destroyTAVOSortedVector(&s) == 0);
}

/* ------------------------------------------------------------------ */
/* Unique-ID array                                                    */
/* ------------------------------------------------------------------ */

struct UniqueModel {
    int maxIDs = 0;
    int infoSize = 4;
    // The first int of each record is its state: the ID itself while in use, negative once
    // recycled. The vector never shrinks, so its size counts the IDs created and not those in use.
    std::vector<Bytes> infos;  /* one per ID created */

    int create()
    {
        int n = (int)infos.size();
        // New IDs come first, recycled ones only when maxIDs exist. With maxIDs 3, after creating
        // 0 and 1 and recycling 0, the next ID is 2 and the one after it is 0.
        if (n < maxIDs) {
            Bytes b((size_t)infoSize, 0);
            writeInt(b.data(), n);
            infos.push_back(b);
            return n;
        }
        for (int i = 0; i < n; ++i) {
            if (readInt(infos[(size_t)i].data()) < 0) {
                // Only the first int is rewritten, so a reused ID still shows the information its
                // former holder left behind it.
                writeInt(infos[(size_t)i].data(), i);
                return i;
            }
        }
        return -1;
    }
    bool inUse(int id) const
    {
        return id >= 0 && id < (int)infos.size() && readInt(infos[(size_t)id].data()) == id;
    }
    int recycle(int id)
    {
        if (!inUse(id))
            return -1;
        writeInt(infos[(size_t)id].data(), -1);
        return 0;
    }
    int setInfo(int id, const Bytes& info)
    {
        // The record must carry the number already stored. An ID in use thus takes only records
        // with its own number, while a recycled one takes records starting with -1, which change
        // its other bytes and leave it free.
        if (id < 0 || id >= (int)infos.size() || readInt(infos[(size_t)id].data()) != readInt(info.data()))
            return -1;
        infos[(size_t)id] = info;
        return 0;
    }
};

void compareUnique(tavouniqueidarray* u, UniqueModel& m)
{
    FUZZ_CHECK(u->getSize(u) == (int)m.infos.size());
    // Goes one past the valid IDs on either side, so out-of-range lookups are tested after every
    // operation.
    for (int id = -1; id <= (int)m.infos.size(); ++id) {
        void* p = u->getInfo(u, id);
        FUZZ_CHECK((p != NULL) == m.inUse(id));
        if (p != NULL)
            FUZZ_CHECK(same(p, m.infos[(size_t)id], (size_t)m.infoSize));
    }
}

void fuzzUniqueIds(Reader& r)
{
    int initial = r.range(0, 6);
    int increment = r.range(0, 3);
    int maxIDs = r.range(0, 12);
    int infoSize = r.range(0, 12);
    tavouniqueidarray u;
    memset(&u, 0, sizeof u);
    // Creation must fail when the maximum is below the initial count, or when growth would be
    // needed but the step is 0. Initial 4 with maximum 6 and step 0 fails, and with maximum 4 it
    // succeeds.
    int expect = maxIDs < initial || (maxIDs != initial && increment == 0) ? -1 : 0;
    FUZZ_CHECK(initUniqueIDArray(&u, initial, increment, maxIDs, infoSize) == expect);
    if (expect != 0)
        return;
    UniqueModel m;
    m.maxIDs = maxIDs;
    // Information records are raised to 4 bytes, the size of the ID at their start.
    m.infoSize = infoSize < 4 ? 4 : infoSize;
    for (int n = 0; n < kMaxOps && !r.empty(); ++n) {
        switch (r.u8() % 4) {
        case 0:
            FUZZ_CHECK(u.create(&u) == m.create());
            break;
        case 1: {
            int id = r.range(-2, maxIDs + 1);
            FUZZ_CHECK(u.recycle(&u, id) == m.recycle(id));
            break;
        }
        case 2: {
            int id = r.range(-2, maxIDs + 1);
            Bytes info = take(r, m.infoSize);
            /* Mostly the ID's own number, as a correct caller writes. */
            int sel = r.u8() % 4;
            // One in four records keeps its raw first int, one in four claims to be recycled, and
            // the rest carry the requested ID.
            writeInt(info.data(), sel == 0 ? readInt(info.data()) : sel == 1 ? -1 : id);
            FUZZ_CHECK(u.setInfo(&u, id, info.data()) == m.setInfo(id, info));
            break;
        }
        default:
            FUZZ_CHECK(u.setInfo(&u, 0, NULL) == -1 && u.recycle(&u, -1) == -1 && u.getInfo(&u, -1) == NULL);
            break;
        }
        compareUnique(&u, m);
    }
    FUZZ_CHECK(destroyUniqueIDArray(&u) == 0);
    FUZZ_CHECK(u.create == NULL && u.getSize == NULL);
}

/* ------------------------------------------------------------------ */
/* Resource array                                                     */
/* ------------------------------------------------------------------ */

/* Key records are compared by the bytes after the ID. */
int gKeySize = 4;
int compareKeyData(const void* a, const void* b)
{
    // The callback gets no size, so gKeySize has to be set before the container first compares.
    // With key size 4 no bytes are left to compare and all keys count as equal.
    return memcmp((const char*)a + 4, (const char*)b + 4, (size_t)(gKeySize - 4));
}

struct ResourceModel {
    // Each ID's information record is the key record itself, with the ID in its first int.
    UniqueModel ids;
    int keySize = 4;
    int resourceSize = 1;
    bool keyed = false;
    std::vector<Bytes> resources;
    std::map<Bytes, int> keys;  /* key data -> the ID stored in the record */

    Bytes keyData(const Bytes& record) const { return Bytes(record.begin() + 4, record.end()); }

    int acquire(Bytes* key)
    {
        if (key != NULL && !keyed)
            return -1;
        int id = ids.create();
        if (id < 0)
            return -1;
        // Only a newly created ID needs a new resource. A reused ID takes over its old slot, which
        // release() filled with zeros.
        if (id >= (int)resources.size())
            resources.push_back(Bytes((size_t)resourceSize, 0));
        if (key == NULL)
            return id;
        // The ID is written to the caller's key and to the information record before the duplicate
        // test, so both keep it even when the key is refused.
        writeInt(key->data(), id);
        ids.setInfo(id, *key);
        if (keys.count(keyData(*key)) != 0) {
            // The ID goes back, but it stays created: a duplicate key on a fresh array still uses
            // up one new ID and raises the created count.
            ids.recycle(id);
            return -1;
        }
        keys[keyData(*key)] = id;
        return id;
    }
    /* The stored record found through the resource's info record goes only
     * when it is this resource's: a resource acquired without a key holds
     * zeros or a former holder's key there, which may be another's. */
    void dropKeyOf(int id)
    {
        auto it = keys.find(keyData(ids.infos[(size_t)id]));
        if (it != keys.end() && it->second == id)
            keys.erase(it);
    }
    // Only the bytes behind the first int count, so whatever ID the caller's record holds has no
    // influence.
    int locate(const Bytes& key) const
    {
        if (!keyed)
            return -1;
        auto it = keys.find(keyData(key));
        return it == keys.end() ? -1 : it->second;
    }
    int release(int id)
    {
        // This test also bounds the ID, so it has to come before the indexing below.
        if (id < 0 || !ids.inUse(id))
            return -1;
        dropKeyOf(id);
        // The resource is cleared at release, so the next holder of the ID starts from zeros.
        std::fill(resources[(size_t)id].begin(), resources[(size_t)id].end(), 0);
        ids.recycle(id);
        return 0;
    }
    // The key is taken by value because the ID is written into it. A key held by another resource
    // is refused before anything changes. A resource may be given the key it already has: its
    // record is dropped and stored again.
    int setKey(int id, Bytes key)
    {
        if (id < 0)
            return -1;
        int owner = locate(key);
        if (owner != -1 && owner != id)
            return -1;
        if (!ids.inUse(id))
            return -1;
        dropKeyOf(id);
        writeInt(key.data(), id);
        ids.infos[(size_t)id] = key;
        if (keys.count(keyData(key)) != 0)
            return -1;
        keys[keyData(key)] = id;
        return 0;
    }
};

void compareResources(tavorcarray* rc, ResourceModel& m)
{
    int created = (int)m.ids.infos.size();
    // getSize() counts every ID ever created. Those in use are counted separately below.
    FUZZ_CHECK(rc->getSize(rc) == created);
    int inUse = 0;
    for (int id = 0; id < created; ++id)
        inUse += m.ids.inUse(id) ? 1 : 0;
    FUZZ_CHECK(rc->getInuseSize(rc) == inUse);
    const uint8_t* all = (const uint8_t*)rc->getAll(rc);
    for (int id = -1; id <= created; ++id) {
        void* p = rc->get(rc, id);
        FUZZ_CHECK((p != NULL) == m.ids.inUse(id));
        // Released resources are compared too, which proves that their storage really holds zeros.
        if (id >= 0 && id < (int)m.resources.size())
            FUZZ_CHECK(same(all + (size_t)id * (size_t)m.resourceSize, m.resources[(size_t)id],
                            (size_t)m.resourceSize));
    }
    FUZZ_CHECK(rc->keys.getSize(&rc->keys) == (int)m.keys.size());
    int at = 0;
    // The map orders keys as unsigned bytes of equal length, the same order memcmp gives in
    // compareKeyData(), so the two sequences match index by index.
    for (const auto& k : m.keys) {
        const char* rec = (const char*)rc->keys.getAtIndex(&rc->keys, at++);
        FUZZ_CHECK(rec != NULL && readInt(rec) == k.second);
        FUZZ_CHECK(same(rec + 4, k.first, k.first.size()));
    }
}

Bytes keyRecord(Reader& r, int keySize)
{
    Bytes k((size_t)keySize, 0);
    // The ID field starts with an arbitrary number, which lookups must ignore and a stored key
    // must have replaced.
    writeInt(k.data(), r.range(-1, 3));
    /* Key data from a few values, so that equal keys happen. */
    uint8_t v = (uint8_t)r.range(0, 5);
    // All data bytes follow from v: with v 2 and key size 7 they are 2, 7 and 8. There are only
    // six different keys, so collisions are frequent.
    for (int i = 4; i < keySize; ++i)
        k[(size_t)i] = (uint8_t)(v + (i == 4 ? 0 : i));
    return k;
}

void fuzzResources(Reader& r)
{
    int initial = r.range(0, 6);
    int increment = r.range(0, 3);
    int maxIDs = r.range(0, 12);
    int keySize = r.range(3, 12);
    int resourceSize = r.range(0, 12);
    bool keyed = r.u8() % 4 != 0;
    gKeySize = keySize;
    tavorcarray rc;
    memset(&rc, 0, sizeof rc);
    // The draws above include values just outside the valid ones, such as key size 3 and resource
    // size 0, so refusals are tested too.
    int expect = initial <= 0 || keySize < 4 || maxIDs <= 0 || resourceSize <= 0 ? -1 : 0;
    OP("resources %d %d %d key %d resource %d keyed %d\n", initial, increment, maxIDs, keySize, resourceSize, keyed);
    FUZZ_CHECK(initTAVOResourceArray(&rc, initial, increment, maxIDs, keySize, resourceSize,
                                     keyed ? compareKeyData : NULL) == expect);
    if (expect != 0)
        return;
    // The container adjusts its limits. With step 0 the maximum becomes the initial count. An
    // initial count above the maximum raises the maximum and drops the step: initial 5, maximum 3,
    // step 2 ends as maximum 5, step 0.
    if (increment == 0)
        maxIDs = initial;
    else if (initial > maxIDs)
        maxIDs = initial, increment = 0;
    FUZZ_CHECK(rc.maxIDs == maxIDs && rc.increment == increment);
    ResourceModel m;
    m.ids.maxIDs = maxIDs;
    m.ids.infoSize = keySize;
    m.keySize = keySize;
    m.resourceSize = resourceSize;
    m.keyed = keyed;
    for (int n = 0; n < kMaxOps && !r.empty(); ++n) {
        switch (r.u8() % 8) {
        case 0:
        case 1: {
            bool withKey = r.u8() % 4 != 0;
            Bytes k = keyRecord(r, keySize);
            // Model and container each write to their own copy, so the caller's record can be
            // compared afterwards, for refused keys as well.
            Bytes mk = k;
            int want = m.acquire(withKey ? &mk : NULL);
            OP("acquire key %d data %d -> %d\n", withKey, keySize > 4 ? k[4] : -1, want);
            FUZZ_CHECK(rc.acquire(&rc, withKey ? k.data() : NULL) == want);
            if (withKey && keyed)
                FUZZ_CHECK(k == mk);
            break;
        }
        case 2: {
            Bytes k = keyRecord(r, keySize);
            FUZZ_CHECK(rc.locate(&rc, k.data()) == m.locate(k));
            break;
        }
        case 3: {
            int id = r.range(-2, maxIDs + 1);
            OP("release %d\n", id);
            FUZZ_CHECK(rc.release(&rc, id) == m.release(id));
            break;
        }
        case 4: {
            int id = r.range(-2, maxIDs + 1);
            Bytes data = take(r, resourceSize);
            int want = m.ids.inUse(id) && id < (int)m.resources.size() ? 0 : -1;
            if (want == 0)
                m.resources[(size_t)id] = data;
            FUZZ_CHECK(rc.set(&rc, id, data.data()) == want);
            break;
        }
        case 5: {
            // setKey() is tried only when the array was created with a compare function.
            if (!keyed)
                break;
            int id = r.range(-2, maxIDs + 1);
            Bytes k = keyRecord(r, keySize);
            OP("setKey %d data %d\n", id, keySize > 4 ? k[4] : -1);
            FUZZ_CHECK(rc.setKey(&rc, id, k.data()) == m.setKey(id, k));
            break;
        }
        case 6:
            FUZZ_CHECK(rc.setLock(&rc, r.flag() ? recursiveLock() : NULL) == 0);
            FUZZ_CHECK(rc.lock(&rc) == 0 && rc.unlock(&rc) == 0);
            break;
        default:
            FUZZ_CHECK(rc.set(&rc, 0, NULL) == -1 && rc.locate(&rc, NULL) == -1 && rc.get(&rc, -1) == NULL);
            break;
        }
        compareResources(&rc, m);
    }
    FUZZ_CHECK(destroyTAVOResourceArray(&rc) == 0);
    FUZZ_CHECK(rc.acquire == NULL && rc.compare == NULL && rc.mutex == NULL);
}

/* ------------------------------------------------------------------ */
/* Queue                                                              */
/* ------------------------------------------------------------------ */

struct QueueModel {
    // Kept after creation because a draining queue must not shrink below it.
    int initialCapacity = 0;
    int increment = 0;
    int capacity = 0;
    int total = 0;
    int indexCapacity = 0;
    int indexIncrement = 0;
    std::vector<Bytes> messages;

    void init(int ic, int inc, int idxCap, int idxInc)
    {
        initialCapacity = ic;
        increment = inc;
        capacity = ic;
        total = 0;
        indexCapacity = idxCap;
        indexIncrement = idxCap == 0 && idxInc == 0 ? 1 : idxInc;
        messages.clear();
    }
    int enque(const Bytes* data, int len)
    {
        if (data == NULL || len <= 0)
            return -1;
        // Reaching the capacity exactly makes it grow, so the stored bytes stay below it. With
        // capacity 10, step 4 and 6 bytes stored, a message of 4 raises the capacity to 14.
        while (total + len >= capacity) {
            if (increment == 0)
                return -1;
            capacity += increment;
        }
        if ((int)messages.size() >= indexCapacity) {
            if (indexIncrement == 0)
                return -1;
            indexCapacity += indexIncrement;
        }
        messages.push_back(Bytes(data->begin(), data->begin() + len));
        total += len;
        return 0;
    }
    int deque(int room, Bytes* out)
    {
        // A message larger than the caller's room stays at the front and can be fetched later with
        // a bigger buffer.
        if (messages.empty() || room < (int)messages.front().size())
            return -1;
        *out = messages.front();
        messages.erase(messages.begin());
        total -= (int)out->size();
        // At most one halving per message. With initial capacity 10, a capacity of 24 drops to 12
        // once fewer than 12 bytes remain, and then stays, as 6 would be below 10.
        int half = capacity / 2;
        if (total < half && half >= initialCapacity)
            capacity = half;
        return 0;
    }
    // Both steps survive, so a destroyed queue can take messages again by growing from 0, provided
    // neither step is 0.
    void destroy()
    {
        capacity = 0;
        total = 0;
        indexCapacity = 0;
        messages.clear();
    }
};

void compareQueue(vqueue* q, QueueModel& m)
{
    FUZZ_CHECK(q->getSize(q) == (int)m.messages.size());
    FUZZ_CHECK(q->getTotalSize(q) == m.total);
    FUZZ_CHECK(q->getCapacity(q) == m.capacity);
    size_t at = 0;
    // Messages must lie back to back from the start of the data area, so after each removal the
    // rest has to be moved to the front.
    for (const Bytes& b : m.messages) {
        FUZZ_CHECK(memcmp((const char*)q->data + at, b.data(), b.size()) == 0);
        at += b.size();
    }
}

void fuzzQueue(Reader& r)
{
    int ic = r.range(0, 40);
    int inc = r.range(0, 24);
    int idxCap = r.range(0, 6);
    int idxInc = r.range(0, 3);
    int entrySize = r.range(0, 8);
    vqueue q;
    memset(&q, 0, sizeof q);
    FUZZ_CHECK(initTAVOQueue(&q, -1, inc, idxCap, idxInc, entrySize) == -1);
    FUZZ_CHECK(initTAVOQueue(&q, ic, inc, idxCap, idxInc, entrySize) == 0);
    FUZZ_CHECK(q.indexEntrySize == (entrySize < 4 ? 4 : entrySize));
    QueueModel m;
    m.init(ic, inc, idxCap, idxInc);
    for (int n = 0; n < kMaxOps && !r.empty(); ++n) {
        switch (r.u8() % 6) {
        case 0:
        case 1: {
            int len = r.range(-1, 30);
            Bytes b = take(r, len > 0 ? len : 0);
            bool given = r.u8() % 16 != 0;
            FUZZ_CHECK(q.enque(&q, given ? b.data() : NULL, len) == m.enque(given ? &b : NULL, len));
            break;
        }
        case 2:
        case 3: {
            int room = r.range(0, 32);
            // One byte more than the room offered. The check on that last byte shows whether the
            // queue wrote past the room.
            Bytes buf((size_t)room + 1, 0xEE);
            int len = room;
            Bytes want;
            int expect = m.deque(room, &want);
            FUZZ_CHECK(q.deque(&q, buf.data(), &len) == expect);
            if (expect == 0)
                FUZZ_CHECK(len == (int)want.size() && memcmp(buf.data(), want.data(), want.size()) == 0);
            else
                FUZZ_CHECK(len == room);
            FUZZ_CHECK(buf[(size_t)room] == 0xEE);
            break;
        }
        case 4: {
            // Reset fails when there is no data area. Otherwise it drops the messages and keeps
            // the capacity.
            int expect = m.capacity > 0 ? 0 : -1;
            if (expect == 0) {
                m.messages.clear();
                m.total = 0;
            }
            FUZZ_CHECK(q.reset(&q) == expect);
            break;
        }
        default:
            if (r.u8() % 8 == 0) {
                FUZZ_CHECK(q.destroy(&q) == 0);
                m.destroy();
            }
            break;
        }
        compareQueue(&q, m);
    }
    FUZZ_CHECK(deleteTAVOQueue(&q) == 0);
}

/* ------------------------------------------------------------------ */
/* List                                                               */
/* ------------------------------------------------------------------ */

void compareList(list* l, const std::vector<Bytes>& m)
{
    FUZZ_CHECK(getVListSize(l) == (int)m.size());
    for (int i = 0; i < (int)m.size(); ++i) {
        int size = -3;
        void* p = getFromVList(l, i, &size);
        FUZZ_CHECK(size == (int)m[(size_t)i].size());
        // A node of size 0 has no buffer, so NULL comes back for it as well. The size tells it
        // from a missing node: 0 here, untouched at -3 for a bad index.
        FUZZ_CHECK((p != NULL) == !m[(size_t)i].empty());
        FUZZ_CHECK(same(p, m[(size_t)i], m[(size_t)i].size()));
    }
    int size = -3;
    FUZZ_CHECK(getFromVList(l, -2, &size) == NULL && size == -3);
    FUZZ_CHECK(getFromVList(l, (int)m.size(), &size) == NULL && size == -3);
}

/* Fills a fresh buffer from the input, as a caller would. */
void fillNode(Reader& r, void* p, std::vector<Bytes>& m, int size)
{
    Bytes b = take(r, size);
    if (p != NULL)
        memcpy(p, b.data(), (size_t)size);
    // The new node goes to the end whatever index the caller named, so the list is expected to
    // append in every case.
    m.push_back(b);
}

void fuzzList(Reader& r)
{
    list l;
    memset(&l, 0, sizeof l);
    // Either initialiser must give a list that behaves the same from here on.
    FUZZ_CHECK((r.flag() ? initVList(&l) : initTAVOList(&l)) == 0);
    std::vector<Bytes> m;
    for (int n = 0; n < kMaxOps && !r.empty(); ++n) {
        switch (r.u8() % 6) {
        case 0: {
            int count = r.range(-1, 6);
            // Populating needs a positive count and an empty list, and creates nodes of size 0.
            int expect = count <= 0 || !m.empty() ? -1 : 0;
            FUZZ_CHECK(l.populate(&l, count) == expect);
            if (expect == 0)
                m.assign((size_t)count, Bytes());
            break;
        }
        case 1:
        case 2: {
            int index = r.range(-3, (int)m.size() + 1);
            int size = r.range(-1, 24);
            void* p = l.add(&l, index, size);
            // Negative indexes are accepted, even -3, and only one above the size is refused. A
            // node of size 0 is added although NULL is returned, so added and the pointer are
            // judged separately.
            bool added = size >= 0 && index <= (int)m.size();
            FUZZ_CHECK((p != NULL) == (added && size > 0));
            if (added) {
                Bytes zero((size_t)size, 0);
                // A fresh buffer must be all zeros, which can only be checked before fillNode()
                // writes to it.
                FUZZ_CHECK(same(p, zero, (size_t)size));
                fillNode(r, p, m, size);
            }
            break;
        }
        case 3: {
            int index = r.range(-3, (int)m.size() + 1);
            int size = r.range(-1, 24);
            int at = index == -1 ? (int)m.size() - 1 : index;
            bool removed = at >= 0 && at < (int)m.size();
            // Setting means removing the old node and appending a new one, so the order changes:
            // setting index 0 of A, B gives B and then the new node. With size -1 the old node is
            // gone and nothing replaces it.
            if (removed)
                m.erase(m.begin() + at);
            void* p = l.set(&l, index, size);
            bool added = removed && size >= 0 && index <= (int)m.size();
            FUZZ_CHECK((p != NULL) == (added && size > 0));
            if (added)
                fillNode(r, p, m, size);
            break;
        }
        case 4: {
            int index = r.range(-3, (int)m.size() + 1);
            int at = index == -1 ? (int)m.size() - 1 : index;
            bool removed = at >= 0 && at < (int)m.size();
            if (removed)
                m.erase(m.begin() + at);
            FUZZ_CHECK(removeFromVList(&l, index) == (removed ? 0 : -1));
            break;
        }
        default:
            if (r.u8() % 4 == 0) {
                // The list is used on without a new initialisation, so destroy() has to leave it
                // empty and working.
                FUZZ_CHECK(l.destroy(&l) == 0);
                m.clear();
            }
            break;
        }
        compareList(&l, m);
    }
    FUZZ_CHECK(deleteTAVOList(&l) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r(data, size);
    // The low three bits choose the container and the top bit the trace: 0x82 runs the vector with
    // tracing on. An empty input reads as 0 and only creates and deletes an array.
    uint8_t pick = r.u8();
    /* The top bit switches the argument-check trace on. */
    com_vyx::CSLog::setTraceFilter(pick & 0x80 ? TAVO_TRACE_GENERAL : 0);
    switch (pick % 8) {
    case 0:
        fuzzArray(r);
        break;
    case 1:
        fuzzSortedArray(r);
        break;
    case 2:
        fuzzVector(r);
        break;
    case 3:
        fuzzSortedVector(r);
        break;
    case 4:
        fuzzUniqueIds(r);
        break;
    case 5:
        fuzzResources(r);
        break;
    case 6:
        fuzzQueue(r);
        break;
    default:
        fuzzList(r);
        break;
    }
    return 0;
}
