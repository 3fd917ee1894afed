/*
 * Checks the growing array in two forms: KelvorBasicArray, which holds plain values, and
 * KelvorArray, which holds pointers and may own what they point to. The value tests fix what a
 * read returns outside the count, what gaps contain, how capacity grows and how sorting and
 * searching fit together. The pointer tests count constructions and destructions through a Census
 * to show who deletes an element and that it happens once. The tests use KNullMutex except for the
 * one that appends from several threads, which needs KFastMutex.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorArray.h"
#include "foundation/KelvorBasicArray.h"
#include "tests/foundation/ContainerTestSupport.h"

namespace {

using LongArray = KelvorBasicArray<long, KNullMutex>;

// Reads stay below Count, so the result shows what the slots really hold and never the default
// that GetAt gives for an index outside.
std::vector<long> Contents(const LongArray& array) {
    std::vector<long> values;
    for (int i = 0; i < array.Count(); ++i) values.push_back(array[i]);
    return values;
}

TEST(KelvorBasicArray, NewArrayReadsDefaultEverywhere) {
    // The arguments are the default value, the initial capacity and the growth in percent.
    LongArray array(-1, 50, 25);
    EXPECT_EQ(array.Count(), 0);
    // The count decides what is readable, not the capacity: 0 to 49 lie within the reserved 50
    // slots and still read -1.
    for (int index : {-5, -1, 0, 1, 49, 50, 1000}) EXPECT_EQ(array.GetAt(index), -1) << index;
}

TEST(KelvorBasicArray, GapSlotsReadZeroNotDefault) {
    LongArray array(-1, 50, 25);
    // Writing index 5 of an empty array raises the count to 6. Slots 0 to 4 were never written and
    // read 0, while index 6 is past the count and reads the default -1.
    array.SetAt(5, 7);
    EXPECT_EQ(array.Count(), 6);
    EXPECT_EQ(Contents(array), (std::vector<long>{0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(array.GetAt(6), -1);
}

// The new capacity is the larger of the old one plus its percentage, rounded down, and the index
// plus one. From 50 at 25 percent, writing 60 gives 62; writing 100 would give 77, which is too
// small, so it becomes 101. Index 9 in the third row still fits in 10, so nothing grows. At 0
// percent the index alone decides.
TEST(KelvorBasicArray, GrowthFollowsPercentOrIndex) {
    struct Case {
        int initial, growth;
        std::vector<int> writes;
        std::vector<int> capacities;  // after each write
    } cases[] = {
        {50, 25, {60, 100}, {62, 101}},
        {50, 25, {50, 62, 77, 96}, {62, 77, 96, 120}},
        {0, 25, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 10, 10, 12}},
        {20, 50, {20}, {30}},
        {10, 0, {10, 11}, {11, 12}},
    };
    for (const Case& c : cases) {
        LongArray array(0, c.initial, c.growth);
        for (size_t i = 0; i < c.writes.size(); ++i) {
            array.SetAt(c.writes[i], 1);
            EXPECT_EQ(array.GetCapacity(), c.capacities[i]) << "initial " << c.initial << " write " << c.writes[i];
        }
    }
}

// RemoveAt returns the removed value and closes the gap. An index outside the count, such as 3 or
// -1 here, returns the default -1 and leaves the array as it was.
TEST(KelvorBasicArray, RemoveAtTable) {
    struct Case {
        int index;
        long returned;
        std::vector<long> left;
    } cases[] = {
        {0, 1, {2, 3}}, {1, 2, {1, 3}}, {2, 3, {1, 2}}, {3, -1, {1, 2, 3}}, {-1, -1, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        LongArray array(-1, 4, 25);
        for (long v : {1, 2, 3}) array.Append(v);
        EXPECT_EQ(array.RemoveAt(c.index), c.returned) << c.index;
        EXPECT_EQ(Contents(array), c.left) << c.index;
    }
}

// The slot a removal vacates is zeroed: a later write past the count leaves
// zero gaps, never a stale copy of the last element.
TEST(KelvorBasicArray, RemoveAtClearsVacatedSlot) {
    LongArray array(-1, 10, 25);
    for (long v : {1, 2, 3}) array.Append(v);
    array.RemoveAt(0);
    // The removal leaves {2, 3} with a count of 2, so this write turns slot 2 into a gap. Had the
    // shift left the old 3 there, the gap would show it.
    array.SetAt(3, 9);
    EXPECT_EQ(Contents(array), (std::vector<long>{2, 3, 0, 9}));
}

TEST(KelvorBasicArray, ClearKeepsCapacityAndZeroes) {
    LongArray array(-1, 2, 25);
    for (long v : {1, 2, 3, 4}) array.Append(v);
    int capacity = array.GetCapacity();
    array.Clear();
    EXPECT_EQ(array.Count(), 0);
    EXPECT_EQ(array.GetCapacity(), capacity);
    // Slots 0 and 1 held 1 and 2 before the Clear. They become gaps again and must read 0.
    array.SetAt(2, 5);
    EXPECT_EQ(Contents(array), (std::vector<long>{0, 0, 5}));
}

TEST(KelvorBasicArray, NegativeIndexWriteIsRefused) {
    LongArray array(-1, 4, 25);
    EXPECT_THROW(array.SetAt(-1, 5), KDException);
    EXPECT_EQ(array.Count(), 0);
    // The count for this index would be INT32_MAX + 1, which an int cannot hold, so the write is
    // refused just like a negative index.
    EXPECT_THROW(array.SetAt(INT32_MAX, 5), KDException);
}

// The elements are themselves pointers and the comparer receives pointers to the slots, hence the
// one dereference before strcmp.
int CompareTexts(const char* const* a, const char* const* b) { return std::strcmp(*a, *b); }

TEST(KelvorBasicArray, SortThenBinarySearch) {
    KelvorBasicArray<const char*, KNullMutex> table("default", 4, 25);
    for (const char* ext : {"zip", "doc", "mp3", "avi", "pdf"}) table.Append(ext);
    table.Sort(CompareTexts);
    std::vector<std::string> sorted;
    for (int i = 0; i < table.Count(); ++i) sorted.emplace_back(table[i]);
    EXPECT_EQ(sorted, (std::vector<std::string>{"avi", "doc", "mp3", "pdf", "zip"}));
    // Binary search relies on the order made by Sort, so both must use the same comparer.
    EXPECT_EQ(table.BinarySearch(CompareTexts, "mp3"), 2);
    EXPECT_EQ(table.BinarySearch(CompareTexts, "avi"), 0);
    EXPECT_EQ(table.BinarySearch(CompareTexts, "zip"), 4);
    // The default value is not an element: a search for it fails like a search for any other
    // absent text.
    EXPECT_EQ(table.BinarySearch(CompareTexts, "default"), -1);
    EXPECT_EQ(table.BinarySearch(CompareTexts, "exe"), -1);
}

TEST(KelvorBasicArray, SharedArrayTakesConcurrentAppends) {
    // Starting from capacity 1 forces many growths while four threads append. A lost append or a
    // slot lost in copying would show in the count or in the sum of ones.
    KelvorBasicArray<long, KFastMutex> array(-1, 1, 25);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) array.Append(1);
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(array.Count(), 8000);
    long sum = 0;
    for (int i = 0; i < array.Count(); ++i) sum += array[i];
    EXPECT_EQ(sum, 8000);
}

using TrackedArray = KelvorArray<Tracked, KNullMutex>;

TEST(KelvorArray, DeletionCountsByOwnership) {
    // Clear deletes the elements if the array owns them or if its flag asks for it. Only the row
    // with both false leaves all three alive.
    struct Case {
        bool owns;
        bool clearFlag;
        int deletedByClear;
        int deletedByDestructor;
    } cases[] = {
        {true, false, 3, 0},
        {true, true, 3, 0},
        {false, false, 0, 0},
        {false, true, 3, 0},
    };
    for (const Case& c : cases) {
        Census census;
        std::vector<std::unique_ptr<Tracked>> keep;
        {
            TrackedArray array(c.owns, 2, 25);
            for (int i = 0; i < 3; ++i) array.Append(new Tracked(&census, i));
            // This raises the count to 6 with null in slots 3 to 5, so Clear has to pass over
            // nulls and still delete exactly three.
            array.SetAt(5, nullptr);  // null slots are skipped
            // In this case nobody else will delete the three elements, so keep takes them over
            // before Clear forgets the pointers.
            if (!c.owns && !c.clearFlag)
                for (int i = 0; i < 3; ++i) keep.emplace_back(array.GetAt(i));
            array.Clear(c.clearFlag);
            EXPECT_EQ(census.destroyed, c.deletedByClear) << c.owns << c.clearFlag;
            EXPECT_EQ(array.Count(), 0);
            array.Append(new Tracked(&census, 9));
            if (!c.owns) keep.emplace_back(array.GetAt(0));
        }
        // One more element was appended after the Clear. An owning array deletes it in its
        // destructor, a borrowing one leaves it to keep.
        int afterDestructor = census.destroyed - c.deletedByClear;
        EXPECT_EQ(afterDestructor, c.owns ? 1 : 0) << c.owns << c.clearFlag;
        keep.clear();
        EXPECT_EQ(census.Alive(), 0);
    }
}

TEST(KelvorArray, RemoveAtByOwnership) {
    Census census;
    TrackedArray owning(true, 4, 25);
    for (int i = 0; i < 3; ++i) owning.Append(new Tracked(&census, i));
    // An owning array deletes the element and returns null, since the pointer would no longer be
    // valid. A borrowing array, below, hands the pointer back to the caller.
    EXPECT_EQ(owning.RemoveAt(1), nullptr);
    EXPECT_EQ(census.destroyed, 1);
    EXPECT_EQ(owning.GetAt(1)->key, 2);
    EXPECT_EQ(owning.RemoveAt(7), nullptr);
    EXPECT_EQ(census.destroyed, 1);

    TrackedArray borrowing(false, 4, 25);
    Tracked kept(&census, 5);
    borrowing.Append(&kept);
    EXPECT_EQ(borrowing.RemoveAt(0), &kept);
    EXPECT_EQ(borrowing.GetAt(0), nullptr);
}

// Removing from an owning array and then clearing it deletes each element once
// (the vacated slot does not keep a second pointer to the moved element).
TEST(KelvorArray, RemoveThenClearDeletesEachOnce) {
    Census census;
    {
        TrackedArray owning(true, 4, 25);
        for (int i = 0; i < 4; ++i) owning.Append(new Tracked(&census, i));
        owning.RemoveAt(0);
        owning.RemoveAt(0);
        // After two removals the array holds records 2 and 3, and this write makes slot 2 a gap.
        // If that slot still pointed to record 3, the destructor would delete it twice.
        owning.SetAt(3, new Tracked(&census, 7));
    }
    EXPECT_EQ(census.made, 5);
    EXPECT_EQ(census.destroyed, 5);
}

}  // namespace
