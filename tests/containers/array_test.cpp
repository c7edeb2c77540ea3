/*
 * Tests varray, a growable array record whose operations are function pointers that initTAVOArray
 * fills in, so nothing can be called through a record before it has been initialised. Tables of
 * cases and single-purpose tests check return codes, contents, capacity and the exact log lines,
 * with captureLog supplying the lines as whole strings. Lock tests attach a mutex and probe it
 * from a second thread. The last test drives a varray and a plain std::vector model with the same
 * random operations and compares the entire storage after each step.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/containers/TAVOMisc.h"

using namespace containers_test;

namespace {

// Eight bytes, with b the negative of a. contents() looks at a alone, while the differential test
// compares both halves byte for byte.
struct Elem {
    int32_t a;
    int32_t b;
};

Elem E(int v) { return Elem{v, -v}; }

// Reads through get, so it sees the elements below the size and not the stale slots after them;
// tests that care about those read getAll instead.
std::vector<int> contents(varray& arr)
{
    std::vector<int> out;
    for (int i = 0; i < arr.getSize(&arr); i++) out.push_back(static_cast<Elem*>(arr.get(&arr, i))->a);
    return out;
}

// TearDown also runs after tests that have already deleted arr at the end of a table row, so these
// tests depend on a repeated deleteTAVOArray being harmless. The zeroed initialiser gives it a
// defined record even if a test stops before init.
struct ArrayFixture : testing::Test {
    varray arr{};
    void TearDown() override { deleteTAVOArray(&arr); }
    // Appends the values in order. A failed ASSERT in here returns from fill only; the calling
    // test carries on, and its later comparisons then run on a shorter array.
    void fill(std::initializer_list<int> values)
    {
        for (int v : values) {
            Elem e = E(v);
            ASSERT_EQ(0, arr.add(&arr, -1, &e));
        }
    }
};

// One call of initTAVOArray and its outcome. The expected numbers are compared when result is 0;
// of the failing rows, only the allocation failure has its expectCapacity checked, so the zeros in
// the refused rows assert nothing.
struct InitCase {
    const char* name;
    int capacity;
    int increment;
    unsigned elementSize;
    int result;
    int initialCapacity, expectIncrement, expectCapacity;
    bool hasStorage;
    std::vector<std::string> errors;
};

// Capacity and increment decide the growth rule together: 0 and 0 turns into an increment of 1,
// whereas 3 and 0 keeps increment 0 and so a fixed size. Storage is allocated at once only when
// the capacity is above 0.
TEST(ArrayInit, TableOfCases)
{
    const std::vector<InitCase> cases = {
        {"no sizes grows one at a time", 0, 0, 8, 0, 0, 1, 0, false, {}},
        {"fixed size", 3, 0, 8, 0, 3, 0, 3, true, {}},
        {"capacity and increment", 4, 2, 8, 0, 4, 2, 4, true, {}},
        {"capacity 0 with increment", 0, 5, 8, 0, 0, 5, 0, false, {}},
        {"negative capacity", -1, 0, 8, -1, 0, 0, 0, false, {errorLine("Invalid or null argument/variable")}},
        {"negative increment", 0, -1, 8, -1, 0, 0, 0, false, {errorLine("Invalid or null argument/variable")}},
        {"element size beyond int", 1, 0, 0x80000000u, -1, 0, 0, 0, false,
         {errorLine("Invalid or null argument/variable")}},
        /* 65536 x 65536 bytes is 2^32: on a 32-bit size_t it wraps to 0. */
        {"byte size overflows 32 bits", 65536, 0, 65536, -1, 65536, 0, 65536, false,
         {errorLine("Unable to allocate array memory")}},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        varray arr;
        // Non-zero filler makes every later check for null or 0 meaningful: a field that init
        // forgot to write would still hold 0xA5 bytes.
        memset(&arr, 0xA5, sizeof arr);
        int result = 0;
        // Filter 0 turns trace records off but leaves error records, which are the ones compared
        // below.
        CapturedLog log = captureLog([&] { result = initTAVOArray(&arr, c.capacity, c.increment, c.elementSize); }, 0);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.errors, log.err);
        if (c.result == 0) {
            EXPECT_EQ(c.initialCapacity, arr.initialCapacity);
            EXPECT_EQ(c.expectIncrement, arr.increment);
            EXPECT_EQ(c.expectCapacity, arr.capacity);
            EXPECT_EQ(0, arr.size);
            EXPECT_EQ(c.hasStorage, arr.data != nullptr);
            EXPECT_EQ(nullptr, arr.mutex);
            EXPECT_NE(nullptr, arr.add);
            EXPECT_NE(nullptr, arr.unlock);
            // The 8 is the element size of all the successful rows, so a capacity of 3 checks 24
            // bytes. New storage must be zero because an add without an element exposes whatever
            // the slot holds.
            for (int i = 0; c.hasStorage && i < c.expectCapacity * 8; i++) {
                ASSERT_EQ(0, static_cast<unsigned char*>(arr.data)[i]);
            }
            deleteTAVOArray(&arr);
        } else if (!c.errors.empty() && c.errors[0] == errorLine("Unable to allocate array memory")) {
            /* A failed allocation leaves the numbers but fills no slot. */
            EXPECT_EQ(c.expectCapacity, arr.capacity);
            // The record started as 0xA5 bytes, so null here means that init cleared these fields
            // before it failed.
            EXPECT_EQ(nullptr, arr.data);
            EXPECT_EQ(nullptr, arr.add);
        }
    }
    EXPECT_EQ(-1, initTAVOArray(nullptr, 0, 0, 4));
}

TEST_F(ArrayFixture, NoSizesGrowsByOneElementPerAdd)
{
    ASSERT_EQ(0, initTAVOArray(&arr, 0, 0, sizeof(Elem)));
    for (int i = 1; i <= 3; i++) {
        Elem e = E(i);
        ASSERT_EQ(0, arr.add(&arr, -1, &e));
        EXPECT_EQ(i, arr.getCapacity(&arr));
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), contents(arr));
}

// With increment 0 the array cannot grow, so the add at size 3 of capacity 3 fails. The refusal is
// a trace record on standard output, not an error, and leaves contents and capacity alone.
TEST_F(ArrayFixture, FixedSizeRefusesFourthAddWithTrace)
{
    ASSERT_EQ(0, initTAVOArray(&arr, 3, 0, sizeof(Elem)));
    fill({1, 2, 3});
    Elem e = E(4);
    int result = 0;
    CapturedLog log = captureLog([&] { result = arr.add(&arr, -1, &e); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), contents(arr));
    EXPECT_EQ(3, arr.getCapacity(&arr));
}

// The same refused call is made under three filters: none, a different bit, and the general bit.
// Only the last may print, while the return value is -1 each time.
TEST_F(ArrayFixture, TraceNeedsFilterBit)
{
    ASSERT_EQ(0, initTAVOArray(&arr, 1, 0, sizeof(Elem)));
    CapturedLog quiet = captureLog([&] { EXPECT_EQ(-1, arr.add(&arr, -2, nullptr)); }, 0);
    EXPECT_TRUE(quiet.out.empty());
    CapturedLog other = captureLog([&] { EXPECT_EQ(-1, arr.add(&arr, -2, nullptr)); }, TAVO_TRACE_DATALOCK);
    EXPECT_TRUE(other.out.empty());
    CapturedLog traced = captureLog([&] { EXPECT_EQ(-1, arr.add(&arr, -2, nullptr)); });
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, traced.out);
}

// Does not use captureLog, because that switches off the very prefix being checked. The time stamp
// and additional information settings are taken as they stand, so a test that changes them must
// restore them. Resetting an array without storage is the trigger for the record.
TEST(ArrayTrace, RecordNamesSourceAndBit)
{
    using com_vyx::CSLog;
    varray arr;
    ASSERT_EQ(0, initTAVOArray(&arr, 0, 0, 4));
    const unsigned long long oldFilter = CSLog::getTraceFilter();
    const bool oldColours = CSLog::sUseColours;
    CSLog::setTraceFilter(TAVO_TRACE_GENERAL);
    CSLog::useColours(false);
    testing::internal::CaptureStdout();
    arr.reset(&arr);
    std::string text = testing::internal::GetCapturedStdout();
    CSLog::setTraceFilter(oldFilter);
    CSLog::useColours(oldColours);
    /* time stamp | level | source file | line | thread | trace bit | message */
    const std::regex line(
        " *[0-9]+\\.[0-9]+ *\\| *TRACE *\\| *TAVOMiscArray\\.cpp *\\| *[0-9]+ *\\|[0-9]+\\|"
        "TRACE:0x0000000000000080\\|Invalid or null argument/variable\n");
    // regex_match has to consume the whole text, so a second record or any stray output fails as
    // well.
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    deleteTAVOArray(&arr);
}

struct AddCase {
    const char* name;
    int index;
    bool withElement;
    int result;
    std::vector<int> after;
    bool traced;
};

// Without an element, an insert still shifts: {1, 2} at index 0 becomes {1, 1, 2}, since slot 0
// keeps its old value after being copied up.
TEST_F(ArrayFixture, AddIntoTwoElementsTable)
{
    const std::vector<AddCase> cases = {
        {"insert at 0", 0, true, 0, {9, 1, 2}, false},
        {"insert at 0 without element keeps shifted copy", 0, false, 0, {1, 1, 2}, false},
        {"insert in the middle", 1, true, 0, {1, 9, 2}, false},
        {"index size appends", 2, true, 0, {1, 2, 9}, false},
        {"index -1 appends", -1, true, 0, {1, 2, 9}, false},
        {"index beyond size", 3, true, -1, {1, 2}, true},
        {"index below -1", -2, true, -1, {1, 2}, true},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Capacity 2 is already full after the fill, so each accepted add has to grow the storage
        // as well as place the element.
        ASSERT_EQ(0, initTAVOArray(&arr, 2, 2, sizeof(Elem)));
        fill({1, 2});
        Elem e = E(9);
        int result = 0;
        CapturedLog log = captureLog([&] { result = arr.add(&arr, c.index, c.withElement ? &e : nullptr); });
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.after, contents(arr));
        EXPECT_EQ(c.traced, !log.out.empty());
        deleteTAVOArray(&arr);
    }
}

// Removing the last element only lowers the size, so slot 2 still holds 3 and an append without an
// element brings it back. The next such append reaches slot 3, which was never written and is
// still zero from init.
TEST_F(ArrayFixture, AppendWithoutElementKeepsStaleBytes)
{
    ASSERT_EQ(0, initTAVOArray(&arr, 4, 0, sizeof(Elem)));
    fill({1, 2, 3});
    ASSERT_EQ(0, arr.remove(&arr, -1));
    ASSERT_EQ(0, arr.add(&arr, -1, nullptr));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), contents(arr));
    ASSERT_EQ(0, arr.add(&arr, -1, nullptr));
    EXPECT_EQ(0, static_cast<Elem*>(arr.get(&arr, -1))->a); /* never used: zero */
    ASSERT_EQ(0, arr.reset(&arr));
    EXPECT_EQ(0, arr.getSize(&arr));
    EXPECT_EQ(4, arr.getCapacity(&arr));
    // The size is 0 after reset, so getAll is used to show that the storage and its old bytes are
    // still there.
    EXPECT_EQ(1, static_cast<Elem*>(arr.getAll(&arr))->a);
}

// op is a plain function pointer, so the lambdas in the table may not capture anything.
struct OpCase {
    const char* name;
    int (*op)(varray*);
    int result;
    std::vector<int> after;
    bool traced;
};

// Refusals come in two kinds. A negative index that the operation does not accept, or a missing
// element, leaves a trace; an index at or past the size returns -1 silently. Index -1 means the
// last element for remove but is refused by set.
TEST_F(ArrayFixture, IndexOperationsTable)
{
    // Static, so that the lambdas can name it without a capture.
    static Elem seven = E(7);
    const std::vector<OpCase> cases = {
        {"remove first", [](varray* a) { return a->remove(a, 0); }, 0, {2, 3}, false},
        {"remove middle", [](varray* a) { return a->remove(a, 1); }, 0, {1, 3}, false},
        {"remove -1 removes last", [](varray* a) { return a->remove(a, -1); }, 0, {1, 2}, false},
        {"remove at size", [](varray* a) { return a->remove(a, 3); }, -1, {1, 2, 3}, false},
        {"remove below -1", [](varray* a) { return a->remove(a, -2); }, -1, {1, 2, 3}, true},
        {"set 0", [](varray* a) { return a->set(a, 0, &seven); }, 0, {7, 2, 3}, false},
        {"set last", [](varray* a) { return a->set(a, 2, &seven); }, 0, {1, 2, 7}, false},
        {"set -1 refused", [](varray* a) { return a->set(a, -1, &seven); }, -1, {1, 2, 3}, true},
        {"set at size", [](varray* a) { return a->set(a, 3, &seven); }, -1, {1, 2, 3}, false},
        {"set without element", [](varray* a) { return a->set(a, 0, nullptr); }, -1, {1, 2, 3}, true},
        {"expand", [](varray* a) { return a->expand(a); }, 0, {1, 2, 3}, false},
    };
    for (const OpCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, initTAVOArray(&arr, 3, 2, sizeof(Elem)));
        fill({1, 2, 3});
        int result = 0;
        CapturedLog log = captureLog([&] { result = c.op(&arr); });
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.after, contents(arr));
        EXPECT_EQ(c.traced, !log.out.empty());
        deleteTAVOArray(&arr);
    }
}

// get returns addresses inside the storage, not copies: with three elements, -1 gives data plus 16
// bytes. On an empty array -1 has no last element to mean, so get gives null and remove gives -1
// without a trace.
TEST_F(ArrayFixture, GetHandsOutPointersIntoStorage)
{
    ASSERT_EQ(0, initTAVOArray(&arr, 3, 1, sizeof(Elem)));
    EXPECT_EQ(nullptr, arr.get(&arr, -1));
    EXPECT_EQ(nullptr, arr.get(&arr, 0));
    fill({1, 2, 3});
    EXPECT_EQ(static_cast<char*>(arr.data) + 2 * sizeof(Elem), arr.get(&arr, -1));
    EXPECT_EQ(arr.data, arr.get(&arr, 0));
    EXPECT_EQ(nullptr, arr.get(&arr, 3));
    EXPECT_EQ(nullptr, arr.get(&arr, -2));
    EXPECT_EQ(-1, arr.remove(&arr, 5));
    ASSERT_EQ(0, arr.remove(&arr, 0));
    ASSERT_EQ(0, arr.remove(&arr, 0));
    ASSERT_EQ(0, arr.remove(&arr, 0));
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, arr.remove(&arr, -1)); });
    EXPECT_TRUE(log.out.empty());
}

// Capacity 0 allocates nothing, and reset needs storage even though the size is already 0.
// ArrayDifferential expects the same -1 while its model has no slots.
TEST_F(ArrayFixture, ResetWithoutStorageIsRefused)
{
    ASSERT_EQ(0, initTAVOArray(&arr, 0, 0, sizeof(Elem)));
    int result = 0;
    CapturedLog log = captureLog([&] { result = arr.reset(&arr); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
}

TEST_F(ArrayFixture, GrowthZeroFillsAddedElements)
{
    ASSERT_EQ(0, initTAVOArray(&arr, 4, 2, sizeof(Elem)));
    fill({1, 2, 3, 4});
    ASSERT_EQ(0, arr.expand(&arr));
    EXPECT_EQ(6, arr.getCapacity(&arr));
    const unsigned char* bytes = static_cast<unsigned char*>(arr.getAll(&arr));
    // Bytes 32 to 47, the two elements gained when expand takes the capacity from 4 to 6.
    for (size_t i = 4 * sizeof(Elem); i < 6 * sizeof(Elem); i++) {
        ASSERT_EQ(0, bytes[i]);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), contents(arr));
}

// destroy drops the storage and detaches the mutex but keeps the operations and the increment, so
// adding works again. It starts from capacity 0 and grows by the increment to 3, not back to the
// initial capacity of 4.
TEST_F(ArrayFixture, DestroyLeavesAUsableEmptyArray)
{
    pthread_mutex_t mutex;
    ASSERT_EQ(0, initTAVORecursiveMutex(&mutex));
    ASSERT_EQ(0, initTAVOArray(&arr, 4, 3, sizeof(Elem)));
    ASSERT_EQ(0, arr.setLock(&arr, &mutex));
    fill({1, 2});
    ASSERT_EQ(0, arr.destroy(&arr));
    EXPECT_EQ(0, arr.getSize(&arr));
    EXPECT_EQ(0, arr.getCapacity(&arr));
    EXPECT_EQ(nullptr, arr.getAll(&arr));
    EXPECT_EQ(nullptr, arr.mutex);
    EXPECT_EQ(4, arr.initialCapacity);
    fill({5});
    EXPECT_EQ(3, arr.getCapacity(&arr));
    EXPECT_EQ(std::vector<int>{5}, contents(arr));
    destroyTAVOMutex(&mutex);
}

TEST_F(ArrayFixture, GrowthBeyond32BitsIsRefused)
{
    /* The first add would need 65536 elements of 64 KiB: 4 GiB, beyond a signed 32-bit size. */
    ASSERT_EQ(0, initTAVOArray(&arr, 0, 65536, 65536));
    int result = 0;
    CapturedLog log = captureLog([&] { result = arr.add(&arr, -1, nullptr); }, 0);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(std::vector<std::string>{errorLine("Error while realloc on the array")}, log.err);
    // A refused growth must leave the record as it was before the add: no capacity, no elements
    // and no storage.
    EXPECT_EQ(0, arr.getCapacity(&arr));
    EXPECT_EQ(0, arr.getSize(&arr));
    EXPECT_EQ(nullptr, arr.getAll(&arr));
}

// arr only lends its function pointers here; the record passed in is null. Even the size and
// capacity getters answer -1, so a caller must not take their result as a count unchecked.
TEST(ArrayNullRecord, EveryOperationRefusesIt)
{
    varray arr;
    ASSERT_EQ(0, initTAVOArray(&arr, 1, 1, 4));
    int value = 1;
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, arr.add(nullptr, -1, &value));
        EXPECT_EQ(-1, arr.set(nullptr, 0, &value));
        EXPECT_EQ(-1, arr.remove(nullptr, 0));
        EXPECT_EQ(-1, arr.reset(nullptr));
        EXPECT_EQ(-1, arr.expand(nullptr));
        EXPECT_EQ(-1, arr.destroy(nullptr));
        EXPECT_EQ(-1, arr.getSize(nullptr));
        EXPECT_EQ(-1, arr.getElementSize(nullptr));
        EXPECT_EQ(-1, arr.getCapacity(nullptr));
        EXPECT_EQ(-1, arr.setLock(nullptr, nullptr));
        EXPECT_EQ(-1, arr.lock(nullptr));
        EXPECT_EQ(-1, arr.unlock(nullptr));
    });
    // One identical line for each of the twelve calls above. get and getAll refuse with null and
    // are silent, so they are captured separately.
    EXPECT_EQ(std::vector<std::string>(12, kInvalidArgTrace), log.out);
    CapturedLog silent = captureLog([&] {
        EXPECT_EQ(nullptr, arr.get(nullptr, 0));
        EXPECT_EQ(nullptr, arr.getAll(nullptr));
    });
    EXPECT_TRUE(silent.out.empty());
    deleteTAVOArray(&arr);
}

/* After every operation, successful or not, another thread must be able to take the lock. */
bool lockIsFree(pthread_mutex_t* mutex)
{
    // Carries the mutex into the thread and the trylock result back. Starting at -1 means that a
    // result that was never written counts as not free.
    struct Probe {
        pthread_mutex_t* mutex;
        int result;
    } probe{mutex, -1};
    pthread_t thread;
    // The probe has to run on another thread: the mutex is recursive, so a trylock by the thread
    // that holds it would succeed and hide a lock left behind.
    pthread_create(
        &thread, nullptr,
        [](void* arg) -> void* {
            Probe* p = static_cast<Probe*>(arg);
            p->result = pthread_mutex_trylock(p->mutex);
            if (p->result == 0) pthread_mutex_unlock(p->mutex);
            return nullptr;
        },
        &probe);
    // The probe lives on this stack frame, so the thread must have ended before result is read and
    // the function returns.
    pthread_join(thread, nullptr);
    return probe.result == 0;
}

// Checks the mutex after successful adds and after each refused add, set and remove, since an
// early return that skips the unlock would block other threads.
TEST_F(ArrayFixture, LockIsRecursiveAndReleasedOnEveryPath)
{
    pthread_mutex_t mutex;
    ASSERT_EQ(0, initTAVORecursiveMutex(&mutex));
    ASSERT_EQ(0, initTAVOArray(&arr, 1, 1, sizeof(Elem)));
    ASSERT_EQ(0, arr.setLock(&arr, &mutex));
    Elem e = E(1);
    /* The second add grows while holding the lock. */
    EXPECT_EQ(0, arr.add(&arr, -1, &e));
    EXPECT_EQ(0, arr.add(&arr, 0, &e));
    EXPECT_TRUE(lockIsFree(&mutex));
    // Used only to keep any records of the refused calls out of the test output; the captured
    // lines are ignored.
    captureLog([&] {
        EXPECT_EQ(-1, arr.add(&arr, 5, &e));
        EXPECT_TRUE(lockIsFree(&mutex));
        EXPECT_EQ(-1, arr.set(&arr, 5, &e));
        EXPECT_TRUE(lockIsFree(&mutex));
        EXPECT_EQ(-1, arr.remove(&arr, 5));
        EXPECT_TRUE(lockIsFree(&mutex));
    });
    EXPECT_EQ(0, arr.lock(&arr));
    EXPECT_FALSE(lockIsFree(&mutex));
    EXPECT_EQ(0, arr.remove(&arr, 0)); /* re-entered by the holder */
    EXPECT_EQ(0, arr.unlock(&arr));
    EXPECT_TRUE(lockIsFree(&mutex));
    // Detaches the mutex before it is destroyed, because TearDown deletes arr after this local has
    // gone. Without a mutex, lock and unlock still return 0.
    ASSERT_EQ(0, arr.setLock(&arr, nullptr));
    EXPECT_EQ(0, arr.lock(&arr));
    EXPECT_EQ(0, arr.unlock(&arr));
    destroyTAVOMutex(&mutex);
}

/*
 * Differential test. The model keeps the whole storage, capacity slots, as a
 * std::vector of elements, so stale and zero bytes past the size are
 * compared too.
 */
struct ArrayModel {
    // Copied from the initialised array rather than from the requested value, because init turns 0
    // and 0 into an increment of 1.
    int increment = 0;
    int size = 0;
    std::vector<Elem> slots;

    // Increment 0 means a fixed size. New slots are zeroed, as GrowthZeroFillsAddedElements
    // requires of the real array.
    bool grow()
    {
        if (increment == 0) return false;
        slots.resize(slots.size() + increment, Elem{0, 0});
        return true;
    }
    // The index is checked before growing, so a refused index never changes the capacity. A null
    // element leaves the slot's present bytes in place.
    int add(int index, const Elem* e)
    {
        if (index < -1 || index > size) return -1;
        if (size == static_cast<int>(slots.size()) && !grow()) return -1;
        if (index == -1 || index == size) {
            if (e) slots[size] = *e;
        } else {
            // Shifts by duplicating slot index and then dropping the slot that was the first free
            // one. For slots {1, 2, 9, 8} with size 2 and index 0, the insert gives {1, 1, 2, 9,
            // 8} and erasing position 3 gives {1, 1, 2, 8}: the stale 9 is overwritten and the 8
            // stays where it was.
            slots.insert(slots.begin() + index, slots[index]);
            slots.erase(slots.begin() + size + 1);
            if (e) slots[index] = *e;
        }
        size++;
        return 0;
    }
    // The vacated slot keeps a copy of the old last element, as a move down by one leaves it. For
    // {1, 2, 3, 9} with size 3, removing index 0 gives {2, 3, 3, 9} and size 2.
    int remove(int index)
    {
        // The test for size 0 also covers index -1, which would otherwise become slot -1 on the
        // next line.
        if (index < -1 || size == 0 || index >= size) return -1;
        if (index == -1) index = size - 1;
        Elem last = slots[size - 1];
        slots.erase(slots.begin() + index);
        slots.insert(slots.begin() + size - 1, last);
        size--;
        return 0;
    }
    int set(int index, const Elem& e)
    {
        if (index < 0 || index >= size || slots.empty()) return -1;
        slots[index] = e;
        return 0;
    }
};

// Each seed runs 4000 steps on one array, whose capacity and increment are drawn from 0 to 3, so
// fixed-size and initially unallocated arrays can both come up.
TEST(ArrayDifferential, RandomOperationsMatchModel)
{
    for (unsigned seed : kSeeds) {
        std::mt19937 rng(seed);
        const int capacity = static_cast<int>(rng() % 4);
        const int increment = static_cast<int>(rng() % 4);
        varray arr;
        ASSERT_EQ(0, initTAVOArray(&arr, capacity, increment, sizeof(Elem)));
        ArrayModel model;
        model.increment = arr.increment;
        model.slots.assign(capacity, Elem{0, 0});
        for (int step = 0; step < 4000; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            // Gives -2 up to and including the size; with 5 elements, -2 to 5. Both ends matter:
            // -2 is always refused, and the size itself is an append for add but out of range for
            // the others.
            const int index = static_cast<int>(rng() % (model.size + 3)) - 2;
            Elem e = E(static_cast<int>(rng() % 1000));
            const unsigned op = rng() % 100;
            int got = 0, want = 0;
            // Adds outnumber removes 40 to 30, so an array that can grow tends to get longer.
            // Reset and expand are rare, at 2 and 3 in 100, as they disturb size or capacity at
            // once.
            if (op < 40) {
                const bool withElement = rng() % 4 != 0;
                want = model.add(index, withElement ? &e : nullptr);
                got = arr.add(&arr, index, withElement ? &e : nullptr);
            } else if (op < 70) {
                want = model.remove(index);
                got = arr.remove(&arr, index);
            } else if (op < 85) {
                want = model.set(index, e);
                got = arr.set(&arr, index, &e);
            } else if (op < 95) {
                Elem* p = static_cast<Elem*>(arr.get(&arr, index));
                const bool inRange = index >= -1 && index < model.size && model.size > 0;
                ASSERT_EQ(inRange, p != nullptr);
                if (p) {
                    const Elem& m = model.slots[index == -1 ? model.size - 1 : index];
                    ASSERT_EQ(0, memcmp(&m, p, sizeof m));
                }
            } else if (op < 97) {
                // Only the size goes back to 0; the model's slots stay, so the comparison below
                // also proves that reset leaves the bytes alone.
                want = model.slots.empty() ? -1 : 0;
                if (want == 0) model.size = 0;
                got = arr.reset(&arr);
            } else {
                want = model.grow() ? 0 : -1;
                got = arr.expand(&arr);
            }
            ASSERT_EQ(want, got) << "op " << op << " index " << index;
            ASSERT_EQ(model.size, arr.getSize(&arr));
            ASSERT_EQ(static_cast<int>(model.slots.size()), arr.getCapacity(&arr));
            if (!model.slots.empty()) {
                // Compares the full capacity, not just the live elements. With no slots there is
                // no storage to compare, so the check is skipped.
                ASSERT_EQ(0, memcmp(model.slots.data(), arr.getAll(&arr), model.slots.size() * sizeof(Elem)));
            }
        }
        deleteTAVOArray(&arr);
    }
}

}  // namespace
