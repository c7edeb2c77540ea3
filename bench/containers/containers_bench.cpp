/*
 * Sorted array and resource array against the standard library: lookup of
 * present keys, building by insertion in random order, and the resource
 * array's key lookup, at 64, 512 and 4096 elements.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "foundation/containers/TAVOMisc.h"

namespace {

// The sorted array's benchmarks hand this to initTAVOSortedArray. The result is negative, zero or
// positive as the key sorts before, with or after the element.
int compareInts(const void* key, const void* element)
{
    const int a = *static_cast<const int*>(key);
    const int b = *static_cast<const int*>(element);
    // Subtracting the two tests yields -1, 0 or 1. A plain a - b could overflow for ints far
    // apart, such as INT_MIN and 1.
    return (a > b) - (a < b);
}

/* The wave index's shape in small: an int32 ID then a text key. */
struct Key {
    // compareNames skips this field, so two keys with the same name are equal whatever their IDs.
    // makeKey leaves it 0.
    int id;
    // A name from makeKey takes 19 characters and a terminator, 20 of the 28 bytes: 7 for
    // "speech/", 8 digits and 4 for ".wav".
    char name[28];
};

// The bound of sizeof(Key::name) keeps the comparison inside the field even if a name fills it
// without a terminator.
int compareNames(const void* key, const void* element)
{
    return strncmp(static_cast<const Key*>(key)->name, static_cast<const Key*>(element)->name, sizeof(Key::name));
}

Key makeKey(int n)
{
    // Value-initialisation zeroes the ID and the bytes after the name, so keys made from the same
    // n are identical throughout.
    Key k{};
    snprintf(k.name, sizeof k.name, "speech/%08d.wav", n);
    return k;
}

// Returns n distinct keys in shuffled order. Equal n gives the same order on every call, so the
// containers compared with each other see the same work.
std::vector<int> shuffledKeys(int n)
{
    std::vector<int> keys(static_cast<size_t>(n));
    std::iota(keys.begin(), keys.end(), 0);
    // 0, 1, 2 become 3, 10, 17: still distinct, but no longer equal to their index. The largest,
    // for 4096 elements, is 28668.
    for (int& k : keys) k = k * 7 + 3;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
    return keys;
}

void SortedArrayLookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffledKeys(n);
    vsarray s;
    initTAVOSortedArray(&s, n, 0, sizeof(int), compareInts);
    // Filling happens before the timed loop, so only get is measured.
    for (int k : keys) s.add(&s, &k);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.get(&s, &keys[i]));
        // Wraps by comparison rather than with %, which would add a division to every measured
        // lookup. With 64 keys, index 63 is followed by 0.
        i = i + 1 == keys.size() ? 0 : i + 1;
    }
    deleteTAVOSortedArray(&s);
}

void VectorLowerBoundLookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffledKeys(n);
    std::vector<int> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    size_t i = 0;
    for (auto _ : state) {
        // lower_bound only finds a position and tests no equality; since each probe is present,
        // that position is its match.
        benchmark::DoNotOptimize(std::lower_bound(sorted.begin(), sorted.end(), keys[i]));
        i = i + 1 == keys.size() ? 0 : i + 1;
    }
}

void MapLookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffledKeys(n);
    std::map<int, int> m;
    for (int k : keys) m[k] = k;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(keys[i]));
        i = i + 1 == keys.size() ? 0 : i + 1;
    }
}

/* Insertion: build the whole container from shuffled keys per iteration. */
void SortedArrayInsert(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffledKeys(n);
    for (auto _ : state) {
        // Set-up and deletion lie inside the timed loop, so their cost is part of the figure.
        vsarray s;
        initTAVOSortedArray(&s, 16, 16, sizeof(int), compareInts);
        for (int k : keys) s.add(&s, &k);
        benchmark::DoNotOptimize(s.getAll(&s));
        deleteTAVOSortedArray(&s);
    }
    // Each iteration inserts n keys, so the reported item rate is insertions per second,
    // comparable across sizes.
    state.SetItemsProcessed(state.iterations() * n);
}

void VectorLowerBoundInsert(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffledKeys(n);
    for (auto _ : state) {
        std::vector<int> sorted;
        // The vector starts empty without a reserve, so reallocations are timed along with the
        // search and the shifting of the tail.
        for (int k : keys) sorted.insert(std::lower_bound(sorted.begin(), sorted.end(), k), k);
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void MapInsert(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffledKeys(n);
    for (auto _ : state) {
        std::map<int, int> m;
        for (int k : keys) m.emplace(k, k);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void ResourceArrayKeyLookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> order = shuffledKeys(n);
    tavorcarray rc;
    initTAVOResourceArray(&rc, n, 0, n, sizeof(Key), 64, compareNames);
    std::vector<Key> probes;
    for (int k : order) {
        Key key = makeKey(k);
        rc.acquire(&rc, &key);
        // The probe is built afresh rather than copied from key, whose address went to acquire, so
        // nothing done to key there can show in it.
        probes.push_back(makeKey(k));
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rc.locate(&rc, &probes[i]));
        i = i + 1 == probes.size() ? 0 : i + 1;
    }
    destroyTAVOResourceArray(&rc);
}

void VectorLowerBoundKeyLookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<Key> sorted;
    for (int k : shuffledKeys(n)) sorted.push_back(makeKey(k));
    auto less = [](const Key& a, const Key& b) { return strncmp(a.name, b.name, sizeof a.name) < 0; };
    // Must be copied before the sort: the probes then keep the shuffled order, where sorted ones
    // would walk memory predictably and flatter the search.
    std::vector<Key> probes = sorted;
    std::sort(sorted.begin(), sorted.end(), less);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::lower_bound(sorted.begin(), sorted.end(), probes[i], less));
        i = i + 1 == probes.size() ? 0 : i + 1;
    }
}

void MapKeyLookup(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    auto less = [](const Key& a, const Key& b) { return strncmp(a.name, b.name, sizeof a.name) < 0; };
    // The comparator object is passed in because a lambda's type has no default constructor before
    // C++20.
    std::map<Key, int, decltype(less)> m(less);
    std::vector<Key> probes;
    int id = 0;
    for (int k : shuffledKeys(n)) {
        probes.push_back(makeKey(k));
        m.emplace(makeKey(k), id++);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(probes[i]));
        i = i + 1 == probes.size() ? 0 : i + 1;
    }
}

}  // namespace

// Each Arg becomes state.range(0), the element count of one separate run.
BENCHMARK(SortedArrayLookup)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(VectorLowerBoundLookup)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(MapLookup)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(SortedArrayInsert)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(VectorLowerBoundInsert)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(MapInsert)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(ResourceArrayKeyLookup)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(VectorLowerBoundKeyLookup)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(MapKeyLookup)->Arg(64)->Arg(512)->Arg(4096);

BENCHMARK_MAIN();
