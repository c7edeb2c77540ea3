/*
 * Drives the list container through the function slots in its record and through the free VList
 * functions. The fixture tests share one list, initialised before and deleted after the test, and
 * read it back as a vector of node sizes. A separate test sorts argument faults into those that
 * write a trace line and those that only return null. The last test applies the same random steps
 * to a list and to a vector of strings, then compares their sizes after each step and a node's
 * bytes on each valid get.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "foundation/containers/TAVOMisc.h"

using namespace containers_test;

namespace {

struct ListFixture : testing::Test {
    list l{};
    void SetUp() override { ASSERT_EQ(0, initTAVOList(&l)); }
    void TearDown() override { deleteTAVOList(&l); }
    // Walks the nodes front to back. The size starts at -1 so that a get which leaves it unwritten
    // shows up in the result instead of passing for a bufferless node.
    std::vector<int> sizes()
    {
        std::vector<int> out;
        for (int i = 0; i < l.getSize(&l); i++) {
            int size = -1;
            l.get(&l, i, &size);
            out.push_back(size);
        }
        return out;
    }
};

TEST_F(ListFixture, PopulateMakesNodesWithoutBuffers)
{
    ASSERT_EQ(0, l.populate(&l, 3));
    EXPECT_EQ(3, l.getSize(&l));
    for (int i = 0; i < 3; i++) {
        int size = -1;
        EXPECT_EQ(nullptr, l.get(&l, i, &size));
        EXPECT_EQ(0, size);
    }
    // Populate works only on an empty list. The refusal leaves the 3 nodes in place and writes no
    // trace, unlike a count of 0.
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, l.populate(&l, 2)); });
    EXPECT_TRUE(log.out.empty());
    EXPECT_EQ(3, l.getSize(&l));
}

TEST_F(ListFixture, AddGivesZeroFilledBufferAtTheEnd)
{
    unsigned char* buffer = static_cast<unsigned char*>(l.add(&l, 0, 16));
    ASSERT_NE(nullptr, buffer);
    for (int i = 0; i < 16; i++) EXPECT_EQ(0, buffer[i]);
    // With one node, index 5 lies past the end, and -1 is no valid size. Neither call may add a
    // node, and since a size of 0 also returns null, only the node count tells refusal from
    // success.
    EXPECT_EQ(nullptr, l.add(&l, 5, 4));
    EXPECT_EQ(nullptr, l.add(&l, 0, -1));
    EXPECT_EQ(1, l.getSize(&l));
    EXPECT_EQ(nullptr, l.add(&l, 0, 0)); /* a node without buffer is still added */
    EXPECT_EQ(2, l.getSize(&l));
}

TEST_F(ListFixture, PositionsAndMinusOne)
{
    // The index is 0 each time, yet the order comes out as 1, 2, 3: add checks the index but
    // appends at the end.
    for (int size : {1, 2, 3}) ASSERT_NE(nullptr, l.add(&l, 0, size));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), sizes());
    int size = 0;
    // Index -1 names the last node, here the same as index 2; -2 is out of range.
    EXPECT_EQ(l.get(&l, 2, nullptr), l.get(&l, -1, &size));
    EXPECT_EQ(3, size);
    EXPECT_EQ(nullptr, l.get(&l, -2, &size));
    EXPECT_EQ(nullptr, l.get(&l, 3, &size));
    EXPECT_EQ(-1, l.remove(&l, -2));
    EXPECT_EQ(-1, l.remove(&l, 3));
}

struct RemoveCase {
    int index;
    std::vector<int> after;
};

TEST_F(ListFixture, RemoveTable)
{
    // Each row starts from nodes of sizes 1, 2, 3. Index -1 gives the same result as index 2.
    const std::vector<RemoveCase> cases = {{0, {2, 3}}, {1, {1, 3}}, {2, {1, 2}}, {-1, {1, 2}}};
    for (const RemoveCase& c : cases) {
        SCOPED_TRACE(c.index);
        // An index equal to the node count is accepted by add, so l.size works from the empty list
        // onwards.
        for (int size : {1, 2, 3}) ASSERT_NE(nullptr, l.add(&l, l.size, size));
        EXPECT_EQ(0, l.remove(&l, c.index));
        EXPECT_EQ(c.after, sizes());
        // Empties the list for the next row; the slots survive, so add can be called again without
        // a new init.
        ASSERT_EQ(0, l.destroy(&l));
    }
    EXPECT_EQ(-1, l.remove(&l, -1));
}

TEST_F(ListFixture, SetReplacesWithNewNodeAtTheEnd)
{
    for (int size : {1, 2, 3}) {
        unsigned char* b = static_cast<unsigned char*>(l.add(&l, 0, size));
        // Marks the old buffers so that bytes carried over into the new node would fail the zero
        // check below.
        memset(b, 0xEE, static_cast<size_t>(size));
    }
    // Set removes the node at the index and appends the new one, so 1, 2, 3 becomes 2, 3, 5 and
    // the fresh buffer is found at index 2.
    unsigned char* fresh = static_cast<unsigned char*>(l.set(&l, 0, 5));
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(3, l.getSize(&l));
    EXPECT_EQ((std::vector<int>{2, 3, 5}), sizes());
    EXPECT_EQ(fresh, l.get(&l, 2, nullptr));
    for (int i = 0; i < 5; i++) EXPECT_EQ(0, fresh[i]);
    EXPECT_EQ(nullptr, l.set(&l, 7, 1));
    EXPECT_EQ(3, l.getSize(&l));
}

TEST_F(ListFixture, DestroyEmptiesButKeepsSlots)
{
    ASSERT_EQ(0, l.populate(&l, 2));
    ASSERT_EQ(0, deleteVList(&l));
    EXPECT_EQ(0, getVListSize(&l));
    EXPECT_EQ(nullptr, l.head);
    ASSERT_EQ(0, l.populate(&l, 1));
    EXPECT_EQ(1, l.getSize(&l));
}

TEST(ListTrace, ArgumentFaults)
{
    list l;
    ASSERT_EQ(0, initVList(&l));
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, initVList(nullptr));
        EXPECT_EQ(-1, populateVList(&l, 0));
        EXPECT_EQ(-1, populateVList(nullptr, 2));
        EXPECT_EQ(-1, removeFromVList(nullptr, 0));
        EXPECT_EQ(-1, deleteVList(nullptr));
        EXPECT_EQ(-1, getVListSize(nullptr));
    });
    EXPECT_EQ(std::vector<std::string>(6, kInvalidArgTrace), log.out);
    // The functions that return a pointer report a null list by their null result alone.
    CapturedLog silent = captureLog([&] {
        EXPECT_EQ(nullptr, addToVList(nullptr, 0, 1));
        EXPECT_EQ(nullptr, setToVList(nullptr, 0, 1));
        EXPECT_EQ(nullptr, getFromVList(nullptr, 0, nullptr));
    });
    EXPECT_TRUE(silent.out.empty());
}

/* Differential test against a std::vector of buffers; buffer contents are written through and compared. */
TEST(ListDifferential, RandomOperationsMatchModel)
{
    for (unsigned seed : kSeeds) {
        std::mt19937 rng(seed);
        list l;
        ASSERT_EQ(0, initTAVOList(&l));
        std::vector<std::string> model; /* a node's buffer; empty for a node without one */
        for (int step = 0; step < 4000; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            const int n = static_cast<int>(model.size());
            // Ranges from -2 to n + 1, so for n = 3 it gives -2 to 4 and covers both invalid
            // sides, the -1 alias and the append position.
            const int index = static_cast<int>(rng() % (n + 4)) - 2;
            const int at = index == -1 ? n - 1 : index;
            // The test for n > 0 matters for index -1, which passes the two range tests on an
            // empty list although there is no last node.
            const bool valid = index >= -1 && index < n && n > 0;
            const int size = static_cast<int>(rng() % 12) - 1;
            const unsigned op = rng() % 100;
            char* buffer = nullptr;
            bool added = false;
            if (op < 35) {
                buffer = static_cast<char*>(l.add(&l, index, size));
                // Add refuses only an index above the node count; -2 and -1 are accepted.
                added = size >= 0 && index <= n;
            } else if (op < 50) {
                buffer = static_cast<char*>(l.set(&l, index, size));
                // The old node goes before the size counts: a valid index with size -1 removes the
                // node and appends none.
                if (valid) model.erase(model.begin() + at);
                added = valid && size >= 0;
            } else if (op < 75) {
                ASSERT_EQ(valid ? 0 : -1, l.remove(&l, index));
                if (valid) model.erase(model.begin() + at);
            } else if (op < 97) {
                // A failed get must leave the caller's size as it was, which the odd start value
                // makes visible.
                int got = -7;
                char* p = static_cast<char*>(l.get(&l, index, &got));
                if (!valid) {
                    ASSERT_EQ(nullptr, p);
                    ASSERT_EQ(-7, got);
                } else {
                    ASSERT_EQ(static_cast<int>(model[at].size()), got);
                    ASSERT_EQ(model[at], std::string(p ? p : "", static_cast<size_t>(got)));
                }
            } else if (n == 0) {
                const int count = 1 + static_cast<int>(rng() % 4);
                ASSERT_EQ(0, l.populate(&l, count));
                model.assign(static_cast<size_t>(count), std::string());
            } else {
                ASSERT_EQ(0, l.destroy(&l));
                model.clear();
            }
            if (added) {
                // A null buffer is a success for size 0, so the pointer alone cannot tell whether
                // a node was added.
                ASSERT_EQ(size > 0, buffer != nullptr);
                std::string content(static_cast<size_t>(size), '\0');
                for (char& c : content) c = static_cast<char>('a' + rng() % 26);
                // Writing through the returned pointer lets later gets show that a node keeps its
                // bytes while its neighbours come and go.
                if (buffer) memcpy(buffer, content.data(), content.size());
                model.push_back(content);
            } else {
                ASSERT_EQ(nullptr, buffer);
            }
            ASSERT_EQ(static_cast<int>(model.size()), l.getSize(&l));
        }
        deleteTAVOList(&l);
    }
}

}  // namespace
