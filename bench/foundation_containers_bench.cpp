// Container benchmarks: list queue, list sorts, fixed-bucket hash, pools, arena, arrays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/BlockAllocator.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorBasicArray.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorHashFunctions.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

namespace {

// The links are part of the record, so lists and tables hold the item itself, not a copy, and it
// must outlive them. Key() points into text, so text must not change while the item is in a table.
struct Item : KelvorListLinks<Item> {
    int64_t value = 0;
    int key = 0;
    const char* Key() const { return text.c_str(); }
    std::string text;
};

// --- producer/consumer queue --------------------------------------------------
// Both queues are bounded by the same window of in-flight items, so the
// intrusive queue can recycle a fixed ring of records.
constexpr int64_t queueItems = 10'000'000;
constexpr int64_t window = 1 << 16;

// Runs the producer on its own thread and the consumer on the calling one. pop returns false when
// the queue is empty, and the consumer then simply tries again.
template <class Push, class Pop>
void RunQueue(Push push, Pop pop) {
    std::atomic<int64_t> consumed{0};
    std::thread producer([&] {
        for (int64_t i = 0; i < queueItems; ++i) {
            while (i - consumed.load(std::memory_order_acquire) >= window) std::this_thread::yield();
            push(i);
        }
    });
    int64_t sum = 0;
    for (int64_t got = 0; got < queueItems;) {
        int64_t v;
        if (!pop(v)) continue;
        sum += v;
        // Stored only after pop has copied the value out. The release pairs with the producer's
        // acquire load, so a ring slot is not rewritten while it is still being read: item 65,536
        // reuses slot 0 only once item 0 is counted as consumed.
        consumed.store(++got, std::memory_order_release);
    }
    // The producer uses consumed and push by reference, so it must end before they go out of
    // scope.
    producer.join();
    benchmark::DoNotOptimize(sum);
}

void BM_QueueKelvorList(benchmark::State& state) {
    // Allocated once outside the loop, so the timed part makes no records. Its length must equal
    // the window, or two items in flight could share a slot.
    std::vector<Item> ring(window);
    for (auto _ : state) {
        KelvorList<Item, KFastMutex, 0> queue;
        RunQueue(
            [&](int64_t i) {
                Item& item = ring[static_cast<size_t>(i % window)];
                item.value = i;
                queue.PutFront(&item);
            },
            [&](int64_t& v) {
                // Taking from the end opposite to PutFront makes the queue first in, first out.
                // The ring depends on that order, because the consumed count is taken to mean that
                // the oldest items are free.
                Item* item = queue.RemoveLast();
                if (!item) return false;
                v = item->value;
                return true;
            });
    }
    state.SetItemsProcessed(state.iterations() * queueItems);
}
BENCHMARK(BM_QueueKelvorList)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_QueueStdDeque(benchmark::State& state) {
    for (auto _ : state) {
        std::deque<int64_t> queue;
        std::mutex lock;
        RunQueue(
            [&](int64_t i) {
                // The list gets its mutex type as a template argument, while the deque needs a
                // lock around each operation. In pop one guard spans both the empty test and the
                // removal.
                std::lock_guard guard(lock);
                queue.push_back(i);
            },
            [&](int64_t& v) {
                std::lock_guard guard(lock);
                if (queue.empty()) return false;
                v = queue.front();
                queue.pop_front();
                return true;
            });
    }
    state.SetItemsProcessed(state.iterations() * queueItems);
}
BENCHMARK(BM_QueueStdDeque)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// --- list sorts -----------------------------------------------------------------
// Each iteration relinks the list in a fixed random order and sorts it; the
// relink alone is measured as BM_SortRelinkOnly.
struct SortFixture {
    // The fixed seed gives the same keys and order in each run, so results can be compared. order
    // and list point into items, which must therefore never be resized after this.
    explicit SortFixture(int n) : items(static_cast<size_t>(n)) {
        std::mt19937 random(7);
        for (auto& item : items) item.key = static_cast<int>(random());
        for (auto& item : items) order.push_back(&item);
        std::shuffle(order.begin(), order.end(), random);
    }
    // Rebuilds the shuffled order, since a second sort would otherwise meet a list already sorted.
    // The list is emptied first because an item's links can serve only one place at a time.
    void Relink() {
        list.Clear(false);
        for (Item* item : order) list.PutRear(item);
    }
    std::vector<Item> items;
    std::vector<Item*> order;
    KelvorList<Item, KNullMutex, 0> list;
};

// Compares instead of subtracting, because the keys span the whole int range: -2,000,000,000 minus
// 2,000,000,000 does not fit in an int.
int CompareItems(Item* a, Item* b) { return a->key < b->key ? -1 : a->key > b->key; }
// LargeSort passes the addresses of item pointers rather than the items, so one level is taken off
// before the same comparison.
int CompareItemSlots(Item* const* a, Item* const* b) { return CompareItems(*a, *b); }

// Subtract this time from that of a sort at the same size to get the cost of sorting alone.
void BM_SortRelinkOnly(benchmark::State& state) {
    SortFixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) f.Relink();
}

void BM_SmallSort(benchmark::State& state) {
    SortFixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        f.Relink();
        f.list.SmallSort(CompareItems);
    }
}

void BM_LargeSort(benchmark::State& state) {
    SortFixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        f.Relink();
        f.list.LargeSort(CompareItemSlots);
    }
}
// Starts with an arrow, so it only works directly after a BENCHMARK(...) expression. One shared
// list keeps the sizes equal across the three benchmarks.
#define SORT_SIZES ->Arg(5)->Arg(10)->Arg(20)->Arg(30)->Arg(50)->Arg(100)->Arg(500)->Arg(5000)
BENCHMARK(BM_SortRelinkOnly) SORT_SIZES;
BENCHMARK(BM_SmallSort) SORT_SIZES;
BENCHMARK(BM_LargeSort) SORT_SIZES;

// --- fixed-bucket hash vs unordered_map -------------------------------------------
std::vector<std::string> Keys(int64_t n) {
    std::vector<std::string> keys;
    // Key 98 is "/backup/folder1/file98". The file number makes each key unique, while the long
    // common beginning makes comparing strings cost something, as with real paths.
    for (int64_t i = 0; i < n; ++i)
        keys.push_back("/backup/folder" + std::to_string(i % 97) + "/file" + std::to_string(i));
    return keys;
}

void BM_KelvorHash100Lookup(benchmark::State& state) {
    auto keys = Keys(state.range(0));
    std::vector<Item> items(keys.size());
    // The number of buckets stays at 100, so the average load grows with the argument: 10 items
    // per bucket at 1,000 keys and 1,000 at 100,000.
    KelvorHash<Item, const char*, const char*, 100, KNullMutex, 0> table(StringHash, StringCompare);
    for (size_t i = 0; i < keys.size(); ++i) {
        // The text must be set before Insert, since the table finds an item's key through it.
        items[i].text = keys[i];
        table.Insert(&items[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        // The key looked up is another copy of the string than the one in the item, so a hit needs
        // a comparison of the characters. Every lookup is a hit.
        benchmark::DoNotOptimize(table.Lookup(keys[i].c_str()));
        if (++i == keys.size()) i = 0;
    }
}
BENCHMARK(BM_KelvorHash100Lookup)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_UnorderedMapLookup(benchmark::State& state) {
    auto keys = Keys(state.range(0));
    std::unordered_map<std::string, int64_t> table;
    for (size_t i = 0; i < keys.size(); ++i) table.emplace(keys[i], static_cast<int64_t>(i));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(keys[i]));
        if (++i == keys.size()) i = 0;
    }
}
BENCHMARK(BM_UnorderedMapLookup)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_KelvorHash100Insert(benchmark::State& state) {
    auto keys = Keys(state.range(0));
    std::vector<Item> items(keys.size());
    // The strings are copied before the timing starts, so the loop below measures hashing and
    // linking, plus building and destroying the table.
    for (size_t i = 0; i < keys.size(); ++i) items[i].text = keys[i];
    for (auto _ : state) {
        KelvorHash<Item, const char*, const char*, 100, KNullMutex, 0> table(StringHash, StringCompare);
        for (auto& item : items) table.Insert(&item);
        benchmark::DoNotOptimize(table.Count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KelvorHash100Insert)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_UnorderedMapInsert(benchmark::State& state) {
    auto keys = Keys(state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::string, int64_t> table;
        // Unlike the intrusive table, each emplace allocates a node and copies the key into it,
        // and that cost is part of the comparison.
        for (auto& k : keys) table.emplace(k, 0);
        benchmark::DoNotOptimize(table.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnorderedMapInsert)->Arg(1000)->Arg(10000)->Arg(100000);

// --- pools -------------------------------------------------------------------------
constexpr int poolBatch = 16;

void BM_PoolGetRelease(benchmark::State& state) {
    // Static, so all threads of a run share one pool and compete for its lock. At four threads at
    // most 4 x 16 = 64 items are out at once.
    static KelvorLAS<Item, Item, KFastMutex> pool(64, 25);
    Item* held[poolBatch];
    for (auto _ : state) {
        for (Item*& h : held) h = pool.Get();
        for (Item* h : held) pool.Release(h);
    }
    // Each thread reports its own count and the library adds them up.
    state.SetItemsProcessed(state.iterations() * poolBatch);
}
BENCHMARK(BM_PoolGetRelease)->Threads(1)->Threads(4)->UseRealTime();

void BM_NewDelete(benchmark::State& state) {
    Item* held[poolBatch];
    for (auto _ : state) {
        for (Item*& h : held) h = new Item;
        // Makes the pointers visible to the outside, so the compiler can't drop the matching new
        // and delete pairs.
        benchmark::DoNotOptimize(held);
        for (Item* h : held) delete h;
    }
    state.SetItemsProcessed(state.iterations() * poolBatch);
}
BENCHMARK(BM_NewDelete)->Threads(1)->Threads(4)->UseRealTime();

// --- arena -------------------------------------------------------------------------
constexpr int arenaBatch = 10000;

std::vector<size_t> ArenaSizes() {
    std::mt19937 random(11);
    std::vector<size_t> sizes;
    // The remainder is 0 to 168, so sizes run from 32 to 200 bytes. The fixed seed gives the arena
    // and malloc the same sequence.
    for (int i = 0; i < arenaBatch; ++i) sizes.push_back(32 + random() % 169);
    return sizes;
}

void BM_ArenaAlloc(benchmark::State& state) {
    auto sizes = ArenaSizes();
    BlockAllocator arena(65536);
    for (auto _ : state) {
        for (size_t n : sizes) benchmark::DoNotOptimize(arena.Alloc(n));
        // One reset per batch takes the place of 10,000 single frees. Without it the arena would
        // keep growing over the iterations.
        arena.Reset(false);
    }
    state.SetItemsProcessed(state.iterations() * arenaBatch);
}
BENCHMARK(BM_ArenaAlloc);

void BM_MallocFree(benchmark::State& state) {
    auto sizes = ArenaSizes();
    std::vector<void*> blocks(sizes.size());
    for (auto _ : state) {
        for (size_t i = 0; i < sizes.size(); ++i) blocks[i] = std::malloc(sizes[i]);
        benchmark::DoNotOptimize(blocks.data());
        // Freed only after the whole batch is allocated, so as many blocks are alive at once as in
        // the arena.
        for (void* p : blocks) std::free(p);
    }
    state.SetItemsProcessed(state.iterations() * arenaBatch);
}
BENCHMARK(BM_MallocFree);

// --- arrays ------------------------------------------------------------------------
constexpr int appends = 10'000'000;

void BM_BasicArrayAppend(benchmark::State& state) {
    for (auto _ : state) {
        // Built anew in each iteration, so all the growth up to 10,000,000 elements is timed.
        KelvorBasicArray<long, KNullMutex> array(0, 50, 25);
        for (int i = 0; i < appends; ++i) array.Append(i);
        benchmark::DoNotOptimize(array.Count());
    }
    state.SetItemsProcessed(state.iterations() * appends);
}
BENCHMARK(BM_BasicArrayAppend)->Unit(benchmark::kMillisecond);

void BM_VectorPushBack(benchmark::State& state) {
    for (auto _ : state) {
        // No reserve, so the vector too pays for each reallocation on the way.
        std::vector<long> array;
        for (int i = 0; i < appends; ++i) array.push_back(i);
        benchmark::DoNotOptimize(array.data());
    }
    state.SetItemsProcessed(state.iterations() * appends);
}
BENCHMARK(BM_VectorPushBack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
