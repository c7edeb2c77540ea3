/*
 * Tests a vector of variable-length byte blocks, whose headers are kept twice: by position in
 * `headers` and by data offset in `offsetIndex`. The fixed tests initialise a vector, drive it
 * through its function members and compare bytes, offsets and counters with values worked out by
 * hand. The random test runs the same operations on a small model and on the vector, comparing
 * both after each step. Much of it turns on two counters that removal does not lower: `usedEnd`,
 * where the next block goes, and `bytesAdded`, which decides growth. Defragmentation lowers
 * `usedEnd` alone. A vector must be initialised before its function members are called.
 */
#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "foundation/containers/TAVOMisc.h"

using namespace containers_test;

namespace {

// Mirrors the first eight bytes of a stored header, which is also the smallest header size that
// initialisation leaves in force.
struct Header {
    int length;
    int offset;
};

Header headerAt(vvector& v, int i)
{
    Header h;
    // Copies instead of casting, because header sizes need not be a multiple of the alignment of
    // int; the random test uses sizes from 8 to 16. The index must name an existing element.
    memcpy(&h, v.headers.get(&v.headers, i), sizeof h);
    return h;
}

std::vector<unsigned char> bytesOf(vvector& v, int index)
{
    int length = -1;
    unsigned char* p = static_cast<unsigned char*>(v.get(&v, index, &length));
    // The null check must come before the length is used, since a get past the end leaves `length`
    // at -1. An empty result can only mean a missing element, as add refuses a length of 0.
    if (p == nullptr) return {};
    return std::vector<unsigned char>(p, p + length);
}

std::vector<unsigned char> block(int length, unsigned char fill)
{
    return std::vector<unsigned char>(static_cast<size_t>(length), fill);
}

struct VectorFixture : testing::Test {
    // Value-initialised so that TearDown finds zeroed fields even if a test ends before its init
    // call.
    vvector v{};
    void TearDown() override { destroyTAVOVector(&v); }
    void add(int index, const std::vector<unsigned char>& bytes)
    {
        // A failed ASSERT returns from this helper only, so the calling test carries on with its
        // next statement.
        ASSERT_EQ(0, v.add(&v, index, bytes.data(), static_cast<int>(bytes.size())));
    }
};

// One row: the three init arguments, then the expected return value and fields. On rows with
// result -1 the last three columns are not compared.
struct InitCase {
    int dataCapacity, elementCapacity, headerSize;
    int result, increment, capacity, headerSizeAfter;
};

TEST(VectorInit, TableOfCases)
{
    const std::vector<InitCase> cases = {
        {100, 4, 8, 0, 50, 100, 8}, {101, 0, 12, 0, 50, 101, 12}, {100, 4, 4, 0, 50, 100, 8},
        {1, 1, 8, 0, 0, 1, 8},      {0, 0, 8, 0, 0, 0, 8},        {-1, 4, 8, -1, 0, 0, 0},
        {100, -1, 8, -1, 0, 0, 0},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.dataCapacity) + "/" + std::to_string(c.elementCapacity) + "/" +
                     std::to_string(c.headerSize));
        vvector v;
        int result = 0;
        CapturedLog log = captureLog([&] { result = initTAVOVector(&v, c.dataCapacity, c.elementCapacity, c.headerSize); });
        EXPECT_EQ(c.result, result);
        // Init must log something exactly when it refuses its arguments.
        EXPECT_EQ(c.result != 0, !log.out.empty());
        if (result != 0) continue;
        // The increment is half the data capacity, rounded down: 101 gives 50, and 1 gives 0,
        // which means the data area cannot grow.
        EXPECT_EQ(c.increment, v.increment);
        EXPECT_EQ(c.capacity, v.getCapacity(&v));
        // Header sizes below 8 are raised to 8, as in the row that asks for 4.
        EXPECT_EQ(c.headerSizeAfter, v.headerSize);
        EXPECT_EQ(c.dataCapacity, v.initialCapacity);
        EXPECT_EQ(c.headerSizeAfter, v.headers.getElementSize(&v.headers));
        EXPECT_EQ(c.headerSizeAfter, v.offsetIndex.getElementSize(&v.offsetIndex));
        /* header stores grow by half their element capacity; with none they grow one at a time */
        EXPECT_EQ(c.elementCapacity == 0 ? 1 : c.elementCapacity / 2, v.headers.increment);
        // An element capacity of 4 gives an increment of 2, while 1 gives 0 and so fixes the store
        // at one header.
        EXPECT_EQ(c.elementCapacity == 0 ? 1 : c.elementCapacity / 2, v.offsetIndex.array.increment);
        destroyTAVOVector(&v);
    }
}

TEST_F(VectorFixture, BlocksArePlacedBackToBackAndMustEndBeforeCapacity)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    add(-1, block(60, 1));
    add(-1, block(39, 2));
    EXPECT_EQ(0, headerAt(v, 0).offset);
    EXPECT_EQ(60, headerAt(v, 1).offset);
    // 60 + 39 = 99 stays below 100, so both blocks fit without growth; one more byte would have
    // reached the capacity.
    EXPECT_EQ(99, v.usedEnd);

    vvector tight;
    ASSERT_EQ(0, initTAVOVector(&tight, 40, 4, 8));
    auto forty = block(40, 3);
    // 0 + 40 reaches the capacity of 40. Growth needs a defragmentation first, and that fails on
    // an empty vector, so the add is refused although the increment is 20.
    captureLog([&] { EXPECT_EQ(-1, tight.add(&tight, -1, forty.data(), 40)); });
    EXPECT_EQ(0, tight.getSize(&tight));
    EXPECT_EQ(40, tight.getCapacity(&tight));
    destroyTAVOVector(&tight);

    for (int capacity : {0, 1}) {
        vvector tiny;
        ASSERT_EQ(0, initTAVOVector(&tiny, capacity, 4, 8));
        unsigned char one = 1;
        captureLog([&] { EXPECT_EQ(-1, tiny.add(&tiny, -1, &one, 1)); });
        destroyTAVOVector(&tiny);
    }
}

TEST_F(VectorFixture, InsertAtFrontKeepsDataAreaOrder)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    add(-1, block(10, 'P'));
    add(0, block(5, 'N'));
    EXPECT_EQ(block(5, 'N'), bytesOf(v, 0));
    EXPECT_EQ(block(10, 'P'), bytesOf(v, 1));
    // Inserting at the front shifts positions only: the new block still goes after the 10 bytes
    // already placed, so position order and offset order differ from here on.
    EXPECT_EQ(10, headerAt(v, 0).offset);
    EXPECT_EQ(0, headerAt(v, 1).offset);
    // With two elements the highest index accepted is 2, which appends. The null pointer is not
    // the cause of the refusal, since add takes null as a request for zero bytes.
    EXPECT_EQ(-1, v.add(&v, 3, nullptr, 4));
}

TEST_F(VectorFixture, NullBytesGiveZeroBlock)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    add(-1, block(20, 0xFF));
    ASSERT_EQ(0, v.remove(&v, 0));
    ASSERT_EQ(0, v.add(&v, -1, nullptr, 7));
    EXPECT_EQ(block(7, 0), bytesOf(v, 0));
}

TEST_F(VectorFixture, SetNeverGrowsAnElement)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    add(-1, block(8, 'a'));
    auto shorter = block(3, 'b');
    auto longer = block(9, 'c');
    // Index -1 means the last element. The element keeps its length of 8, and the five bytes after
    // the new three are cleared.
    EXPECT_EQ(0, v.set(&v, -1, shorter.data(), 3));
    std::vector<unsigned char> want = {'b', 'b', 'b', 0, 0, 0, 0, 0};
    EXPECT_EQ(want, bytesOf(v, 0));
    EXPECT_EQ(-1, v.set(&v, 0, longer.data(), 9));
    EXPECT_EQ(want, bytesOf(v, 0));
    EXPECT_EQ(-1, v.set(&v, 1, shorter.data(), 3));
    // Unlike add, set treats null bytes as an invalid argument and traces it.
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, v.set(&v, 0, nullptr, 3)); });
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
}

TEST_F(VectorFixture, GetLengthOutputRules)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    int length = 77;
    // A failed get has two outcomes for the length: -1 on an empty vector and any index below -1
    // set it to 0, but an index past the end leaves it untouched.
    EXPECT_EQ(nullptr, v.get(&v, -1, &length));
    EXPECT_EQ(0, length);
    add(-1, block(4, 'x'));
    length = 77;
    EXPECT_EQ(nullptr, v.get(&v, 1, &length));
    EXPECT_EQ(77, length);
    EXPECT_EQ(nullptr, v.get(&v, -2, &length));
    EXPECT_EQ(0, length);
    EXPECT_EQ(nullptr, v.get(&v, 0, nullptr));
    EXPECT_NE(nullptr, v.get(&v, 0, &length));
    EXPECT_EQ(4, length);
}

TEST_F(VectorFixture, HoleIsReclaimedByDefragmentationBeforeGrowth)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    add(-1, block(60, 'P'));
    ASSERT_EQ(0, v.remove(&v, 0));
    add(-1, block(30, 'Q'));
    // Removing P left `usedEnd` at 60, so Q goes behind the hole and ends at 90.
    EXPECT_EQ(60, headerAt(v, 0).offset);
    add(-1, block(20, 'R'));
    // 90 + 20 passes 100, so defragmentation first moves Q to 0 and `usedEnd` to 30. Growth is
    // decided by `bytesAdded`, also 90, so the capacity still rises by 50 although only 50 live
    // bytes are needed.
    EXPECT_EQ(150, v.getCapacity(&v));
    EXPECT_EQ(0, headerAt(v, 0).offset);
    EXPECT_EQ(30, headerAt(v, 1).offset);
    EXPECT_EQ(50, v.usedEnd);
    EXPECT_EQ(110, v.bytesAdded);
    EXPECT_EQ(block(30, 'Q'), bytesOf(v, 0));
    EXPECT_EQ(block(20, 'R'), bytesOf(v, 1));
}

TEST_F(VectorFixture, DefragmentationKeepsEveryElement)
{
    ASSERT_EQ(0, initTAVOVector(&v, 200, 2, 8));
    // Alternating between the end and the front gives the positions f d b a c e, while the data
    // area holds a to f in order. Defragmentation must therefore move blocks by offset, not by
    // position.
    for (int i = 0; i < 6; i++) add(i % 2 == 0 ? -1 : 0, block(10 + i, static_cast<unsigned char>('a' + i)));
    ASSERT_EQ(0, v.remove(&v, 1));
    ASSERT_EQ(0, v.remove(&v, 3));
    std::vector<std::vector<unsigned char>> before;
    for (int i = 0; i < v.getSize(&v); i++) before.push_back(bytesOf(v, i));
    EXPECT_EQ(0, v.defrag(&v));
    int live = 0;
    for (int i = 0; i < v.getSize(&v); i++) {
        EXPECT_EQ(before[i], bytesOf(v, i));
        live += static_cast<int>(before[i].size());
    }
    // With d and c removed, 15 + 11 + 10 + 14 = 50 bytes stay live, and the blocks must end
    // exactly there.
    EXPECT_EQ(live, v.usedEnd);
}

TEST_F(VectorFixture, EmptiedVectorStillPlacesAtUsedEnd)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    add(-1, block(40, 'a'));
    ASSERT_EQ(0, v.remove(&v, 0));
    // Defragmenting an empty vector fails and leaves `usedEnd` at 40, which is why the next block
    // starts there.
    EXPECT_EQ(-1, v.defrag(&v));
    add(-1, block(30, 'b'));
    EXPECT_EQ(40, headerAt(v, 0).offset);
    ASSERT_EQ(0, v.remove(&v, 0));
    /* 70 bytes were added before: 70 + 30 reaches the capacity, and an empty vector cannot grow */
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, v.add(&v, -1, nullptr, 30)); });
    // Running out of room is an ordinary refusal, so no trace is written, unlike for an invalid
    // argument.
    EXPECT_TRUE(log.out.empty());
    EXPECT_EQ(0, v.getSize(&v));
    EXPECT_EQ(100, v.getCapacity(&v));
}

TEST_F(VectorFixture, DestroyEmptiesEverything)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    add(-1, block(10, 'a'));
    // TearDown destroys the same vector again, so destroying an emptied one has to be harmless.
    EXPECT_EQ(0, v.destroy(&v));
    EXPECT_EQ(0, v.getSize(&v));
    EXPECT_EQ(0, v.getCapacity(&v));
    EXPECT_EQ(nullptr, v.data);
    EXPECT_EQ(nullptr, v.offsetIndex.add);
}

TEST_F(VectorFixture, LengthsBeyond32BitsAreRefused)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    add(-1, block(10, 'a'));
    int result = 0;
    // 10 + (INT_MAX - 5) does not fit in an int. The sum must be refused before any counter or the
    // capacity changes.
    CapturedLog log = captureLog([&] { result = v.add(&v, -1, nullptr, INT_MAX - 5); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
    EXPECT_EQ(100, v.getCapacity(&v));
    EXPECT_EQ(1, v.getSize(&v));
    EXPECT_EQ(10, v.bytesAdded);
}

TEST_F(VectorFixture, ArgumentFaultsAreTraced)
{
    ASSERT_EQ(0, initTAVOVector(&v, 100, 4, 8));
    unsigned char b = 1;
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, v.add(&v, -1, &b, 0));
        EXPECT_EQ(-1, v.add(nullptr, -1, &b, 1));
        EXPECT_EQ(-1, v.remove(nullptr, 0));
        EXPECT_EQ(-1, v.defrag(nullptr));
        EXPECT_EQ(-1, v.getSize(nullptr));
        EXPECT_EQ(-1, v.getCapacity(nullptr));
        EXPECT_EQ(-1, v.destroy(nullptr));
    });
    // Each of the seven faulty calls writes exactly one trace.
    EXPECT_EQ(std::vector<std::string>(7, kInvalidArgTrace), log.out);
    vvector fixed;
    ASSERT_EQ(0, initTAVOVector(&fixed, 1, 4, 8));
    // A data capacity of 1 gives an increment of 0, and expanding such a vector counts as an
    // invalid argument.
    CapturedLog growth = captureLog([&] { EXPECT_EQ(-1, fixed.expand(&fixed)); });
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, growth.out);
    destroyTAVOVector(&fixed);
}

/*
 * Differential test against a std::vector of byte strings. The model also
 * keeps the three counters (capacity, bytesAdded, usedEnd) by the placement
 * rules, and after every step the two header stores are checked against each
 * other and against non-overlapping blocks below usedEnd.
 */
struct VectorModel {
    std::vector<std::vector<unsigned char>> elements;
    int capacity = 0, increment = 0, bytesAdded = 0, usedEnd = 0;
    bool fixedToOneHeader = false;

    int live() const
    {
        int sum = 0;
        for (const auto& e : elements) sum += static_cast<int>(e.size());
        return sum;
    }
    bool defrag()
    {
        if (elements.empty()) return false;
        usedEnd = live();
        return true;
    }
    // The order of the checks matters: an index past the end is refused before anything changes,
    // but one below -1, or a full header store, is refused only after defragmentation and growth,
    // whose effects remain.
    int add(int index, const std::vector<unsigned char>& bytes)
    {
        const int length = static_cast<int>(bytes.size());
        const int n = static_cast<int>(elements.size());
        if (index > n) return -1;
        if (index == -1) index = n;
        // The result is ignored because an empty model simply keeps its `usedEnd`.
        if (usedEnd + length >= capacity) defrag();
        // Tests `bytesAdded`, not `usedEnd`, so defragmenting never ends this loop; only added
        // capacity does.
        while (bytesAdded + length >= capacity) {
            if (increment == 0 || !defrag()) return -1;
            capacity += increment;
        }
        /* an element capacity of 1 fixes the header stores at one header */
        if (index < -1 || (fixedToOneHeader && n >= 1)) return -1;
        elements.insert(elements.begin() + index, bytes);
        bytesAdded += length;
        usedEnd += length;
        return 0;
    }
};

void checkInvariants(vvector& v)
{
    const int n = v.getSize(&v);
    ASSERT_EQ(n, v.headers.getSize(&v.headers));
    ASSERT_EQ(n, v.offsetIndex.getSize(&v.offsetIndex));
    std::multiset<std::pair<int, int>> byPosition, byOffset;
    // Starts at -1 so that a first block at offset 0 passes the strictly ascending check.
    int previousOffset = -1;
    int previousEnd = 0;
    for (int i = 0; i < n; i++) {
        Header h = headerAt(v, i);
        byPosition.insert({h.offset, h.length});
        Header o;
        memcpy(&o, v.offsetIndex.getAtIndex(&v.offsetIndex, i), sizeof o);
        byOffset.insert({o.offset, o.length});
        ASSERT_GT(o.offset, previousOffset);
        ASSERT_GE(o.offset, previousEnd);
        previousOffset = o.offset;
        previousEnd = o.offset + o.length;
    }
    // Both stores must hold the same offset and length pairs, whatever their order.
    ASSERT_EQ(byPosition, byOffset);
    ASSERT_LE(previousEnd, v.usedEnd);
    ASSERT_LE(v.usedEnd, v.bytesAdded);
    // Blocks end strictly below the capacity; with a capacity of 0 only a `usedEnd` of 0 passes.
    ASSERT_LT(v.usedEnd, v.capacity == 0 ? 1 : v.capacity);
}

TEST(VectorDifferential, RandomOperationsMatchModel)
{
    for (unsigned seed : kSeeds) {
        std::mt19937 rng(seed);
        vvector v;
        const int dataCapacity = 64 + static_cast<int>(rng() % 64);
        const int elementCapacity = static_cast<int>(rng() % 5);
        ASSERT_EQ(0, initTAVOVector(&v, dataCapacity, elementCapacity, 8 + static_cast<int>(rng() % 9)));
        VectorModel model;
        model.fixedToOneHeader = elementCapacity == 1;
        model.capacity = dataCapacity;
        model.increment = dataCapacity / 2;
        for (int step = 0; step < 3000; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            const int n = static_cast<int>(model.elements.size());
            // Ranges from -2 to n, so invalid indexes on both sides, the -1 shorthand and
            // appending at n all occur.
            const int index = static_cast<int>(rng() % (n + 3)) - 2;
            const int at = index == -1 ? n - 1 : index;
            // Applies to remove and set, where n is out of range; add has its own rules in the
            // model.
            const bool valid = index >= -1 && index < n && n > 0;
            const unsigned op = rng() % 100;
            std::vector<unsigned char> bytes = block(1 + static_cast<int>(rng() % 40), static_cast<unsigned char>(rng()));
            if (op < 40) {
                const int want = model.add(index, bytes);
                ASSERT_EQ(want, v.add(&v, index, bytes.data(), static_cast<int>(bytes.size())));
            } else if (op < 80) {
                ASSERT_EQ(valid ? 0 : -1, v.remove(&v, index));
                // Only the element goes: the model's counters stay as they are, matching the
                // vector's.
                if (valid) model.elements.erase(model.elements.begin() + at);
            } else if (op < 90) {
                // `valid` is tested first because `at` may lie outside the elements otherwise.
                const bool fits = valid && bytes.size() <= model.elements[at].size();
                ASSERT_EQ(fits ? 0 : -1, v.set(&v, index, bytes.data(), static_cast<int>(bytes.size())));
                if (fits) {
                    std::fill(model.elements[at].begin(), model.elements[at].end(), 0);
                    std::copy(bytes.begin(), bytes.end(), model.elements[at].begin());
                }
            } else {
                ASSERT_EQ(model.defrag() ? 0 : -1, v.defrag(&v));
            }
            ASSERT_EQ(static_cast<int>(model.elements.size()), v.getSize(&v));
            ASSERT_EQ(model.capacity, v.getCapacity(&v));
            ASSERT_EQ(model.bytesAdded, v.bytesAdded);
            ASSERT_EQ(model.usedEnd, v.usedEnd);
            for (int i = 0; i < v.getSize(&v); i++) ASSERT_EQ(model.elements[i], bytesOf(v, i)) << "element " << i;
            // Runs after the model comparison, which reads elements by position and so would not
            // notice a wrong `offsetIndex`.
            checkInvariants(v);
        }
        destroyTAVOVector(&v);
    }
}

}  // namespace
