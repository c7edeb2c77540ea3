/*
 * Checks a queue that packs its messages into one byte area and records their lengths in a
 * separate index array. Each test initialises the record with its own sizes and then calls through
 * the function slots stored in it. Enque enlarges the area by a fixed increment when a message
 * does not fit, and deque copies out the oldest message and may halve the area afterwards. The
 * random test predicts content, byte total and capacity from a std::deque and its own copy of the
 * growth rules.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "foundation/containers/TAVOMisc.h"

using namespace containers_test;

namespace {

// There is no SetUp: a test must call initTAVOQueue on q before it uses the helpers, because they
// go through the slots that init fills.
struct QueueFixture : testing::Test {
    vqueue q{};
    void TearDown() override { deleteTAVOQueue(&q); }
    int enque(const std::string& message) { return q.enque(&q, message.data(), static_cast<int>(message.size())); }
    // The length goes in as the room available and comes back as the message length. The extra
    // byte gives the vector storage even for a room of 0.
    std::string deque(int room = 256)
    {
        std::vector<char> buffer(static_cast<size_t>(room) + 1);
        int len = room;
        if (q.deque(&q, buffer.data(), &len) != 0) return "<fail>";
        return std::string(buffer.data(), static_cast<size_t>(len));
    }
};

// Describes one enque of length bytes into an empty queue, with the area size expected afterwards.
struct GrowthCase {
    int initial, increment, length;
    int result, capacityAfter;
};

TEST(QueueGrowth, TableOfCases)
{
    // The area grows while total plus length is not below the capacity. For 25 bytes it goes 10,
    // 20, 30 and stops, since 25 < 30; 10 bytes need 20 because 10 is not below 10. With increment
    // 0 such a message is refused and the capacity stays.
    const std::vector<GrowthCase> cases = {
        {10, 10, 10, 0, 20}, /* a message may not fill the area exactly */
        {10, 10, 25, 0, 30},
        {10, 10, 9, 0, 10},
        {10, 0, 10, -1, 10},
        {10, 0, 9, 0, 10},
        {0, 4, 3, 0, 4},
        {0, 0, 3, -1, 0},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.initial) + "+" + std::to_string(c.increment) + " <- " + std::to_string(c.length));
        vqueue q;
        ASSERT_EQ(0, initTAVOQueue(&q, c.initial, c.increment, 2, 2, 4));
        std::string message(static_cast<size_t>(c.length), 'm');
        int result = 0;
        captureLog([&] { result = q.enque(&q, message.data(), c.length); });
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.capacityAfter, q.getCapacity(&q));
        // A refused message must not leave any bytes counted.
        EXPECT_EQ(c.result == 0 ? c.length : 0, q.getTotalSize(&q));
        deleteTAVOQueue(&q);
    }
}

TEST_F(QueueFixture, FirstInFirstOut)
{
    ASSERT_EQ(0, initTAVOQueue(&q, 16, 16, 2, 2, 4));
    ASSERT_EQ(0, enque("a"));
    ASSERT_EQ(0, enque("bb"));
    ASSERT_EQ(0, enque("ccc"));
    EXPECT_EQ(3, q.getSize(&q));
    EXPECT_EQ(6, q.getTotalSize(&q));
    EXPECT_EQ("a", deque());
    EXPECT_EQ("bb", deque());
    EXPECT_EQ("ccc", deque());
    EXPECT_EQ("<fail>", deque());
}

TEST_F(QueueFixture, TooSmallBufferKeepsTheMessage)
{
    ASSERT_EQ(0, initTAVOQueue(&q, 16, 16, 2, 2, 4));
    ASSERT_EQ(0, enque("abc"));
    char buffer[4] = {};
    int len = 2;
    int result = 0;
    CapturedLog log = captureLog([&] { result = q.deque(&q, buffer, &len); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
    // A refused deque does not report the 3 bytes it would need; the length stays at 2 and the
    // message stays queued, so a retry with room for exactly 3 succeeds.
    EXPECT_EQ(2, len);
    EXPECT_EQ(1, q.getSize(&q));
    EXPECT_EQ("abc", deque(3));
}

TEST_F(QueueFixture, AreaHalvesButNeverBelowInitialSize)
{
    ASSERT_EQ(0, initTAVOQueue(&q, 10, 10, 2, 2, 4));
    // The totals 7, 14, 21, 28, 35 take the area from 10 to 20, 30, 30 and 40.
    for (int i = 0; i < 5; i++) ASSERT_EQ(0, enque(std::string(7, static_cast<char>('a' + i))));
    EXPECT_EQ(40, q.getCapacity(&q));
    std::vector<int> capacities;
    // Each deque halves the area at most once, when the bytes left are below half and half is not
    // under the initial 10. With 21 left, 21 < 20 fails and it stays 40; 14 gives 20, 7 gives 10,
    // and 0 would give 5, which is under 10.
    while (q.getSize(&q) > 0) {
        ASSERT_NE("<fail>", deque());
        capacities.push_back(q.getCapacity(&q));
    }
    /* left queued: 28, 21, 14, 7, 0 bytes */
    EXPECT_EQ((std::vector<int>{40, 40, 20, 10, 10}), capacities);
    ASSERT_EQ(0, enque("x"));
    EXPECT_EQ("x", deque());
    EXPECT_EQ(10, q.getCapacity(&q));
}

TEST_F(QueueFixture, ResetDropsEverything)
{
    ASSERT_EQ(0, initTAVOQueue(&q, 16, 16, 2, 2, 4));
    ASSERT_EQ(0, enque("old"));
    EXPECT_EQ(0, q.reset(&q));
    EXPECT_EQ("<fail>", deque());
    ASSERT_EQ(0, enque("new"));
    EXPECT_EQ("new", deque());
    EXPECT_EQ(16, q.getCapacity(&q));

    // With an initial size of 0 no area exists yet, and reset counts that as an argument fault.
    vqueue empty;
    ASSERT_EQ(0, initTAVOQueue(&empty, 0, 4, 0, 0, 4));
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, empty.reset(&empty)); });
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
    deleteTAVOQueue(&empty);
}

TEST_F(QueueFixture, IndexEntriesAreAtLeastFourBytes)
{
    // An entry size of 2 is raised to 4, because each index entry starts with the message length
    // as an int.
    ASSERT_EQ(0, initTAVOQueue(&q, 16, 16, 2, 2, 2));
    EXPECT_EQ(4, q.indexEntrySize);
    EXPECT_EQ(4, q.index.getElementSize(&q.index));
    ASSERT_EQ(0, enque("hello"));
    int length = 0;
    memcpy(&length, q.index.get(&q.index, 0), sizeof length);
    EXPECT_EQ(5, length);
}

TEST_F(QueueFixture, ArgumentFaultsAreTraced)
{
    ASSERT_EQ(0, initTAVOQueue(&q, 16, 0, 2, 2, 4));
    char buffer[8];
    int len = 8;
    CapturedLog log = captureLog([&] {
        // Both refused inits run on a queue that is already set up, and the calls after them use
        // its slots, so a refusal must leave those callable.
        EXPECT_EQ(-1, initTAVOQueue(&q, -1, 0, 0, 0, 4));
        EXPECT_EQ(-1, initTAVOQueue(&q, 0, 0, 0, -1, 4));
        EXPECT_EQ(-1, q.enque(&q, nullptr, 3));
        EXPECT_EQ(-1, q.enque(&q, "abc", 0));
        EXPECT_EQ(-1, q.deque(&q, nullptr, &len));
        EXPECT_EQ(-1, q.deque(&q, buffer, nullptr));
        EXPECT_EQ(-1, q.expand(&q)); /* increment 0 */
        EXPECT_EQ(-1, q.getSize(nullptr));
        EXPECT_EQ(-1, q.getTotalSize(nullptr));
        EXPECT_EQ(-1, q.getCapacity(nullptr));
        EXPECT_EQ(-1, q.destroy(nullptr));
    });
    EXPECT_EQ(std::vector<std::string>(11, kInvalidArgTrace), log.out);
    // An empty queue is an ordinary outcome for deque, so it fails without a trace.
    CapturedLog silent = captureLog([&] { EXPECT_EQ(-1, q.deque(&q, buffer, &len)); });
    EXPECT_TRUE(silent.out.empty());
}

TEST_F(QueueFixture, MessagesBeyond32BitsAreRefused)
{
    ASSERT_EQ(0, initTAVOQueue(&q, 16, 8, 2, 2, 4));
    ASSERT_EQ(0, enque("abc"));
    char byte = 'x';
    int result = 0;
    // With 3 bytes queued the total would be INT_MAX + 2. The refusal must come before any
    // copying, since only one byte lies behind the pointer, and before any growth, so the capacity
    // is still 16.
    CapturedLog log = captureLog([&] { result = q.enque(&q, &byte, INT_MAX - 1); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
    EXPECT_EQ(16, q.getCapacity(&q));
    EXPECT_EQ("abc", deque());
}

TEST_F(QueueFixture, DestroyLeavesReusableRecord)
{
    ASSERT_EQ(0, initTAVOQueue(&q, 16, 16, 2, 2, 4));
    ASSERT_EQ(0, enque("abc"));
    EXPECT_EQ(0, q.destroy(&q));
    EXPECT_EQ(0, q.getSize(&q));
    // Destroy drops the area to 0, not back to the initial 16.
    EXPECT_EQ(0, q.getCapacity(&q));
    EXPECT_EQ(nullptr, q.data);
    EXPECT_NE(nullptr, q.enque);
    /* the slots stay: a released queue grows from nothing by its increment */
    ASSERT_EQ(0, enque("again"));
    EXPECT_EQ("again", deque());
}

/* Differential test against a std::deque of byte strings with the area size kept by the growth rules. */
TEST(QueueDifferential, RandomOperationsMatchModel)
{
    for (unsigned seed : kSeeds) {
        std::mt19937 rng(seed);
        // Both values can be 0, so some seeds may give a queue that starts without an area or one
        // that cannot grow.
        const int initial = static_cast<int>(rng() % 40);
        const int increment = static_cast<int>(rng() % 24);
        vqueue q;
        ASSERT_EQ(0, initTAVOQueue(&q, initial, increment, static_cast<int>(rng() % 3), 1 + static_cast<int>(rng() % 3),
                                   4 + static_cast<int>(rng() % 5)));
        std::deque<std::string> model;
        int capacity = initial;
        int total = 0;
        for (int step = 0; step < 4000; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            const unsigned op = rng() % 100;
            if (op < 50) {
                std::string message(1 + rng() % 30, static_cast<char>('a' + rng() % 26));
                const int len = static_cast<int>(message.size());
                bool ok = true;
                // Mirrors the growth rule. With capacity 20, increment 5, total 18 and a 10-byte
                // message, 28 needs 25 and then 30.
                while (total + len >= capacity) {
                    if (increment == 0) {
                        ok = false;
                        break;
                    }
                    capacity += increment;
                }
                ASSERT_EQ(ok ? 0 : -1, q.enque(&q, message.data(), len));
                if (ok) {
                    model.push_back(message);
                    total += len;
                }
            } else if (op < 95) {
                char buffer[40];
                // Room runs from 0 to 33 and messages from 1 to 30 bytes, so both refusals and
                // exact fits can occur.
                const int room = static_cast<int>(rng() % 34);
                int len = room;
                const bool ok = !model.empty() && room >= static_cast<int>(model.front().size());
                ASSERT_EQ(ok ? 0 : -1, q.deque(&q, buffer, &len));
                if (ok) {
                    ASSERT_EQ(model.front(), std::string(buffer, static_cast<size_t>(len)));
                    total -= len;
                    model.pop_front();
                    // Integer halving: with initial 10, a capacity of 25 becomes 12 once fewer
                    // than 12 bytes are left, and then stays, as 6 is under 10.
                    if (total < capacity / 2 && capacity / 2 >= initial) capacity /= 2;
                } else {
                    ASSERT_EQ(room, len);
                }
            } else {
                // Reset works only once an area exists, which with initial size 0 means after the
                // first growth.
                const bool ok = q.data != nullptr;
                ASSERT_EQ(ok ? 0 : -1, q.reset(&q));
                if (ok) {
                    model.clear();
                    total = 0;
                }
            }
            ASSERT_EQ(static_cast<int>(model.size()), q.getSize(&q));
            ASSERT_EQ(total, q.getTotalSize(&q));
            ASSERT_EQ(capacity, q.getCapacity(&q));
            ASSERT_EQ(static_cast<int>(model.size()), q.index.getSize(&q.index));
            std::string packed;
            for (const std::string& m : model) packed += m;
            // The remaining messages must lie back to back from the start of the area, so a deque
            // has to close the gap it leaves.
            ASSERT_EQ(packed, std::string(static_cast<const char*>(q.data), packed.size()));
        }
        deleteTAVOQueue(&q);
    }
}

}  // namespace
