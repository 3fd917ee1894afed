/*
 * Checks the hash and compare functions and the KelvorHash table built on them. A table is given
 * one function of each kind: the hash picks the bucket, the comparison finds the key among the
 * elements there. Elements are linked in through their own links, so the table need not own them,
 * and the tests keep them in an Owned holder or delete them explicitly. Each bucket can be locked
 * by itself, and a walk or a removal iteration holds the lock of the bucket it stands in. Several
 * tests therefore use a second thread to prove that no bucket stayed locked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorHashFunctions.h"
#include "foundation/KelvorListLinks.h"
#include "tests/foundation/ContainerTestSupport.h"

namespace {

TEST(HashFunctions, GoldenValues) {
    // A modulus of 0 returns the full 32-bit hash, any other value reduces it. Null and the empty
    // text both hash to 0.
    EXPECT_EQ(StringHash("", 0), 0u);
    EXPECT_EQ(StringHash(nullptr, 0), 0u);
    EXPECT_EQ(IStringHash("ABC", 0), StringHash("abc", 0));
    EXPECT_NE(StringHash("ABC", 0), StringHash("abc", 0));
    // The characters @ and [ stand directly before A and after Z in ASCII. They catch a case
    // folding whose range is one too wide at either end.
    EXPECT_EQ(IStringHash("A-Z[@]", 0), StringHash("a-z[@]", 0));
    // One-at-a-time reference values.
    EXPECT_EQ(StringHash("a", 0), 0xca2e9442u);
    EXPECT_EQ(StringHash("The quick brown fox jumps over the lazy dog", 0), 0x519e91f5u);
    EXPECT_EQ(StringHash("a", 10), 0xca2e9442u % 10);
    EXPECT_EQ(ByteHash("a\0b", 3, 0), ByteHash("a\0b", 3, 0));
    EXPECT_EQ(ByteHash("abc", 3, 7), StringHash("abc", 7));
    EXPECT_EQ(CStrHash(CStr("abc"), 100), StringHash("abc", 100));

    // The int is taken as unsigned before the modulo: -1 becomes 4294967295, which leaves 95 for
    // 100 and can never give a negative bucket.
    EXPECT_EQ(IntHash(-1, 100), 95u);
    EXPECT_EQ(IntHash(-1, 0), 4294967295u);
    EXPECT_EQ(UIntHash(123, 10), 3u);
    // Int64Hash works on the low 32 bits, so 2^32 + 7 hashes like 7. ULongHash below uses the
    // whole value: 4294967303 modulo 10 is 3.
    EXPECT_EQ(Int64Hash((int64_t{1} << 32) + 7, 10), 7u);
    EXPECT_EQ(ULongHash((uint64_t{1} << 32) + 7, 10), ((uint64_t{1} << 32) + 7) % 10);
}

TEST(HashFunctions, CompareTable) {
    EXPECT_EQ(StringCompare("a", "a"), 0);
    EXPECT_NE(StringCompare("a", "A"), 0);
    EXPECT_EQ(IStringCompare("abc", "ABC"), 0);
    // Null is a legal argument: it differs from a text and equals another null.
    EXPECT_NE(StringCompare(nullptr, "a"), 0);
    EXPECT_EQ(StringCompare(nullptr, nullptr), 0);
    EXPECT_EQ(CStrCompare(CStr("x"), CStr("x")), 0);
    // The sign is that of the second argument minus the first: 5 - 3 gives 2. The 64-bit
    // comparisons keep this direction but return just -1, 0 or 1, as a difference may not fit in
    // an int.
    EXPECT_EQ(IntCompare(3, 5), 2);
    EXPECT_EQ(IntCompare(5, 5), 0);
    EXPECT_EQ(UIntCompare(5, 3), -2);
    EXPECT_EQ(Int64Compare(1, 2), 1);
    EXPECT_EQ(Int64Compare(2, 1), -1);
    EXPECT_EQ(Int64Compare(7, 7), 0);
    // All 64 bits count: keys that differ only above bit 31 are different.
    EXPECT_EQ(ULongCompare(uint64_t{1} << 32, 0), -1);
    // Both keys have the same low 32 bits, so a comparison narrowed to int would call them equal.
    EXPECT_EQ(ULongCompare(5, (uint64_t{1} << 40) | 5), 1);
    EXPECT_EQ(ULongCompare(uint64_t{9} << 40, uint64_t{9} << 40), 0);
}

// A record keyed by text on a table (slot 0).
struct Entry : KelvorListLinks<Entry> {
    // The census is optional. Without one, as in the entries made by Owned, neither construction
    // nor destruction is counted.
    Entry(std::string keyText, Census* census = nullptr) : key(std::move(keyText)), counter(census) {
        if (counter) ++counter->made;
    }
    ~Entry() {
        if (counter) ++counter->destroyed;
    }
    // The pointer refers to the entry's own string, so the key must not change while the entry is
    // linked: it would then belong in another bucket.
    const char* Key() const { return key.c_str(); }
    std::string key;
    Census* counter;
};

// The mutex parameter decides whether the table can be shared: KNullMutex for one thread,
// KFastMutex where several use it. The final 0 is the link slot of Entry.
template <int Buckets, class Mutex = KNullMutex>
using TextTable = KelvorHash<Entry, const char*, const char*, Buckets, Mutex, 0>;

template <class Table>
std::vector<std::string> WalkKeys(const Table& table) {
    std::vector<std::string> keys;
    // The loop runs until Current is null, so the walk reaches its end and keeps no bucket locked.
    for (typename Table::KelvorHashWalker walk(table); Entry* e = walk.Current(); walk.Advance())
        keys.push_back(e->key);
    return keys;
}

struct Owned {
    std::vector<std::unique_ptr<Entry>> entries;
    // Each entry is allocated separately, so the returned pointer stays valid when the vector
    // grows.
    Entry* Make(const std::string& key) {
        entries.push_back(std::make_unique<Entry>(key));
        return entries.back().get();
    }
};

TEST(KelvorHash, EmptyTable) {
    TextTable<10> table(StringHash, StringCompare);
    EXPECT_EQ(table.Lookup("x"), nullptr);
    Entry* cursor = nullptr;
    // The odd start value shows that an empty table leaves bucket untouched: no bucket is held and
    // there is nothing to cancel.
    int bucket = 1234;
    EXPECT_EQ(table.BeginRemovalIteration(cursor, bucket), nullptr);
    EXPECT_EQ(bucket, 1234);
    EXPECT_EQ(table.RemoveAndReturn("x"), nullptr);
    EXPECT_EQ(table.Count(), 0);
}

// Walk order: bucket by bucket (StringHash modulo 10), insertion order inside one.
TEST(KelvorHash, WalkOrderIsBucketThenInsertion) {
    Owned owned;
    TextTable<10> table(StringHash, StringCompare);
    std::vector<std::string> names = {"name", "size", "mtime", "etag", "type", "id", "path", "owner", "mode"};
    for (const auto& n : names) table.Insert(owned.Make(n));

    std::vector<std::pair<unsigned, size_t>> order;
    // The expected order is computed, not written down: each name's bucket is paired with its
    // insertion index, and the stable sort by bucket keeps insertion order among equals.
    for (size_t i = 0; i < names.size(); ++i) order.emplace_back(StringHash(names[i].c_str(), 10), i);
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::string> expected;
    for (auto& [bucket, index] : order) expected.push_back(names[index]);
    EXPECT_EQ(WalkKeys(table), expected);

    // With one bucket everything hashes to 0, so the walk must give plain insertion order.
    TextTable<1> single(StringHash, StringCompare);
    Owned more;
    for (const auto& n : names) single.Insert(more.Make(n));
    EXPECT_EQ(WalkKeys(single), names);
}

TEST(KelvorHash, EqualKeysFoundInInsertionOrder) {
    Owned owned;
    TextTable<10> table(StringHash, StringCompare);
    Entry* first = owned.Make("dup");
    Entry* second = owned.Make("dup");
    table.Insert(first);
    table.Insert(second);
    EXPECT_EQ(table.Count(), 2);
    EXPECT_EQ(table.Lookup("dup"), first);
    // Removal by key takes the same element Lookup finds, the oldest one, and the second then
    // becomes visible.
    EXPECT_EQ(table.RemoveAndReturn("dup"), first);
    EXPECT_EQ(table.Lookup("dup"), second);
    EXPECT_EQ(table.Count(), 1);
    EXPECT_EQ(table.RemoveAndReturn("absent"), nullptr);
    EXPECT_EQ(table.Count(), 1);
}

TEST(KelvorHash, ClearWithAndWithoutDeletion) {
    Census census;
    TextTable<10> table(StringHash, StringCompare);
    std::vector<std::unique_ptr<Entry>> kept;
    for (int i = 0; i < 5; ++i) kept.push_back(std::make_unique<Entry>(std::to_string(i), &census));
    for (auto& e : kept) table.Insert(e.get());
    // Clearing without deletion leaves the entries alive and fit to be inserted again, which the
    // second half of the test does.
    table.Clear(false);
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(census.Alive(), 5);

    // release gives up the test's ownership, so Clear(true) is now what deletes the entries.
    for (auto& e : kept) table.Insert(e.release());
    table.Clear(true);
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(census.Alive(), 0);
}

TEST(KelvorHash, RemovalWalkEmptiesTableAndUnlocksEveryBucket) {
    Census census;
    TextTable<7, KFastMutex> table(StringHash, StringCompare);
    for (int i = 0; i < 40; ++i) table.Insert(new Entry(std::to_string(i), &census));
    for (TextTable<7, KFastMutex>::KelvorHashWalker walk(table); Entry* e = walk.Current(); walk.Advance()) {
        // The walk must have noted the follower before handing out e, because e is gone when
        // Advance runs. Remove also takes the lock of a bucket the walk already holds.
        table.Remove(e);
        delete e;
    }
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(census.Alive(), 0);
    // The probe has to be another thread: the mutex can be taken again by the thread that holds
    // it, so a forgotten lock would go unnoticed here. In the probe it would block and join would
    // not return.
    std::thread probe([&] {
        for (int i = 0; i < 40; ++i) {
            std::string key = std::to_string(i);
            table.LockBucket(key.c_str());
            table.UnlockBucket(key.c_str());
        }
    });
    probe.join();
}

TEST(KelvorHash, MapStopsWhenFunctionSaysSo) {
    Owned owned;
    TextTable<10, KFastMutex> table(StringHash, StringCompare);
    for (int i = 0; i < 10; ++i) table.Insert(owned.Make(std::to_string(i)));
    int calls = 0;
    // The function returns true for the first two calls and false for the third, which ends the
    // walk after 3 of the 10 entries.
    table.Map([](Entry*, void* context) { return ++*static_cast<int*>(context) < 3; }, &calls);
    EXPECT_EQ(calls, 3);
    // The walk was cancelled: another thread can lock every bucket.
    std::thread probe([&] {
        for (int i = 0; i < 10; ++i) EXPECT_NE(table.Lookup(std::to_string(i).c_str()), nullptr);
    });
    probe.join();
}

TEST(KelvorHash, CancelledRawWalkReleasesItsBucket) {
    Owned owned;
    TextTable<10, KFastMutex> table(StringHash, StringCompare);
    table.Insert(owned.Make("only"));
    Entry* cursor = nullptr;
    int bucket = -1;
    ASSERT_NE(table.BeginRemovalIteration(cursor, bucket), nullptr);
    // BeginRemovalIteration stored the number of the bucket it locked, and the cancel needs that
    // number to release it. Buckets run from 0 to 9, so 10 is out of range.
    table.CancelIteration(bucket);
    table.CancelIteration(10);  // outside the table: nothing
    std::thread probe([&] { EXPECT_NE(table.Lookup("only"), nullptr); });
    probe.join();
}

// An element whose key hashes to 64-bit ids.
struct Chunk : KelvorListLinks<Chunk> {
    int64_t Key() const { return id; }
    int64_t id = 0;
};

TEST(KelvorHash, IntegerKeysAndForeignRemoval) {
    KelvorHash<Chunk, int64_t, int64_t, 10, KNullMutex, 0> table(Int64Hash, Int64Compare);
    Chunk a, b, stranger;
    a.id = 7;
    // The ids 7, 2^32 + 7 and 17 all hash to bucket 7. Lookup must therefore compare whole keys,
    // and Remove must notice that stranger, though it belongs in that bucket, is not linked there.
    b.id = (int64_t{1} << 32) + 7;  // same bucket, different key
    stranger.id = 17;
    table.Insert(&a);
    table.Insert(&b);
    EXPECT_EQ(table.Lookup(b.id), &b);
    EXPECT_EQ(table.Lookup(7), &a);
#ifdef NDEBUG
    EXPECT_FALSE(table.Remove(&stranger));
    EXPECT_EQ(table.Count(), 2);
#endif
    EXPECT_TRUE(table.Remove(&a));
    EXPECT_EQ(table.Lookup(7), nullptr);
    EXPECT_EQ(table.Count(), 1);
}

// Threads insert and remove on a shared table; the count stays exact.
TEST(KelvorHash, ConcurrentInsertAndRemoveKeepCount) {
    TextTable<16, KFastMutex> table(StringHash, StringCompare);
    constexpr int perThread = 2000;
    // The outer vector gets its full size before the threads start. Each thread then changes just
    // its own inner vector, and only the table is shared.
    std::vector<std::vector<std::unique_ptr<Entry>>> records(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            auto& mine = records[static_cast<size_t>(t)];
            for (int i = 0; i < perThread; ++i) {
                mine.push_back(std::make_unique<Entry>(std::to_string(t) + ":" + std::to_string(i)));
                table.Insert(mine.back().get());
            }
            // Each thread removes its even-numbered records, 1000 of 2000, so 4000 stay. The walk
            // below counts the linked elements independently of the stored count.
            for (int i = 0; i < perThread; i += 2) table.Remove(mine[static_cast<size_t>(i)].get());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(table.Count(), 4 * perThread / 2);
    EXPECT_EQ(static_cast<int64_t>(WalkKeys(table).size()), table.Count());
}

}  // namespace
