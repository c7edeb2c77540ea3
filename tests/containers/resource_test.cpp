/*
 * Checks a pool that hands out integer IDs, keeps one fixed-size resource for each ID and can bind
 * a key to an ID for lookup. Acquire creates new IDs up to a maximum and reuses released ones only
 * after that; it stores the ID in the key record and enters the key in a sorted key array. Locate,
 * setKey and release depend on that array staying unique and in step with the IDs in use. The
 * random test models this with a slot vector and a map from key text to ID, and compares both
 * after each step.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "foundation/concurrency/ConcurrentAccess.h"
#include "foundation/containers/TAVOMisc.h"

using namespace containers_test;

namespace {

/* A key record: the resource's ID, then the key text the comparator orders by. */
struct Key {
    int id;
    char name[12];
};

struct Resource {
    int value;
    char bytes[8];
};

// Compares the names only, so a probe finds its entry whatever ID it carries.
int compareNames(const void* key, const void* element)
{
    return strncmp(static_cast<const Key*>(key)->name, static_cast<const Key*>(element)->name, sizeof(Key::name));
}

// The record starts zeroed and at most 11 characters are copied, so the name stays terminated. The
// default ID lies outside the pools built here, which makes it visible when acquire overwrites it.
Key key(const char* name, int id = 12345)
{
    Key k{};
    k.id = id;
    strncpy(k.name, name, sizeof k.name - 1);
    return k;
}

bool allZero(const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++) {
        if (b[i] != 0) return false;
    }
    return true;
}

// Tests call init themselves to choose the pool's limits; TearDown destroys whatever pool the
// record holds at the end.
struct ResourceFixture : testing::Test {
    tavorcarray rc{};
    void TearDown() override { destroyTAVOResourceArray(&rc); }
    void init(int initial, int increment, int maxIDs, bool keyed = true)
    {
        ASSERT_EQ(0, initTAVOResourceArray(&rc, initial, increment, maxIDs, sizeof(Key), sizeof(Resource),
                                           keyed ? compareNames : nullptr));
    }
};

struct InitCase {
    const char* name;
    int initial, increment, maxIDs, keySize, resourceSize;
    int result, maxAfter, incrementAfter;
};

TEST(ResourceInit, TableOfCases)
{
    // Without an increment the pool cannot grow, so the maximum 100 drops to the initial 10. An
    // initial count of 20 above a maximum of 10 raises the maximum to 20 and sets the increment to
    // 0. A key must have at least 4 bytes, since the ID sits at its start.
    const std::vector<InitCase> cases = {
        {"fixed pool takes its maximum from the initial count", 10, 0, 100, 8, 4, 0, 10, 0},
        {"initial above maximum fixes the pool", 20, 5, 10, 8, 4, 0, 20, 0},
        {"growing", 4, 2, 16, 8, 4, 0, 16, 2},
        {"key size below 4", 4, 0, 4, 3, 4, -1, 0, 0},
        {"initial count 0", 0, 0, 4, 8, 4, -1, 0, 0},
        {"negative increment", 4, -1, 4, 8, 4, -1, 0, 0},
        {"resource size 0", 4, 0, 4, 8, 0, -1, 0, 0},
        {"maximum 0", 4, 0, 0, 8, 4, -1, 0, 0},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        tavorcarray rc;
        int result = 0;
        CapturedLog log = captureLog([&] {
            result = initTAVOResourceArray(&rc, c.initial, c.increment, c.maxIDs, c.keySize, c.resourceSize, compareNames);
        });
        EXPECT_EQ(c.result, result);
        // Bad sizes are refused without any output; only the null record below leaves a trace.
        EXPECT_TRUE(log.out.empty());
        EXPECT_TRUE(log.err.empty());
        // A refused init leaves nothing to check or destroy, so the last two columns of failing
        // rows are not compared.
        if (result != 0) continue;
        EXPECT_EQ(c.maxAfter, rc.maxIDs);
        EXPECT_EQ(c.incrementAfter, rc.increment);
        // The ID array must get the adjusted maximum, or it would hand out IDs beyond the pool.
        EXPECT_EQ(c.maxAfter, rc.ids.maxIDs);
        EXPECT_EQ(nullptr, rc.mutex);
        destroyTAVOResourceArray(&rc);
    }
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, initTAVOResourceArray(nullptr, 1, 0, 1, 8, 4, nullptr)); });
    EXPECT_EQ(std::vector<std::string>{kInvalidArgTrace}, log.out);
}

TEST_F(ResourceFixture, FixedPoolRunsOut)
{
    // The maximum of 100 is cut to the 10 initial resources, so the eleventh acquire fails.
    init(10, 0, 100);
    for (int i = 0; i < 10; i++) EXPECT_EQ(i, rc.acquire(&rc, nullptr));
    EXPECT_EQ(-1, rc.acquire(&rc, nullptr));
    EXPECT_EQ(10, rc.getSize(&rc));
}

TEST_F(ResourceFixture, KeyedAcquireAndLocate)
{
    init(4, 0, 4);
    Key a = key("alpha");
    int id = rc.acquire(&rc, &a);
    EXPECT_EQ(0, id);
    // Acquire writes the new ID into the caller's key record, replacing the default from key().
    EXPECT_EQ(0, a.id);
    Key b = key("beta");
    EXPECT_EQ(1, rc.acquire(&rc, &b));
    Key probe = key("alpha", -99);
    EXPECT_EQ(0, rc.locate(&rc, &probe));
    Key missing = key("gamma");
    EXPECT_EQ(-1, rc.locate(&rc, &missing));
    EXPECT_TRUE(allZero(rc.get(&rc, 1), sizeof(Resource)));
    Resource r{7, "abc"};
    EXPECT_EQ(0, rc.set(&rc, 1, &r));
    EXPECT_EQ(7, static_cast<Resource*>(rc.get(&rc, 1))->value);
    // Resources lie in one block in ID order, so ID 1 starts sizeof(Resource) bytes after the
    // first.
    EXPECT_EQ(static_cast<char*>(rc.getAll(&rc)) + sizeof(Resource), rc.get(&rc, 1));
}

TEST_F(ResourceFixture, DuplicateKeyUsesUpAnIDButNotTheInUseCount)
{
    init(4, 2, 8);
    Key a = key("alpha");
    ASSERT_EQ(0, rc.acquire(&rc, &a));
    Key again = key("alpha");
    // An ID is created before the key is found to be a duplicate, and is then given back. So
    // getSize counts 2 IDs created while getInuseSize stays at 1, and the name still leads to ID
    // 0.
    EXPECT_EQ(-1, rc.acquire(&rc, &again));
    EXPECT_EQ(2, rc.getSize(&rc));
    EXPECT_EQ(1, rc.getInuseSize(&rc));
    EXPECT_EQ(0, rc.locate(&rc, &again));
}

TEST_F(ResourceFixture, KeyWithoutComparatorIsRefusedWithWarning)
{
    init(4, 0, 4, false);
    Key a = key("alpha");
    int result = 0;
    // Here the refusal comes before any ID is created: the size stays 0, and the next acquire
    // without a key gets ID 0.
    CapturedLog log = captureLog([&] { result = rc.acquire(&rc, &a); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(std::vector<std::string>{warningLine("!!!!!!!!!!! acquireTAVOResource just didn't do anything!")}, log.err);
    EXPECT_EQ(0, rc.getSize(&rc));
    EXPECT_EQ(0, rc.acquire(&rc, nullptr));
    CapturedLog traced = captureLog([&] {
        // The same missing comparator is reported differently here: as a trace line in the
        // standard output part, not as a warning.
        EXPECT_EQ(-1, rc.locate(&rc, &a));
        EXPECT_EQ(-1, rc.setKey(&rc, 0, &a));
    });
    EXPECT_EQ(std::vector<std::string>(2, kInvalidArgTrace), traced.out);
}

TEST_F(ResourceFixture, ReleaseZeroesAndRecycles)
{
    // The maximum equals the initial count, so after three acquires the only way to get an ID is
    // to reuse a released one.
    init(3, 1, 3);
    Key a = key("a"), b = key("b"), c = key("c");
    ASSERT_EQ(0, rc.acquire(&rc, &a));
    ASSERT_EQ(1, rc.acquire(&rc, &b));
    ASSERT_EQ(2, rc.acquire(&rc, &c));
    Resource r{9, "xyz"};
    ASSERT_EQ(0, rc.set(&rc, 1, &r));
    EXPECT_EQ(0, rc.release(&rc, 1));
    // A released ID still counts as created; only the in-use count falls.
    EXPECT_EQ(3, rc.getSize(&rc));
    EXPECT_EQ(2, rc.getInuseSize(&rc));
    EXPECT_EQ(-1, rc.locate(&rc, &b));
    EXPECT_EQ(nullptr, rc.get(&rc, 1));
    // Releasing an ID that is not in use fails quietly, whereas a negative ID is traced as an
    // argument fault.
    CapturedLog log = captureLog([&] { EXPECT_EQ(-1, rc.release(&rc, 1)); });
    EXPECT_TRUE(log.out.empty());
    Key d = key("d");
    EXPECT_EQ(1, rc.acquire(&rc, &d));
    // The value 9 stored under this ID before the release must not reach the next owner.
    EXPECT_TRUE(allZero(rc.get(&rc, 1), sizeof(Resource)));
}

TEST_F(ResourceFixture, ReleasedIDWaitsForMaximum)
{
    init(2, 2, 8);
    for (int i = 0; i < 3; i++) ASSERT_EQ(i, rc.acquire(&rc, nullptr));
    ASSERT_EQ(0, rc.release(&rc, 1));
    // ID 1 is free, but only 3 of 8 possible IDs exist, so a new ID 3 is created first.
    EXPECT_EQ(3, rc.acquire(&rc, nullptr));
}

TEST_F(ResourceFixture, SetKeyKeepsKeysUnique)
{
    init(4, 0, 4);
    Key a = key("alpha"), b = key("beta");
    ASSERT_EQ(0, rc.acquire(&rc, &a));
    ASSERT_EQ(1, rc.acquire(&rc, &b));
    Key taken = key("beta");
    // The name belongs to ID 1, so the change is refused and both old bindings must survive it.
    EXPECT_EQ(-1, rc.setKey(&rc, 0, &taken));
    EXPECT_EQ(0, rc.locate(&rc, &a));
    EXPECT_EQ(1, rc.locate(&rc, &b));
    Key same = key("alpha");
    // An ID may be given its own name again; the uniqueness check must not count the ID's own
    // entry as a clash.
    EXPECT_EQ(0, rc.setKey(&rc, 0, &same));
    EXPECT_EQ(0, rc.locate(&rc, &a));
    Key renamed = key("omega");
    EXPECT_EQ(0, rc.setKey(&rc, 0, &renamed));
    EXPECT_EQ(-1, rc.locate(&rc, &a));
    EXPECT_EQ(0, rc.locate(&rc, &renamed));
    // Renaming replaces the old entry; a count of 3 would mean that "alpha" was left behind.
    EXPECT_EQ(2, rc.keys.getSize(&rc.keys));
}

/*
 * A resource acquired without a key inherits its slot's stale key bytes. Its
 * release must not drop the key another resource now holds under that text.
 */
TEST_F(ResourceFixture, KeylessReleaseLeavesOtherKeysAlone)
{
    init(2, 0, 2);
    Key a = key("alpha");
    ASSERT_EQ(0, rc.acquire(&rc, &a));
    ASSERT_EQ(1, rc.acquire(&rc, nullptr));
    ASSERT_EQ(0, rc.release(&rc, 0));
    ASSERT_EQ(0, rc.acquire(&rc, nullptr)); /* reuses ID 0, stale text "alpha" */
    ASSERT_EQ(0, rc.release(&rc, 1));
    Key again = key("alpha");
    // ID 1 is the only free one, so "alpha" now belongs to it while the slot of ID 0 carries the
    // same text without owning it.
    ASSERT_EQ(1, rc.acquire(&rc, &again));
    ASSERT_EQ(0, rc.release(&rc, 0));
    EXPECT_EQ(1, rc.locate(&rc, &again));
}

TEST_F(ResourceFixture, ArgumentFaultsAreTraced)
{
    init(2, 0, 2);
    Resource r{};
    Key k = key("k");
    CapturedLog log = captureLog([&] {
        EXPECT_EQ(-1, rc.acquire(nullptr, nullptr));
        EXPECT_EQ(-1, rc.locate(&rc, nullptr));
        EXPECT_EQ(-1, rc.release(&rc, -1));
        EXPECT_EQ(-1, rc.set(&rc, 0, &r)); /* not in use */
        EXPECT_EQ(-1, rc.set(&rc, -1, &r));
        EXPECT_EQ(-1, rc.setKey(&rc, 1, &k)); /* not in use */
        EXPECT_EQ(-1, rc.getSize(nullptr));
        EXPECT_EQ(-1, rc.getInuseSize(nullptr));
        EXPECT_EQ(-1, rc.setLock(nullptr, nullptr));
        EXPECT_EQ(-1, destroyTAVOResourceArray(nullptr));
    });
    EXPECT_EQ(std::vector<std::string>(10, kInvalidArgTrace), log.out);
    // For an ID not in use get returns null, while set on the same ID above fails with a trace.
    EXPECT_EQ(nullptr, rc.get(&rc, 0));
    EXPECT_EQ(nullptr, rc.getAll(nullptr));
}

TEST_F(ResourceFixture, RecursiveLockAroundKeyChange)
{
    pthread_mutex_t mutex;
    // The mutex has to be recursive, because one thread takes it twice during setKey.
    ASSERT_EQ(0, initTAVORecursiveMutex(&mutex));
    init(4, 0, 4);
    ASSERT_EQ(0, rc.setLock(&rc, &mutex));
    Key a = key("a");
    ASSERT_EQ(0, rc.acquire(&rc, &a));
    Key b = key("b");
    EXPECT_EQ(0, rc.setKey(&rc, 0, &b)); /* holds the lock while locate takes it again */
    EXPECT_EQ(0, rc.locate(&rc, &b));
    EXPECT_EQ(0, pthread_mutex_trylock(&mutex));
    pthread_mutex_unlock(&mutex);
    // The key array gets no mutex of its own; the pool's lock covers it.
    EXPECT_EQ(nullptr, rc.keys.array.mutex);
    // Detaches the mutex before it is destroyed, because TearDown runs after this local variable
    // is gone. Null is a valid argument here, and lock and unlock then succeed without a mutex.
    EXPECT_EQ(0, rc.setLock(&rc, nullptr));
    EXPECT_EQ(0, rc.lock(&rc));
    EXPECT_EQ(0, rc.unlock(&rc));
    destroyTAVOMutex(&mutex);
}

TEST_F(ResourceFixture, DestroyClearsEverything)
{
    init(4, 0, 4);
    Key a = key("a");
    ASSERT_EQ(0, rc.acquire(&rc, &a));
    EXPECT_EQ(0, destroyTAVOResourceArray(&rc));
    EXPECT_EQ(0, rc.maxIDs);
    // The function slots are cleared as well, so the record cannot be used through them until it
    // is initialised again.
    EXPECT_EQ(nullptr, rc.acquire);
    EXPECT_EQ(nullptr, rc.getAll);
    EXPECT_EQ(nullptr, rc.compare);
    EXPECT_EQ(nullptr, rc.resources.data);
    init(1, 0, 1);
}

TEST(ResourceLimits, OversizedResourcesAreRefused)
{
    tavorcarray rc;
    int result = 0;
    // Four resources of 1073741824 bytes come to 4294967296, more than a 32-bit size can hold, so
    // init must fail with an error line.
    CapturedLog log = captureLog([&] { result = initTAVOResourceArray(&rc, 4, 0, 4, 8, 1 << 30, compareNames); }, 0);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(std::vector<std::string>{errorLine("Unable to allocate array memory")}, log.err);
}

/*
 * Differential test against a std::map from key text to ID plus per-ID
 * resource values, with a small maximum so IDs are reused.
 */
TEST(ResourceDifferential, RandomOperationsMatchModel)
{
    for (unsigned seed : kSeeds) {
        std::mt19937 rng(seed);
        tavorcarray rc;
        // Gives 4 to 15 IDs from an initial 2 with a non-zero increment, so the pool has to grow
        // and then, at its maximum, reuse IDs.
        const int maxIDs = 4 + static_cast<int>(rng() % 12);
        ASSERT_EQ(0, initTAVOResourceArray(&rc, 2, 1 + static_cast<int>(rng() % 3), maxIDs, sizeof(Key),
                                           sizeof(Resource), compareNames));
        // What the model knows of one created ID. Slots are never removed, so their number equals
        // the pool's getSize.
        struct Slot {
            bool inUse = false;
            std::string key; /* empty: acquired without a key */
            int value = 0;
        };
        std::vector<Slot> slots;
        std::map<std::string, int> byKey;
        // Picks one of 20 letters, so that duplicate keys and successful lookups are both
        // frequent.
        auto name = [&] { return std::string(1, static_cast<char>('a' + rng() % 20)); };
        for (int step = 0; step < 4000; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            const int created = static_cast<int>(slots.size());
            // Ranges from -1 to created, so for 3 created IDs it gives -1 to 3 and includes one
            // invalid ID on each side.
            const int id = static_cast<int>(rng() % (created + 2)) - 1;
            const bool inUse = id >= 0 && id < created && slots[id].inUse;
            const std::string text = name();
            Key k = key(text.c_str(), -7);
            const unsigned op = rng() % 100;
            if (op < 35) {
                const bool withKey = rng() % 3 != 0;
                // Predicts the ID: the next new one while below the maximum, then the lowest free
                // one. With all of 4 IDs created and 1 and 3 free, it is 1.
                int next = created < maxIDs ? created : -1;
                for (int i = 0; next < 0 && i < created; i++) {
                    if (!slots[i].inUse) next = i;
                }
                const int got = rc.acquire(&rc, withKey ? &k : nullptr);
                if (next < 0 || (withKey && byKey.count(text))) {
                    ASSERT_EQ(-1, got);
                    if (next == created) slots.push_back(Slot{}); /* the ID was created, then given back */
                } else {
                    ASSERT_EQ(next, got);
                    if (next == created) slots.push_back(Slot{});
                    // The value restarts at 0 because an acquired resource is zeroed.
                    slots[next] = Slot{true, withKey ? text : std::string(), 0};
                    if (withKey) byKey[text] = next;
                }
            } else if (op < 60) {
                ASSERT_EQ(inUse ? 0 : -1, rc.release(&rc, id));
                if (inUse) {
                    if (!slots[id].key.empty()) byKey.erase(slots[id].key);
                    slots[id] = Slot{};
                }
            } else if (op < 70) {
                auto it = byKey.find(text);
                ASSERT_EQ(it == byKey.end() ? -1 : it->second, rc.locate(&rc, &k));
            } else if (op < 80) {
                Resource r{static_cast<int>(rng()), "v"};
                ASSERT_EQ(inUse ? 0 : -1, rc.set(&rc, id, &r));
                if (inUse) slots[id].value = r.value;
            } else if (op < 90) {
                auto owner = byKey.find(text);
                int want = -1;
                // A name held by another ID is refused whether or not this ID is in use. If the ID
                // itself holds the name, the change succeeds.
                if (owner != byKey.end() && owner->second != id) {
                    want = -1;
                } else if (inUse) {
                    want = 0;
                    // A resource acquired without a key has no entry to erase; setKey gives it its
                    // first one.
                    if (!slots[id].key.empty()) byKey.erase(slots[id].key);
                    slots[id].key = text;
                    byKey[text] = id;
                }
                ASSERT_EQ(want, rc.setKey(&rc, id, &k));
            } else {
                Resource* r = static_cast<Resource*>(rc.get(&rc, id));
                ASSERT_EQ(inUse, r != nullptr);
                if (r) {
                    ASSERT_EQ(slots[id].value, r->value);
                }
            }
            int inUseCount = 0;
            for (const Slot& s : slots) inUseCount += s.inUse ? 1 : 0;
            ASSERT_EQ(static_cast<int>(slots.size()), rc.getSize(&rc));
            ASSERT_EQ(inUseCount, rc.getInuseSize(&rc));
            // Resources without a key have no entry here, so this count may be lower than the
            // in-use count.
            ASSERT_EQ(static_cast<int>(byKey.size()), rc.keys.getSize(&rc.keys));
            // Looks up each key again after every step, since one misplaced entry can hide others
            // from a binary search. The probe's ID of -1 must not matter.
            for (const auto& [text, owner] : byKey) {
                Key probe = key(text.c_str(), -1);
                ASSERT_EQ(owner, rc.locate(&rc, &probe)) << "key " << text;
            }
        }
        destroyTAVOResourceArray(&rc);
    }
}

}  // namespace
