/*
 * Checks KelvorLAS, a pool that allocates records in blocks and hands them out from a free list,
 * and KelvorArrayLAS, an array that takes its elements from such a pool. Get takes a free record
 * or grows the pool by another block; Release and ReleaseAll put records back without destroying
 * them. Records are constructed with their block and destroyed with the pool, which the tests
 * verify through static counters in Record. Those counters are shared by the tests, so the fixture
 * resets them before each one.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "foundation/KFastMutex.h"
#include "foundation/KelvorArrayLAS.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorListLinks.h"

namespace {

// A pooled record that reports its lifetime through a counter it points to.
struct Record : KelvorListLinks<Record> {
    Record() { ++made; }
    ~Record() { ++destroyed; }
    // The pool does not touch this value on release or reuse, so it tells a recycled record from a
    // fresh one, which has 0.
    int payload = 0;
    static inline int made = 0;
    static inline int destroyed = 0;
};

class KelvorLASTest : public ::testing::Test {
protected:
    void SetUp() override { Record::made = Record::destroyed = 0; }
};

// Each growth adds a quarter of the total, rounded down, but at least one record: 10 + 2 = 12, 12
// + 3 = 15, and from 0 it goes 1, 2, 3, 4, 5.
TEST_F(KelvorLASTest, TotalsGrowByQuarter) {
    struct Case {
        int initial;
        std::vector<int> totals;  // after each growth
    } cases[] = {
        {10, {10, 12, 15, 18, 22, 27, 33, 41, 51}},
        {5, {5, 6, 7, 8, 10, 12, 15}},
        {50, {50, 62, 77, 96, 120, 150}},
        {0, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        KelvorLAS<Record, Record, KNullMutex> pool(c.initial, 25);
        std::vector<int> totals = {pool.Total()};
        // Nothing is released here, so the free list runs dry again and again. The total changes
        // exactly on the Get that finds it empty.
        while (totals.size() < c.totals.size()) {
            int before = pool.Total();
            pool.Get();
            if (pool.Total() != before) totals.push_back(pool.Total());
        }
        EXPECT_EQ(totals, c.totals) << "initial " << c.initial;
    }
}

TEST_F(KelvorLASTest, FreshBlockHandsOutLastFirstAndReuseIsLifo) {
    KelvorLAS<Record, Record, KNullMutex> pool(3, 25);
    Record* third = pool.Get();
    Record* second = pool.Get();
    Record* first = pool.Get();
    // The three records are neighbours in one block, which makes the pointer arithmetic valid: the
    // last is handed out first, then downwards.
    EXPECT_EQ(second, third - 1);
    EXPECT_EQ(first, third - 2);
    EXPECT_EQ(pool.FreeCount(), 0);

    second->payload = 42;
    pool.Release(first);
    pool.Release(second);
    Record* again = pool.Get();
    // The record released last comes back first, and it still has its payload. Whoever gets a
    // record must set its fields.
    EXPECT_EQ(again, second);
    EXPECT_EQ(again->payload, 42);  // not reset
    EXPECT_EQ(pool.Get(), first);
    EXPECT_EQ(pool.Total(), 3);
}

TEST_F(KelvorLASTest, ReleaseAllFreesEverythingLastBlockLastElementFirst) {
    KelvorLAS<Record, Record, KNullMutex> pool(2, 25);
    std::vector<Record*> handed;
    // A quarter of 2 and of 3 rounds down to 0, so each further block has the minimum of one
    // record.
    for (int i = 0; i < 4; ++i) handed.push_back(pool.Get());  // blocks of 2, 1, 1
    EXPECT_EQ(pool.Total(), 4);
    pool.ReleaseAll();
    EXPECT_EQ(pool.FreeCount(), pool.Total());
    EXPECT_EQ(pool.Get(), handed[3]);  // the single element of the last block
    EXPECT_EQ(Record::destroyed, 0);
}

TEST_F(KelvorLASTest, DestroyingPoolDestroysEveryRecordOnce) {
    {
        KelvorLAS<Record, Record, KNullMutex> pool(4, 25);
        // Nine calls on a pool of 4 take the total through 5, 6, 7 and 8 to 10. One record was
        // never handed out and none was released, yet all must be destroyed.
        for (int i = 0; i < 9; ++i) pool.Get();
        EXPECT_EQ(Record::made, pool.Total());
    }
    EXPECT_EQ(Record::destroyed, Record::made);
}

TEST_F(KelvorLASTest, NullReleaseIsIgnored) {
    KelvorLAS<Record, Record, KNullMutex> pool(1, 25);
    pool.Release(nullptr);
    EXPECT_EQ(pool.FreeCount(), 1);
}

TEST_F(KelvorLASTest, SharedPoolHandsEachRecordToOneThread) {
    KelvorLAS<Record, Record, KFastMutex> pool(8, 25);
    std::vector<std::vector<Record*>> taken(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                Record* r = pool.Get();
                r->payload = t;
                // Every third round, starting with 0, keeps its record: 67 of 200 per thread. The
                // others go back, so the threads compete for recycled records too.
                if (round % 3)
                    pool.Release(r);
                else
                    taken[static_cast<size_t>(t)].push_back(r);
            }
        });
    for (auto& t : threads) t.join();
    std::set<Record*> distinct;
    size_t held = 0;
    for (auto& list : taken) {
        held += list.size();
        distinct.insert(list.begin(), list.end());
    }
    // A record given to two threads would appear in two lists and make the set smaller than the
    // number held.
    EXPECT_EQ(distinct.size(), held);
    EXPECT_EQ(pool.Total() - pool.FreeCount(), static_cast<int>(held));
}

TEST_F(KelvorLASTest, PooledArrayAppendsAndClears) {
    {
        KelvorArrayLAS<Record, KNullMutex> array(2, 25);
        int index = -1;
        Record* a = array.Append(index);
        EXPECT_EQ(index, 0);
        a->payload = 7;
        array.Append(index);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(array.GetAt(0), a);
        array.Clear();
        EXPECT_EQ(array.Count(), 0);
        Record* again = array.Append(index);
        EXPECT_EQ(index, 0);
        // Which free record comes next is left open: either a again, with its old payload, or one
        // that was never written and still has 0.
        EXPECT_TRUE(again == a || again->payload == 0);
        array.Clear(true);  // pool records are never deleted by the array
        EXPECT_EQ(Record::destroyed, 0);
        EXPECT_EQ(array.Count(), 0);
    }
    EXPECT_EQ(Record::destroyed, Record::made);
}

}  // namespace
