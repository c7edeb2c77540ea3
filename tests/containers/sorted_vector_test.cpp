/*
 * Exercises a vector that keeps its elements sorted by a caller-supplied comparison and is called
 * through function pointers held in the struct itself. The fixture makes one vector per test, and
 * its helpers add values and read them back as strings by position or by key. Tests with fixed
 * data pin down ordering, refusals, padding and teardown, while the last one runs random
 * operations beside a std::map and compares the full contents after each step. The vector's own
 * slots are usable only between init and destroy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "foundation/containers/TAVOMisc.h"

using namespace containers_test;

namespace {

/* A caller's element header: the container's two fields, then the key and a tag. */
struct KeyHeader {
    int length;
    int offset;
    int key;
    int tag;
};

// Reads only the key, so records that differ in length, offset or tag still count as duplicates.
int compareKeys(const void* key, const void* header)
{
    const int a = static_cast<const KeyHeader*>(key)->key;
    const int b = static_cast<const KeyHeader*>(header)->key;
    // Gives 1, 0 or -1 without the overflow that a - b risks for keys far apart; 10 against 20 is
    // 0 - 1 = -1.
    return (a > b) - (a < b);
}

KeyHeader probe(int key) { return KeyHeader{0, 0, key, 0}; }

struct SortedVectorFixture : testing::Test {
    vsortedvector sv{};
    void SetUp() override { ASSERT_EQ(0, initTAVOSortedVector(&sv, 200, 4, sizeof(KeyHeader), compareKeys)); }
    void TearDown() override { destroyTAVOSortedVector(&sv); }
    KeyHeader add(int key, const std::string& value)
    {
        // The -5 values can't be a real length or offset, so they show whether add filled both
        // fields in; key * 3 gives a tag that can be checked later.
        KeyHeader h{-5, -5, key, key * 3};
        EXPECT_EQ(0, sv.add(&sv, &h, value.data(), static_cast<int>(value.size())));
        return h;
    }
    std::string at(int index)
    {
        int length = -1;
        const char* p = static_cast<const char*>(sv.getAtIndex(&sv, index, &length));
        return p == nullptr ? std::string("<null>") : std::string(p, static_cast<size_t>(length));
    }
    std::string byKey(int key)
    {
        KeyHeader k = probe(key);
        int length = -1;
        const char* p = static_cast<const char*>(sv.get(&sv, &k, &length));
        return p == nullptr ? std::string("<null>") : std::string(p, static_cast<size_t>(length));
    }
};

TEST_F(SortedVectorFixture, PositionIsKeyOrder)
{
    add(30, "thirty");
    add(10, "ten");
    add(20, "twenty");
    EXPECT_EQ("ten", at(0));
    EXPECT_EQ("twenty", at(1));
    EXPECT_EQ("thirty", at(2));
    // Index -1 stands for the last element.
    EXPECT_EQ("thirty", at(-1));
    EXPECT_EQ("twenty", byKey(20));
    /* the stored header is the caller's whole record */
    const KeyHeader* stored = static_cast<const KeyHeader*>(sv.vector.headers.get(&sv.vector.headers, 1));
    EXPECT_EQ(20, stored->key);
    EXPECT_EQ(60, stored->tag);
}

TEST_F(SortedVectorFixture, AddReportsLengthAndOffset)
{
    KeyHeader first = add(5, "abcd");
    KeyHeader second = add(1, "xy");
    EXPECT_EQ(4, first.length);
    EXPECT_EQ(0, first.offset);
    EXPECT_EQ(2, second.length);
    // Offsets follow the order of insertion, not of keys: key 1 sorts first, yet its bytes start
    // after the 4 of "abcd".
    EXPECT_EQ(4, second.offset);
}

TEST_F(SortedVectorFixture, DuplicateKeyIsRefusedSilently)
{
    add(20, "first");
    KeyHeader again{0, 0, 20, 0};
    int result = 0;
    CapturedLog log = captureLog([&] { result = sv.add(&sv, &again, "second", 6); });
    EXPECT_EQ(-1, result);
    // A duplicate is an ordinary refusal: -1 comes back but no line is traced, unlike a bad
    // argument.
    EXPECT_TRUE(log.out.empty());
    EXPECT_EQ(1, sv.getSize(&sv));
    EXPECT_EQ("first", byKey(20));
}

// result is the index of a matching element or -1; position is where the key is or would have to
// be inserted.
struct LocateCase {
    std::vector<int> stored;
    int key;
    int result;
    int position;
};

TEST_F(SortedVectorFixture, LocateTable)
{
    // Key 25 has two smaller keys, 10 and 20, so its position is 2; key 40 goes after all three,
    // at 3.
    const std::vector<LocateCase> cases = {
        {{}, 7, -1, 0},
        {{10, 20, 30}, 20, 1, 1},
        {{10, 20, 30}, 25, -1, 2},
        {{10, 20, 30}, 5, -1, 0},
        {{10, 20, 30}, 40, -1, 3},
    };
    for (const LocateCase& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key));
        vsortedvector s;
        ASSERT_EQ(0, initTAVOSortedVector(&s, 100, 4, sizeof(KeyHeader), compareKeys));
        for (int k : c.stored) {
            KeyHeader h = probe(k);
            // A null value with a positive length is accepted; only the headers matter for locate.
            ASSERT_EQ(0, s.add(&s, &h, nullptr, 4));
        }
        KeyHeader k = probe(c.key);
        int position = -7;
        EXPECT_EQ(c.result, s.locate(&s, &k, &position));
        EXPECT_EQ(c.position, position);
        EXPECT_EQ(c.result, s.locate(&s, &k, nullptr));
        destroyTAVOSortedVector(&s);
    }
}

TEST_F(SortedVectorFixture, AbsentKeyLeavesLengthUntouched)
{
    add(1, "one");
    KeyHeader k = probe(2);
    int length = 99;
    EXPECT_EQ(nullptr, sv.get(&sv, &k, &length));
    // On a miss the caller's length isn't written, so only the null return tells that the key is
    // absent.
    EXPECT_EQ(99, length);
    EXPECT_EQ(-1, sv.set(&sv, &k, "x", 1));
    EXPECT_EQ(-1, sv.remove(&sv, &k));
    EXPECT_EQ(nullptr, sv.get(&sv, &k, nullptr));
}

TEST_F(SortedVectorFixture, SetByKeyNeverGrowsTheElement)
{
    add(1, "abcdef");
    KeyHeader k = probe(1);
    // Seven bytes don't fit the six stored by add, and the refusal leaves the old value whole.
    EXPECT_EQ(-1, sv.set(&sv, &k, "abcdefg", 7));
    EXPECT_EQ("abcdef", byKey(1));
    EXPECT_EQ(0, sv.set(&sv, &k, "XY", 2));
    // A shorter value keeps the element at six bytes and zeroes the four behind it. The count of 6
    // is needed because the expected string would otherwise end at the first zero byte.
    EXPECT_EQ(std::string("XY\0\0\0\0", 6), byKey(1));
    EXPECT_EQ(0, sv.setAtIndex(&sv, -1, "Z", 1));
    EXPECT_EQ(std::string("Z\0\0\0\0\0", 6), byKey(1));
}

TEST_F(SortedVectorFixture, RemoveByKeyAndIndex)
{
    add(1, "a");
    add(2, "b");
    add(3, "c");
    KeyHeader two = probe(2);
    EXPECT_EQ(0, sv.remove(&sv, &two));
    EXPECT_EQ(0, sv.removeAtIndex(&sv, -1));
    EXPECT_EQ(1, sv.getSize(&sv));
    EXPECT_EQ("a", at(0));
    EXPECT_EQ(-1, sv.removeAtIndex(&sv, 1));
}

TEST(SortedVectorWithoutComparator, EverySearchIsRefused)
{
    vsortedvector sv;
    // A null comparator passes init; the refusal comes later, from each call that has to compare
    // keys.
    ASSERT_EQ(0, initTAVOSortedVector(&sv, 100, 4, sizeof(KeyHeader), nullptr));
    KeyHeader h = probe(1);
    int length = 0;
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, sv.add(&sv, &h, "a", 1));
        EXPECT_EQ(-1, sv.locate(&sv, &h, nullptr));
        EXPECT_EQ(nullptr, sv.get(&sv, &h, &length));
    });
    EXPECT_EQ(std::vector<std::string>(3, kInvalidArgTrace), log.out);
    EXPECT_EQ(0, sv.getSize(&sv));
    destroyTAVOSortedVector(&sv);
}

TEST_F(SortedVectorFixture, DestroyClearsSlotsButKeepsComparator)
{
    add(1, "a");
    EXPECT_EQ(0, sv.destroy(&sv));
    EXPECT_EQ(nullptr, sv.add);
    EXPECT_EQ(nullptr, sv.locate);
    EXPECT_EQ(nullptr, sv.destroy);
    EXPECT_EQ(nullptr, sv.getSize);
    EXPECT_EQ(&compareKeys, sv.compare);
    // The inner vector keeps its own slots after destroy, so it can still report that it is empty.
    EXPECT_EQ(0, sv.vector.getSize(&sv.vector));
    EXPECT_EQ(0, sv.vector.getCapacity(&sv.vector));
    // TearDown destroys the vector again, so it is made live first.
    ASSERT_EQ(0, initTAVOSortedVector(&sv, 200, 4, sizeof(KeyHeader), compareKeys));
}

TEST_F(SortedVectorFixture, ArgumentFaultsAreTraced)
{
    KeyHeader h = probe(1);
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, sv.add(&sv, nullptr, "a", 1));
        EXPECT_EQ(-1, sv.add(&sv, &h, "a", 0));
        EXPECT_EQ(-1, sv.set(&sv, &h, nullptr, 1));
        EXPECT_EQ(-1, sv.setAtIndex(&sv, 0, nullptr, 1));
        EXPECT_EQ(-1, sv.remove(&sv, nullptr));
        EXPECT_EQ(-1, sv.removeAtIndex(nullptr, 0));
        EXPECT_EQ(-1, sv.getSize(nullptr));
        EXPECT_EQ(-1, sv.getCapacity(nullptr));
        EXPECT_EQ(-1, sv.destroy(nullptr));
        EXPECT_EQ(-1, initTAVOSortedVector(&sv, -1, 0, 8, compareKeys));
    });
    EXPECT_EQ(std::vector<std::string>(10, kInvalidArgTrace), log.out);
}

/*
 * Differential test against a std::map from key to value bytes. The data
 * area grows (capacity 256, increment 128), so every add of a new key fits.
 */
TEST(SortedVectorDifferential, RandomOperationsMatchModel)
{
    for (unsigned seed : kSeeds) {
        std::mt19937 rng(seed);
        vsortedvector sv;
        /* an element capacity of 1 would fix the vector at one element */
        const int elementCapacity = static_cast<int>(rng() % 5) * 2;
        ASSERT_EQ(0, initTAVOSortedVector(&sv, 256, elementCapacity, sizeof(KeyHeader), compareKeys));
        // std::map sorts ints ascending just as compareKeys does, so the nth entry here must be
        // the nth element there.
        std::map<int, std::vector<unsigned char>> model;
        for (int step = 0; step < 3000; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            const int key = static_cast<int>(rng() % 120) - 60;
            KeyHeader h{0, 0, key, step};
            std::vector<unsigned char> value(1 + rng() % 30, static_cast<unsigned char>(rng()));
            const int length = static_cast<int>(value.size());
            auto it = model.find(key);
            const bool present = it != model.end();
            const int n = static_cast<int>(model.size());
            // Counts the smaller keys: the index of a present key, or the insertion point of an
            // absent one.
            const int rank = static_cast<int>(std::distance(model.begin(), model.lower_bound(key)));
            const unsigned op = rng() % 100;
            if (op < 35) {
                ASSERT_EQ(present ? -1 : 0, sv.add(&sv, &h, value.data(), length));
                if (!present) {
                    model[key] = value;
                    ASSERT_EQ(length, h.length);
                }
            } else if (op < 55) {
                ASSERT_EQ(present ? 0 : -1, sv.remove(&sv, &h));
                if (present) model.erase(it);
            } else if (op < 60) {
                // Covers -2 to n. With n = 3, rng() % 6 gives 0 to 5 and so -2 to 3, with both
                // ends invalid.
                const int index = static_cast<int>(rng() % (n + 3)) - 2;
                // -1 means the last element, so it is refused when the vector is empty.
                const bool valid = index >= -1 && index < n && n > 0;
                ASSERT_EQ(valid ? 0 : -1, sv.removeAtIndex(&sv, index));
                if (valid) model.erase(std::next(model.begin(), index == -1 ? n - 1 : index));
            } else if (op < 75) {
                // For an absent key the iterator is the end of the map, so present must be tested
                // before it is dereferenced.
                const bool fits = present && value.size() <= it->second.size();
                ASSERT_EQ(fits ? 0 : -1, sv.set(&sv, &h, value.data(), length));
                if (fits) {
                    // Mirrors set: the element keeps its length and the bytes past the new value
                    // become zero.
                    std::fill(it->second.begin(), it->second.end(), 0);
                    std::copy(value.begin(), value.end(), it->second.begin());
                }
            } else {
                int position = -7;
                ASSERT_EQ(present ? rank : -1, sv.locate(&sv, &h, &position));
                ASSERT_EQ(rank, position);
            }
            ASSERT_EQ(static_cast<int>(model.size()), sv.getSize(&sv));
            int index = 0;
            // Walks both in step after every operation, so damage to an element that the operation
            // did not touch is noticed at once.
            for (const auto& [k, bytes] : model) {
                int got = -1;
                const unsigned char* p = static_cast<const unsigned char*>(sv.getAtIndex(&sv, index, &got));
                ASSERT_NE(nullptr, p);
                ASSERT_EQ(bytes, std::vector<unsigned char>(p, p + got)) << "key " << k;
                ASSERT_EQ(k, static_cast<const KeyHeader*>(sv.vector.headers.get(&sv.vector.headers, index))->key);
                index++;
            }
        }
        destroyTAVOSortedVector(&sv);
    }
}

}  // namespace
