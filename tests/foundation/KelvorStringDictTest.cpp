/*
 * Checks a dictionary from text keys to value pointers that either owns its values or merely
 * borrows them. Deletion counters show who frees what, and threads show whether the lock is free.
 * A key walk takes the lock when it begins and keeps it until it runs out or is cancelled, so the
 * tests let another thread write after a walk: a lock left behind would hang the join.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorStringDict.h"

namespace {

// A value that counts its deletions.
struct Value {
    Value(int* deletions, std::string body) : counter(deletions), text(std::move(body)) {}
    ~Value() { ++*counter; }
    int* counter;
    std::string text;
};

TEST(KelvorStringDict, OwningDictionaryDeletesReplacedValues) {
    int deleted = 0;
    {
        KelvorStringDict<Value, KFastMutex> dict(true);
        auto* first = new Value(&deleted, "one");
        auto* second = new Value(&deleted, "two");
        dict.SetValueForKey("k", first);
        dict.SetValueForKey("k", first);  // same value again: nothing deleted
        EXPECT_EQ(deleted, 0);
        dict.SetValueForKey("k", second);
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(dict.Count(), 1);
        EXPECT_EQ(dict.GetValueForKey("k"), second);
        // A stored null and a missing key read alike through GetValueForKey, so ContainsKey is
        // needed to tell them apart.
        dict.SetValueForKey("empty", nullptr);
        EXPECT_EQ(dict.GetValueForKey("empty"), nullptr);
        EXPECT_TRUE(dict.ContainsKey("empty"));
    }
    // One deletion comes from the replacement and one from the dictionary's destructor, which is
    // why the dictionary lives in its own block. The null value adds none.
    EXPECT_EQ(deleted, 2);
}

TEST(KelvorStringDict, BorrowingDictionaryDeletesNothing) {
    int deleted = 0;
    Value a(&deleted, "a"), b(&deleted, "b");
    {
        KelvorStringDict<Value, KNullMutex> dict(false);
        dict.SetValueForKey("k", &a);
        dict.SetValueForKey("k", &b);
        dict.Clear();
        EXPECT_EQ(dict.Count(), 0);
        // Filled again so that the destructor also runs with an entry present.
        dict.SetValueForKey("k", &a);
    }
    EXPECT_EQ(deleted, 0);
}

TEST(KelvorStringDict, LookupsAreCaseSensitiveAndNullIsAbsent) {
    KelvorStringDict<Value, KNullMutex> dict(false);
    int unused = 0;
    Value v(&unused, "v");
    dict.SetValueForKey("Key", &v);
    struct Case {
        const char* key;
        bool present;
    } cases[] = {{"Key", true}, {"key", false}, {"KEY", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(dict.ContainsKey(c.key), c.present) << (c.key ? c.key : "(null)");
        EXPECT_EQ(dict.GetValueForKey(c.key), c.present ? &v : nullptr);
    }
    // Looking up a null key just finds nothing, but storing under one throws and leaves the count
    // unchanged.
    EXPECT_THROW(dict.SetValueForKey(nullptr, &v), KDException);
    EXPECT_EQ(dict.Count(), 1);
}

TEST(KelvorStringDict, AllKeysInWalkOrder) {
    KelvorStringDict<CStr, KFastMutex> dict(true);
    auto empty = dict.AllKeys();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Count(), 0);

    std::vector<std::string> keys = {"alpha", "beta", "gamma", "delta"};
    for (const auto& k : keys) dict.SetValueForKey(k.c_str(), new CStr(k.c_str()));
    auto all = dict.AllKeys();
    std::vector<std::string> walked;
    int bucket = 0;
    void* cursor = nullptr;
    for (const char* k = dict.BeginKeyRemovalIteration(cursor, bucket); k;
         k = dict.NextKeyRemovalIteration(cursor, bucket))
        walked.emplace_back(k);
    // Asking again, or cancelling, after the walk ran out leaves the lock alone.
    EXPECT_EQ(dict.NextKeyRemovalIteration(cursor, bucket), nullptr);
    dict.CancelIteration(bucket);
    // The write comes from another thread because the walking thread can enter the lock again and
    // would not notice that it is still held. The key list was taken earlier, so it still has 4
    // entries.
    std::thread writer([&] { dict.SetValueForKey("late", new CStr("x")); });
    writer.join();
    ASSERT_EQ(all->Count(), 4);
    for (int i = 0; i < all->Count(); ++i) EXPECT_EQ(walked[static_cast<size_t>(i)], (*all)[i]->GetString());
    std::vector<std::pair<unsigned, std::string>> expected;
    // The walk goes through the buckets in order of hash, and keys in the same bucket come in the
    // order they were added. The stable sort keeps that order for equal hashes.
    for (const auto& k : keys) expected.emplace_back(StringHash(k.c_str(), 100), k);
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(walked[i], expected[i].second);
}

// A walker that reads each key's value while other threads replace values:
// the walk holds the dictionary lock throughout, so nobody deadlocks.
TEST(KelvorStringDict, KeyWalkBesideWritersDoesNotDeadlock) {
    KelvorStringDict<CStr, KFastMutex> dict(true);
    for (int i = 0; i < 50; ++i) dict.SetValueForKey(std::to_string(i).c_str(), new CStr("v"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            // Writers only replace the 50 keys already there, so a full walk must count exactly
            // 50.
            for (int i = 0; !stop; i = (i + 1) % 50)
                dict.SetValueForKey(std::to_string(i).c_str(), new CStr(std::to_string(t).c_str()));
        });
    for (int round = 0; round < 200; ++round) {
        int seen = 0;
        for (KelvorStringDict<CStr, KFastMutex>::KeyWalker walk(dict); const char* key = walk.Current();
             walk.Advance()) {
            ASSERT_NE(dict.GetValueForKey(key), nullptr);
            ++seen;
            // Odd rounds leave early, so the lock has to be released when the walker goes out of
            // scope, not just at the end of the keys.
            if (round % 2 && seen == 10) break;
        }
        EXPECT_EQ(seen, round % 2 ? 10 : 50);
    }
    stop = true;
    for (auto& w : writers) w.join();
}

TEST(KelvorStringDict, CancelledRawKeyWalkReleasesTheDictionary) {
    KelvorStringDict<CStr, KFastMutex> dict(true);
    dict.SetValueForKey("a", new CStr("1"));
    dict.SetValueForKey("b", new CStr("2"));
    void* cursor = nullptr;
    int bucket = 0;
    ASSERT_NE(dict.BeginKeyRemovalIteration(cursor, bucket), nullptr);
    // The walk stops at its first key with the lock still held. Without this call the writer below
    // would block and the join would not return.
    dict.CancelIteration(bucket);
    std::thread writer([&] { dict.SetValueForKey("c", new CStr("3")); });
    writer.join();
    EXPECT_EQ(dict.Count(), 3);
}

}  // namespace
