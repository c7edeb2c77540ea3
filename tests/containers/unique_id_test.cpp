/*
 * Exercises an array that hands out integer IDs and keeps one info record for each, called through
 * function pointers in its struct. create gives out new IDs in ascending order until the maximum
 * has been created, and only then reuses the lowest recycled one. recycle marks a record as free
 * with an id of -1, so getInfo returns null for it while the record stays counted in the size.
 * Each test must initialise the array before using its slots, and the last one compares random
 * operations with a plain vector of records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "foundation/containers/TAVOMisc.h"

using namespace containers_test;

namespace {

// The id has to come first, because the container itself reads and writes the leading int of each
// record.
struct Info {
    int id;
    int data;
};

struct UniqueIDFixture : testing::Test {
    tavouniqueidarray ids{};
    void TearDown() override { destroyUniqueIDArray(&ids); }
    std::vector<int> create(int n)
    {
        std::vector<int> got;
        for (int i = 0; i < n; i++) got.push_back(ids.create(&ids));
        return got;
    }
};

struct InitCase {
    const char* name;
    int initial, increment, maxIDs, infoSize;
    int result;
    int elementSize;
};

TEST(UniqueIDInit, TableOfCases)
{
    // The last two cases can't work: a maximum of 3 is below the initial 5, and with an increment
    // of 0 five slots can't grow to 10. An info size of 1 becomes 4 to hold the int id.
    const std::vector<InitCase> cases = {
        {"fixed", 4, 0, 4, 8, 0, 8},
        {"growing", 2, 2, 8, 8, 0, 8},
        {"no IDs at all", 0, 0, 0, 8, 0, 8},
        {"info size raised to 4", 1, 0, 1, 1, 0, 4},
        {"maximum below initial", 5, 1, 3, 8, -1, 0},
        {"must grow without increment", 5, 0, 10, 8, -1, 0},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        tavouniqueidarray ids;
        int result = 0;
        CapturedLog log = captureLog([&] { result = initUniqueIDArray(&ids, c.initial, c.increment, c.maxIDs, c.infoSize); });
        EXPECT_EQ(c.result, result);
        EXPECT_TRUE(log.out.empty());
        EXPECT_TRUE(log.err.empty());
        // The remaining checks call through the slots, so they need a successful init.
        if (result != 0) continue;
        EXPECT_EQ(c.elementSize, ids.array.getElementSize(&ids.array));
        EXPECT_EQ(0, ids.getSize(&ids));
        destroyUniqueIDArray(&ids);
    }
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, initUniqueIDArray(nullptr, 1, 0, 1, 4)); });
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
}

TEST_F(UniqueIDFixture, FixedPoolReusesLowestFreeID)
{
    ASSERT_EQ(0, initUniqueIDArray(&ids, 4, 0, 4, sizeof(Info)));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, -1}), create(5));
    EXPECT_EQ(0, ids.recycle(&ids, 2));
    EXPECT_EQ(2, ids.create(&ids));
    EXPECT_EQ(0, ids.recycle(&ids, 3));
    EXPECT_EQ(0, ids.recycle(&ids, 1));
    // Both 3 and 1 are free; the lowest wins, although 3 was recycled first.
    EXPECT_EQ(1, ids.create(&ids));
}

TEST_F(UniqueIDFixture, RecycledIDWaitsUntilAllAreCreated)
{
    ASSERT_EQ(0, initUniqueIDArray(&ids, 2, 2, 8, sizeof(Info)));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), create(3));
    EXPECT_EQ(0, ids.recycle(&ids, 0));
    // Only three of the eight possible IDs exist, so create makes 3 and leaves 0 free.
    EXPECT_EQ(3, ids.create(&ids));
    EXPECT_EQ(4, ids.getSize(&ids));
}

TEST_F(UniqueIDFixture, NoIDsEver)
{
    ASSERT_EQ(0, initUniqueIDArray(&ids, 0, 0, 0, sizeof(Info)));
    EXPECT_EQ((std::vector<int>{-1, -1}), create(2));
}

TEST_F(UniqueIDFixture, RecycleTwiceIsTraced)
{
    ASSERT_EQ(0, initUniqueIDArray(&ids, 3, 0, 3, sizeof(Info)));
    create(3);
    EXPECT_EQ(0, ids.recycle(&ids, 1));
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, ids.recycle(&ids, 1));
        EXPECT_EQ(-1, ids.recycle(&ids, 7));
        EXPECT_EQ(-1, ids.recycle(&ids, -1));
    });
    EXPECT_EQ(std::vector<std::string>(3, kInvalidArgTrace), log.out);
    // Recycling doesn't shrink the size, which counts created IDs whether free or not.
    EXPECT_EQ(3, ids.getSize(&ids));
}

TEST_F(UniqueIDFixture, InfoOnlyForIDsInUse)
{
    ASSERT_EQ(0, initUniqueIDArray(&ids, 2, 2, 8, sizeof(Info)));
    create(3);
    ids.recycle(&ids, 1);
    EXPECT_EQ(3, ids.getSize(&ids));
    EXPECT_EQ(nullptr, ids.getInfo(&ids, 1));
    EXPECT_EQ(nullptr, ids.getInfo(&ids, 3));
    EXPECT_EQ(nullptr, ids.getInfo(&ids, -1));
    ASSERT_NE(nullptr, ids.getInfo(&ids, 2));
    EXPECT_EQ(2, static_cast<Info*>(ids.getInfo(&ids, 2))->id);
}

TEST_F(UniqueIDFixture, SetInfoNeedsTheSameID)
{
    ASSERT_EQ(0, initUniqueIDArray(&ids, 2, 0, 2, sizeof(Info)));
    create(2);
    Info right{1, 42};
    Info wrong{0, 43};
    EXPECT_EQ(0, ids.setInfo(&ids, 1, &right));
    CapturedLog log = captureLog([&] {
        // The record's id must equal the ID it is stored under, so setInfo can't change an ID; the
        // refused call leaves 42 in place.
        EXPECT_EQ(-1, ids.setInfo(&ids, 1, &wrong));
        EXPECT_EQ(-1, ids.setInfo(&ids, -1, &right));
        EXPECT_EQ(-1, ids.setInfo(&ids, 0, nullptr));
    });
    EXPECT_EQ(std::vector<std::string>(3, kInvalidArgTrace), log.out);
    EXPECT_EQ(42, static_cast<Info*>(ids.getInfo(&ids, 1))->data);
}

TEST_F(UniqueIDFixture, ReusedIDKeepsPreviousHoldersBytes)
{
    ASSERT_EQ(0, initUniqueIDArray(&ids, 2, 0, 2, sizeof(Info)));
    create(2);
    Info info{0, 1234};
    ASSERT_EQ(0, ids.setInfo(&ids, 0, &info));
    ASSERT_EQ(0, ids.recycle(&ids, 0));
    EXPECT_EQ(-1, static_cast<Info*>(ids.array.get(&ids.array, 0))->id);
    ASSERT_EQ(0, ids.create(&ids));
    // Reuse restores only the id, so a caller that needs a fresh record must overwrite the rest
    // through setInfo.
    EXPECT_EQ(1234, static_cast<Info*>(ids.getInfo(&ids, 0))->data);
}

TEST_F(UniqueIDFixture, DestroyClearsSlots)
{
    ASSERT_EQ(0, initUniqueIDArray(&ids, 2, 0, 2, sizeof(Info)));
    create(1);
    EXPECT_EQ(0, destroyUniqueIDArray(&ids));
    EXPECT_EQ(nullptr, ids.create);
    EXPECT_EQ(nullptr, ids.getSize);
    EXPECT_EQ(0, ids.array.size);
    EXPECT_EQ(nullptr, ids.array.data);
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, destroyUniqueIDArray(nullptr)); });
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
    ASSERT_EQ(0, initUniqueIDArray(&ids, 2, 0, 2, sizeof(Info)));
}

TEST_F(UniqueIDFixture, OversizedInfoRecordsAreRefused)
{
    /* 2 x 2^30 bytes does not fit a signed 32-bit size */
    int result = 0;
    CapturedLog log = captureLog([&] { result = initUniqueIDArray(&ids, 2, 0, 2, 1 << 30); }, 0);
    EXPECT_EQ(-1, result);
    // An allocation failure is reported as an error line, not as an invalid argument trace.
    EXPECT_EQ(std::vector<std::string>{errorLine("Unable to allocate array memory")}, log.err);
    ASSERT_EQ(0, initUniqueIDArray(&ids, 1, 0, 1, 4));
}

/* Differential test against a model of created count, free set and info bytes. */
TEST(UniqueIDDifferential, RandomOperationsMatchModel)
{
    for (unsigned seed : kSeeds) {
        std::mt19937 rng(seed);
        const int initial = static_cast<int>(rng() % 4);
        // maxIDs exceeds initial by 1 to 20, so the array has to grow before it is full, and the
        // increment below is at least 1.
        const int maxIDs = initial + 1 + static_cast<int>(rng() % 20);
        tavouniqueidarray ids;
        ASSERT_EQ(0, initUniqueIDArray(&ids, initial, 1 + static_cast<int>(rng() % 3), maxIDs, sizeof(Info)));
        std::vector<Info> infos; /* one per created ID; id -1 when free */
        for (int step = 0; step < 4000; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            const int created = static_cast<int>(infos.size());
            // Runs from -1 to created + 1, so with 5 created it tries -1 and the uncreated 5 and 6
            // as well.
            const int id = static_cast<int>(rng() % (created + 3)) - 1;
            const bool inUse = id >= 0 && id < created && infos[id].id == id;
            const unsigned op = rng() % 100;
            if (op < 35) {
                int want = -1;
                if (created < maxIDs) {
                    want = created;
                    infos.push_back(Info{created, 0});
                } else {
                    // Reached only once the maximum exists: finds the lowest free ID, or leaves
                    // want at -1 when all are in use.
                    for (int i = 0; i < created && want < 0; i++) {
                        if (infos[i].id < 0) want = i;
                    }
                    if (want >= 0) infos[want].id = want;
                }
                ASSERT_EQ(want, ids.create(&ids));
            } else if (op < 65) {
                ASSERT_EQ(inUse ? 0 : -1, ids.recycle(&ids, id));
                if (inUse) infos[id].id = -1;
            } else if (op < 85) {
                Info info{rng() % 4 == 0 ? id + 1 : id, static_cast<int>(rng())};
                // A free record holds -1 while info.id is 0 or more here, so free IDs are refused
                // as well as mismatched ones.
                const bool accepted = id >= 0 && id < created && infos[id].id == info.id;
                ASSERT_EQ(accepted ? 0 : -1, ids.setInfo(&ids, id, &info));
                if (accepted) infos[id] = info;
            } else {
                Info* got = static_cast<Info*>(ids.getInfo(&ids, id));
                ASSERT_EQ(inUse, got != nullptr);
            }
            ASSERT_EQ(static_cast<int>(infos.size()), ids.getSize(&ids));
            // memcmp must not be given a null pointer, even for zero bytes, and data() may be null
            // for an empty vector.
            if (!infos.empty()) {
                // Info is two ints without padding, so raw bytes can be compared, leftover data of
                // free records included.
                ASSERT_EQ(0, memcmp(infos.data(), ids.array.getAll(&ids.array), infos.size() * sizeof(Info)));
            }
        }
        destroyUniqueIDArray(&ids);
    }
}

}  // namespace
