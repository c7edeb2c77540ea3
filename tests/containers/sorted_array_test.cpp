/*
 * Checks an array that keeps fixed-size elements in comparator order without duplicates, together
 * with the binary search helpers that go with it. Add, get, set and remove find their place by
 * key, while getAtIndex and removeAtIndex take a position. Locate returns an element's index, or
 * -1 along with the position where it would be inserted. Two random tests compare the array with a
 * sorted vector searched by std::lower_bound, and the helpers with std::upper_bound on runs with
 * repeated keys.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/containers/TAVOMisc.h"

using namespace containers_test;

namespace {

/* Elements order by key only; the payload tells a replacement from the original. */
struct Item {
    int key;
    int payload;
};

// Yields 1, 0 or -1 from two comparisons; a plain a - b could overflow for keys far apart.
int compareItems(const void* key, const void* element)
{
    const int a = static_cast<const Item*>(key)->key;
    const int b = static_cast<const Item*>(element)->key;
    return (a > b) - (a < b);
}

// The same ordering on bare ints, for the helper tests that search plain runs without an array
// record.
int compareInts(const void* key, const void* element)
{
    const int a = *static_cast<const int*>(key);
    const int b = *static_cast<const int*>(element);
    return (a > b) - (a < b);
}

// Returns the keys in stored order, so comparing the result checks both content and sorting.
std::vector<int> keys(vsarray& s)
{
    std::vector<int> out;
    for (int i = 0; i < s.getSize(&s); i++) out.push_back(static_cast<Item*>(s.getAtIndex(&s, i))->key);
    return out;
}

// The array starts with room for 2 elements and grows by 2, so a test that adds a third also
// passes through growth.
struct SortedArrayFixture : testing::Test {
    vsarray s{};
    void SetUp() override { ASSERT_EQ(0, initTAVOSortedArray(&s, 2, 2, sizeof(Item), compareItems)); }
    void TearDown() override { deleteTAVOSortedArray(&s); }
    // The payload is ten times the key, so an untouched element can be told from a replacement:
    // key 30 carries 300.
    void fill(std::initializer_list<int> values)
    {
        for (int v : values) {
            Item item{v, v * 10};
            ASSERT_EQ(0, s.add(&s, &item));
        }
    }
};

TEST_F(SortedArrayFixture, AddKeepsOrderAndRefusesDuplicates)
{
    Item first{20, 0};
    ASSERT_EQ(0, s.add(&s, &first));
    EXPECT_EQ(std::vector<int>{20}, keys(s));
    // Around the 20 already stored, these land at the end, at the front and in the middle.
    fill({40, 10, 30});
    EXPECT_EQ((std::vector<int>{10, 20, 30, 40}), keys(s));
    Item duplicate{30, 99};
    int result = 0;
    // A duplicate is an ordinary refusal without a trace, and the stored element keeps its payload
    // of 300, not 99.
    CapturedLog log = captureLog([&] { result = s.add(&s, &duplicate); });
    EXPECT_EQ(-1, result);
    EXPECT_TRUE(log.out.empty());
    EXPECT_EQ(300, static_cast<Item*>(s.get(&s, &duplicate))->payload);
    EXPECT_EQ(4, s.getSize(&s));
}

// A position of -7 stands for a variable that was not passed and so keeps its start value.
struct LocateCase {
    int key;
    bool withPosition;
    int result;
    int position;
};

TEST_F(SortedArrayFixture, LocateTable)
{
    fill({10, 20, 30});
    // On a miss the position is where the key would be inserted: 25 goes to index 2, before 30,
    // and 35 to index 3, the element count.
    const std::vector<LocateCase> cases = {
        {20, true, 1, 1}, {20, false, 1, -7}, {10, true, 0, 0}, {30, true, 2, 2},
        {25, true, -1, 2}, {5, true, -1, 0}, {35, true, -1, 3}, {25, false, -1, -7},
    };
    for (const LocateCase& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key));
        Item probe{c.key, 0};
        int position = -7;
        EXPECT_EQ(c.result, s.locate(&s, &probe, c.withPosition ? &position : nullptr));
        EXPECT_EQ(c.position, position);
    }
}

TEST_F(SortedArrayFixture, LocateOnEmptySetsZero)
{
    Item probe{5, 0};
    int position = -7;
    // The position must be written even though there is nothing to search; 0 is where the first
    // element goes.
    EXPECT_EQ(-1, s.locate(&s, &probe, &position));
    EXPECT_EQ(0, position);
}

// Holds the results of the same search by bsearchfind, bsearchonly and blocate. A position of -100
// accepts any index that holds an equal key.
struct HelperCase {
    const char* name;
    std::vector<int> run;
    int key;
    int findResult, findPosition;
    int onlyResult, onlyPosition;
    int locate;
};

TEST(BinarySearchHelpers, Table)
{
    // On a miss bsearchfind stores the insertion position, while bsearchonly leaves the variable
    // alone, except for an empty run, where it stores -1. Blocate returns the index after the last
    // equal element: 20 in 10, 20, 20, 30 gives 3.
    const std::vector<HelperCase> cases = {
        {"empty run", {}, 5, -1, 0, -1, -1, 0},
        {"found", {10, 20, 30}, 20, 0, 1, 0, 1, 2},
        {"between", {10, 20, 30}, 25, -1, 2, -1, -7, 2},
        {"before all", {10, 20, 30}, 5, -1, 0, -1, -7, 0},
        {"after all", {10, 20, 30}, 35, -1, 3, -1, -7, 3},
        {"after equal ones", {10, 20, 20, 30}, 20, 0, -100, 0, -100, 3},
        {"single below", {10}, 5, -1, 0, -1, -7, 0},
        {"single above", {10}, 15, -1, 1, -1, -7, 1},
    };
    for (const HelperCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> run = c.run;
        // Gives even an empty vector storage, so that the empty run is passed with a real address
        // and not as a null run.
        run.reserve(1);
        const int n = static_cast<int>(run.size());
        int position = -7;
        EXPECT_EQ(c.findResult, bsearchfind(&c.key, run.data(), n, sizeof(int), &position, compareInts));
        /* -100: which of several equal elements is found is bsearch's choice */
        if (c.findPosition == -100) {
            EXPECT_EQ(c.key, run[position]);
        } else {
            EXPECT_EQ(c.findPosition, position);
        }
        // Resets the variable, so that a position left by bsearchfind is not taken for one stored
        // by bsearchonly.
        position = -7;
        EXPECT_EQ(c.onlyResult, bsearchonly(&c.key, run.data(), n, sizeof(int), &position, compareInts));
        if (c.onlyPosition == -100) {
            EXPECT_EQ(c.key, run[position]);
        } else {
            EXPECT_EQ(c.onlyPosition, position);
        }
        EXPECT_EQ(c.locate, blocate(&c.key, run.data(), n, sizeof(int), compareInts));
    }
}

TEST(BinarySearchHelpers, ArgumentFaultsAreTraced)
{
    int run[] = {1, 2, 3};
    int key = 2;
    int position = -7;
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, bsearchfind(nullptr, run, 3, sizeof(int), &position, compareInts));
        EXPECT_EQ(-1, bsearchfind(&key, nullptr, 3, sizeof(int), &position, compareInts));
        EXPECT_EQ(-1, bsearchonly(&key, nullptr, 3, sizeof(int), &position, compareInts));
        EXPECT_EQ(-1, blocate(&key, run, 3, sizeof(int), nullptr));
        int absent = 9;
        // The arguments are sound until the key is missed; then there is nowhere to store the
        // insertion position, and that is the fault.
        EXPECT_EQ(-1, bsearchfind(&absent, run, 3, sizeof(int), nullptr, compareInts));
        /* a missing comparator or a bad size would crash bsearch: refused instead */
        EXPECT_EQ(-1, bsearchfind(&key, run, 3, sizeof(int), &position, nullptr));
        EXPECT_EQ(-1, bsearchonly(&key, run, 3, sizeof(int), &position, nullptr));
        EXPECT_EQ(-1, bsearchfind(&key, run, -1, sizeof(int), &position, compareInts));
        EXPECT_EQ(-1, bsearchonly(&key, run, 3, 0, &position, compareInts));
        EXPECT_EQ(-1, blocate(&key, run, 3, -4, compareInts));
    });
    EXPECT_EQ(std::vector<std::string>(10, kInvalidArgTrace), log.out);
    // None of the refused calls may write a position.
    EXPECT_EQ(-7, position);
    // Blocate takes a negative count as an empty run and returns 0, whereas bsearchfind refuses a
    // count of -1.
    EXPECT_EQ(0, blocate(&key, run, -3, sizeof(int), compareInts));
}

TEST_F(SortedArrayFixture, IndexAccessAndRemoval)
{
    fill({30, 10, 20});
    // Index -1 names the last element, which is 30 once the three are sorted; removeAtIndex
    // follows the same rule.
    EXPECT_EQ(30, static_cast<Item*>(s.getAtIndex(&s, -1))->key);
    EXPECT_EQ(nullptr, s.getAtIndex(&s, 3));
    EXPECT_EQ(0, s.removeAtIndex(&s, -1));
    EXPECT_EQ((std::vector<int>{10, 20}), keys(s));
    Item absent{15, 0};
    Item present{10, 0};
    EXPECT_EQ(-1, s.remove(&s, &absent));
    EXPECT_EQ(nullptr, s.get(&s, &absent));
    EXPECT_EQ(0, s.remove(&s, &present));
    EXPECT_EQ(std::vector<int>{20}, keys(s));
}

TEST_F(SortedArrayFixture, SetReplacesOnlyAnEqualElement)
{
    fill({10, 20});
    Item replacement{20, 7};
    Item absent{15, 7};
    // Set finds the stored element by key and overwrites it as a whole, so payload 200 becomes 7.
    EXPECT_EQ(0, s.set(&s, &replacement));
    EXPECT_EQ(7, static_cast<Item*>(s.get(&s, &replacement))->payload);
    // Set does not insert: without an equal element it fails and the array stays as it was.
    EXPECT_EQ(-1, s.set(&s, &absent));
    EXPECT_EQ((std::vector<int>{10, 20}), keys(s));
}

TEST_F(SortedArrayFixture, SetLockRefusesNullAndKeepsInstalledLock)
{
    pthread_mutex_t mutex;
    // The mutex has to be recursive, since fill adds elements below while this thread already
    // holds the lock.
    ASSERT_EQ(0, initTAVORecursiveMutex(&mutex));
    ASSERT_EQ(0, s.setLock(&s, &mutex));
    int result = 0;
    // A null mutex is refused and the installed one stays; the resource pool, by contrast, accepts
    // null to detach its lock.
    CapturedLog log = captureLog([&] { result = s.setLock(&s, nullptr); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
    EXPECT_EQ(&mutex, s.array.mutex);
    EXPECT_EQ(0, s.lock(&s));
    fill({1, 2, 3}); /* add re-enters the held lock, and grows under it */
    EXPECT_EQ(0, s.unlock(&s));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), keys(s));
    // The array still points to the mutex, so it is deleted first. TearDown then deletes the
    // cleared record once more, which must do no harm.
    deleteTAVOSortedArray(&s);
    destroyTAVOMutex(&mutex);
}

TEST_F(SortedArrayFixture, DestroyZeroesWholeRecord)
{
    fill({1, 2});
    // Destroy clears the function slots too, so unlike the list and the queue this record needs a
    // new init before it is used again.
    EXPECT_EQ(0, s.destroy(&s));
    vsarray zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, memcmp(&zero, &s, sizeof s));
}

TEST_F(SortedArrayFixture, ResetNeedsStorage)
{
    vsarray empty;
    // Both sizes are 0, so no storage exists and reset has nothing to clear.
    ASSERT_EQ(0, initTAVOSortedArray(&empty, 0, 0, sizeof(Item), compareItems));
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, empty.reset(&empty)); });
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
    fill({1, 2});
    EXPECT_EQ(0, s.reset(&s));
    EXPECT_EQ(0, s.getSize(&s));
    // Reset drops the elements but keeps the storage at its capacity of 2 and the element size.
    EXPECT_EQ(2, s.getCapacity(&s));
    EXPECT_EQ(static_cast<int>(sizeof(Item)), s.getElementSize(&s));
    deleteTAVOSortedArray(&empty);
}

TEST(SortedArrayInit, ComparatorRules)
{
    vsarray s;
    CapturedLog log = captureLog([&] {
        // Without a comparator, init refuses an array with an initial size or with an increment.
        EXPECT_EQ(-1, initTAVOSortedArray(&s, 4, 0, sizeof(Item), nullptr));
        EXPECT_EQ(-1, initTAVOSortedArray(&s, 0, 1, sizeof(Item), nullptr));
        EXPECT_EQ(-1, initTAVOSortedArray(nullptr, 0, 0, sizeof(Item), compareItems));
    });
    EXPECT_EQ(std::vector<std::string>(3, kInvalidArgTrace), log.out);
    // A negative initial size is reported as an error line, not as an argument trace.
    CapturedLog errors = captureLog([&] { EXPECT_EQ(-1, initTAVOSortedArray(&s, -1, 0, 4, compareItems)); });
    EXPECT_EQ(std::vector<std::string>{errorLine("Invalid or null argument/variable")}, errors.err);
}

/* The placeholder form: no comparator, no sizes. Once it holds an element every search is refused. */
TEST(SortedArrayWithoutComparator, SearchIsRefused)
{
    vsarray s;
    ASSERT_EQ(0, initTAVOSortedArray(&s, 0, 0, sizeof(Item), nullptr));
    Item first{1, 0};
    Item second{2, 0};
    // The first element goes into an empty array, so no comparison is needed yet.
    ASSERT_EQ(0, s.add(&s, &first));
    int position = -7;
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, s.locate(&s, &second, &position));
        EXPECT_EQ(-1, s.locate(&s, &second, nullptr));
        EXPECT_EQ(-1, s.add(&s, &second));
        EXPECT_EQ(nullptr, s.get(&s, &first));
    });
    EXPECT_EQ(std::vector<std::string>(4, kInvalidArgTrace), log.out);
    // A refused search stores -1, which sets it apart from the 0 that a search of an empty array
    // gives.
    EXPECT_EQ(-1, position);
    EXPECT_EQ(1, s.getSize(&s));
    deleteTAVOSortedArray(&s);
}

TEST(SortedArrayNullRecord, OperationsRefuseIt)
{
    vsarray s;
    // A live array supplies the slots; the null goes in only as the record argument, so each
    // function's own check is reached.
    ASSERT_EQ(0, initTAVOSortedArray(&s, 1, 1, sizeof(Item), compareItems));
    Item item{1, 1};
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, s.add(nullptr, &item));
        EXPECT_EQ(-1, s.add(&s, nullptr));
        EXPECT_EQ(-1, s.set(nullptr, &item));
        EXPECT_EQ(-1, s.locate(&s, nullptr, nullptr));
        EXPECT_EQ(-1, s.remove(&s, nullptr));
        EXPECT_EQ(-1, s.removeAtIndex(nullptr, 0));
        EXPECT_EQ(-1, s.reset(nullptr));
        EXPECT_EQ(-1, s.destroy(nullptr));
        EXPECT_EQ(-1, s.getSize(nullptr));
        EXPECT_EQ(-1, s.getElementSize(nullptr));
        EXPECT_EQ(-1, s.getCapacity(nullptr));
        EXPECT_EQ(-1, s.lock(nullptr));
        EXPECT_EQ(-1, s.unlock(nullptr));
    });
    EXPECT_EQ(std::vector<std::string>(13, kInvalidArgTrace), log.out);
    // As with the list, the functions that return pointers answer a null record or key with null
    // and no trace.
    CapturedLog silent = captureLog([&] {
        EXPECT_EQ(nullptr, s.get(nullptr, &item));
        EXPECT_EQ(nullptr, s.get(&s, nullptr));
        EXPECT_EQ(nullptr, s.getAtIndex(nullptr, 0));
        EXPECT_EQ(nullptr, s.getAll(nullptr));
    });
    EXPECT_TRUE(silent.out.empty());
    deleteTAVOSortedArray(&s);
}

/* Differential: the sorted array against a sorted std::vector searched with std::lower_bound. */
TEST(SortedArrayDifferential, RandomOperationsMatchModel)
{
    for (unsigned seed : kSeeds) {
        std::mt19937 rng(seed);
        vsarray s;
        // Starts with room for 0 to 2 elements and an increment of 1 to 3, so the array has to
        // grow during the run.
        ASSERT_EQ(0, initTAVOSortedArray(&s, static_cast<int>(rng() % 3), 1 + static_cast<int>(rng() % 3),
                                         sizeof(Item), compareItems));
        std::vector<Item> model;
        // Finds the first element whose key is not below the given one: the element itself if
        // present, otherwise its insertion place.
        auto lower = [&](int key) {
            return std::lower_bound(model.begin(), model.end(), key,
                                    [](const Item& a, int k) { return a.key < k; });
        };
        for (int step = 0; step < 4000; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            // Draws from 200 keys, -100 to 99, so that adds meet duplicates and lookups meet both
            // hits and misses.
            Item item{static_cast<int>(rng() % 200) - 100, static_cast<int>(rng())};
            auto it = lower(item.key);
            const bool present = it != model.end() && it->key == item.key;
            const int at = static_cast<int>(it - model.begin());
            const int n = static_cast<int>(model.size());
            const unsigned op = rng() % 100;
            if (op < 35) {
                ASSERT_EQ(present ? -1 : 0, s.add(&s, &item));
                if (!present) model.insert(it, item);
            } else if (op < 50) {
                ASSERT_EQ(present ? 0 : -1, s.remove(&s, &item));
                if (present) model.erase(it);
            } else if (op < 60) {
                const int index = static_cast<int>(rng() % (n + 3)) - 2;
                // The test for n > 0 keeps index -1 from counting as valid on an empty array.
                const bool valid = index >= -1 && index < n && n > 0;
                ASSERT_EQ(valid ? 0 : -1, s.removeAtIndex(&s, index));
                if (valid) model.erase(model.begin() + (index == -1 ? n - 1 : index));
            } else if (op < 70) {
                ASSERT_EQ(present ? 0 : -1, s.set(&s, &item));
                if (present) *it = item;
            } else if (op < 85) {
                int position = -7;
                ASSERT_EQ(present ? at : -1, s.locate(&s, &item, &position));
                // Unlike the return value, the position is the same for a hit and a miss: the
                // lower bound.
                ASSERT_EQ(at, position);
                ASSERT_EQ(present ? at : -1, s.locate(&s, &item, nullptr));
            } else if (op < 95) {
                Item* got = static_cast<Item*>(s.get(&s, &item));
                ASSERT_EQ(present, got != nullptr);
                if (got) {
                    ASSERT_EQ(it->payload, got->payload);
                }
            } else if (op < 97) {
                // An array that began with 0 elements has no storage until the first add, and
                // reset fails until then.
                const bool hasStorage = s.getAll(&s) != nullptr;
                ASSERT_EQ(hasStorage ? 0 : -1, s.reset(&s));
                if (hasStorage) model.clear();
            } else {
                const int index = static_cast<int>(rng() % (n + 3)) - 2;
                Item* got = static_cast<Item*>(s.getAtIndex(&s, index));
                const bool valid = index >= -1 && index < n && n > 0;
                ASSERT_EQ(valid, got != nullptr);
                if (got) {
                    ASSERT_EQ(model[index == -1 ? n - 1 : index].key, got->key);
                }
            }
            ASSERT_EQ(static_cast<int>(model.size()), s.getSize(&s));
            if (!model.empty()) {
                // Compares whole elements, so a wrong payload is caught as well as a wrong order.
                ASSERT_EQ(0, memcmp(model.data(), s.getAll(&s), model.size() * sizeof(Item)));
            }
        }
        deleteTAVOSortedArray(&s);
    }
}

/* blocate on sorted runs with repeated keys gives the upper bound. */
TEST(BinarySearchDifferential, BlocateIsUpperBound)
{
    for (unsigned seed : kSeeds) {
        std::mt19937 rng(seed);
        for (int round = 0; round < 3000; round++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            std::vector<int> run(rng() % 12);
            // Up to 11 values from only 10 make repeated keys common. The searched key runs from
            // -1 to 10, one beyond the values on either side.
            for (int& v : run) v = static_cast<int>(rng() % 10);
            std::sort(run.begin(), run.end());
            run.reserve(1);
            const int key = static_cast<int>(rng() % 12) - 1;
            const int n = static_cast<int>(run.size());
            const int want = static_cast<int>(std::upper_bound(run.begin(), run.end(), key) - run.begin());
            ASSERT_EQ(want, blocate(&key, run.data(), n, sizeof(int), compareInts));
            int position = -7;
            const bool present = std::binary_search(run.begin(), run.end(), key);
            ASSERT_EQ(present ? 0 : -1, bsearchfind(&key, run.data(), n, sizeof(int), &position, compareInts));
            if (present) {
                ASSERT_EQ(key, run[position]);
            } else {
                // When the key is absent, lower and upper bound coincide, so the insertion
                // position equals the result of blocate.
                ASSERT_EQ(want, position);
            }
        }
    }
}

}  // namespace
