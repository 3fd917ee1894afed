/*
 * Checks KelvorList, a doubly linked list whose links live in the elements, so that inserting
 * allocates nothing and an element can be on one list per link slot. Starting a walk takes the
 * list's lock and holds it until the walk reaches its end or is cancelled; the walker objects
 * behind Walk and RemovalWalk do the cancelling themselves. The lock can be re-entered by its
 * thread, so walks may remove elements, and FreeForOtherThreads is used to see whether it was
 * given back. Ownership stays with the caller unless an element is deleted through a deletion
 * flag. The last tests run several threads against one list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListWalker.h"
#include "foundation/KelvorScopedLock.h"
#include "tests/foundation/ContainerTestSupport.h"

namespace {

using SafeList = KelvorList<Tracked, KFastMutex, 0>;
using PlainList = KelvorList<Tracked, KNullMutex, 0>;
using SecondSlotList = KelvorList<Tracked, KNullMutex, 1>;

// Records owned by the test; lists only link them.
struct Pool {
    // Declared before records, so it is destroyed after them: the records still report to it from
    // their destructors.
    Census census;
    std::vector<std::unique_ptr<Tracked>> records;

    // The lists get a plain pointer while the pool stays the owner. Such records must not be
    // cleared with deletion, or they would be deleted twice.
    Tracked* Make(int key, int seq = 0) {
        records.push_back(std::make_unique<Tracked>(&census, key, seq));
        return records.back().get();
    }
};

// Forward and backward walks agree, the ends are right and Count matches.
template <class List>
void ExpectConsistent(const List& list) {
    // Both loops run to null, which also gives the lock back on a SafeList. Walking in both
    // directions finds a link repaired on one side only, which a forward walk alone would miss.
    std::vector<Tracked*> forward;
    std::vector<Tracked*> backward;
    for (auto* t = list.BeginIteration(); t; t = list.NextItem(t)) forward.push_back(t);
    for (auto* t = list.BeginReverseIteration(); t; t = list.PrevItem(t)) backward.push_back(t);
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(forward, backward);
    ASSERT_EQ(static_cast<int>(forward.size()), list.Count());
    EXPECT_EQ(list.GetFirst(), forward.empty() ? nullptr : forward.front());
    EXPECT_EQ(list.GetLast(), forward.empty() ? nullptr : forward.back());
}

template <class List>
void Fill(List& list, Pool& pool, const std::vector<int>& keys) {
    // PutRear keeps the order of keys, so a key's position in the vector is also its GetAt index.
    for (int k : keys) list.PutRear(pool.Make(k));
}

TEST(KelvorList, EmptyListAnswersNullAndStaysUnlocked) {
    SafeList list;
    // The start value is any non-null address and is never followed. It proves that the call
    // writes null itself.
    Tracked* saved = reinterpret_cast<Tracked*>(&list);  // must be overwritten with null
    EXPECT_EQ(list.BeginIteration(), nullptr);
    // A walk that starts with null has no end to reach, so the start itself must give the lock
    // back. The caller has no reason to cancel it.
    EXPECT_TRUE(FreeForOtherThreads(list));
    EXPECT_EQ(list.BeginReverseIteration(), nullptr);
    EXPECT_TRUE(FreeForOtherThreads(list));
    EXPECT_EQ(list.BeginRemovalIteration(saved), nullptr);
    EXPECT_EQ(saved, nullptr);
    EXPECT_TRUE(FreeForOtherThreads(list));
    EXPECT_EQ(list.RemoveFirst(), nullptr);
    EXPECT_EQ(list.RemoveLast(), nullptr);
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_EQ(list.GetLast(), nullptr);
    EXPECT_EQ(list.GetAt(0), nullptr);
    // The two sorts take different comparers: SmallSort passes the elements, LargeSort pointers to
    // slots that hold them.
    list.SmallSort([](Tracked* a, Tracked* b) { return a->key - b->key; });
    list.LargeSort([](Tracked* const* a, Tracked* const* b) { return (*a)->key - (*b)->key; });
    list.Clear(false);
    list.Clear(true);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(FreeForOtherThreads(list));
}

TEST(KelvorList, SingleElementIsHeadAndTail) {
    Pool pool;
    SafeList list;
    Tracked* only = pool.Make(1);
    list.PutFront(only);
    EXPECT_EQ(list.GetFirst(), only);
    EXPECT_EQ(list.GetLast(), only);

    // Set to a real element first, so the null seen afterwards must come from the call: the only
    // element has no follower.
    Tracked* saved = only;
    EXPECT_EQ(list.BeginRemovalIteration(saved), only);
    EXPECT_EQ(saved, nullptr);
    EXPECT_FALSE(FreeForOtherThreads(list));
    // With no follower saved, this step ends the walk and unlocks. The element itself is still
    // linked and is removed separately below.
    EXPECT_EQ(list.NextRemovalIteration(saved), nullptr);
    EXPECT_TRUE(FreeForOtherThreads(list));

    list.Remove(only);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_EQ(list.GetLast(), nullptr);
}

TEST(KelvorList, InsertionAndRemovalKeepOrder) {
    Pool pool;
    PlainList list;
    list.PutRear(pool.Make(2));
    list.PutFront(pool.Make(1));
    list.PutRear(pool.Make(3));
    EXPECT_EQ(KeysOf(list), (std::vector<int>{1, 2, 3}));
    ExpectConsistent(list);

    // The removed element is only unlinked and still belongs to the pool, so its key can be read
    // from the returned pointer.
    EXPECT_EQ(list.RemoveFirst()->key, 1);
    EXPECT_EQ(list.RemoveLast()->key, 3);
    EXPECT_EQ(KeysOf(list), (std::vector<int>{2}));
    ExpectConsistent(list);
}

TEST(KelvorList, GetAtCountsFromTheHead) {
    Pool pool;
    SafeList list;
    Fill(list, pool, {10, 11, 12});
    // The cases lie on both sides of the valid range 0 to 2. GetAt must release the lock when it
    // finds nothing as well as when it finds the element.
    struct Case {
        int index;
        int key;  // -1: null expected
    } cases[] = {{-1, -1}, {0, 10}, {2, 12}, {3, -1}, {100, -1}};
    for (const Case& c : cases) {
        Tracked* found = list.GetAt(c.index);
        EXPECT_EQ(found ? found->key : -1, c.key) << "index " << c.index;
        EXPECT_TRUE(FreeForOtherThreads(list)) << "index " << c.index;
    }
}

TEST(KelvorList, ClearWithoutDeletionForgetsLinkedElements) {
    Pool pool;
    PlainList list;
    Fill(list, pool, {1, 2, 3});
    Tracked* a = list.GetFirst();
    list.Clear(false);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_EQ(pool.census.Alive(), 3);
    // The elements keep their old links after such a Clear, so a non-null link does not prove that
    // an element is on a list.
    ASSERT_NE(a->next[0], nullptr);
    EXPECT_EQ(a->next[0]->key, 2);
    EXPECT_EQ(a->next[0]->next[0]->key, 3);
}

TEST(KelvorList, ClearWithDeletionDeletesEveryElementOnce) {
    Census census;
    SafeList list;
    // These records have no other owner, so Clear(true) is the one place that deletes them.
    for (int i = 0; i < 5; ++i) list.PutRear(new Tracked(&census, i));
    list.Clear(true);
    EXPECT_EQ(census.made, 5);
    EXPECT_EQ(census.destroyed, 5);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(FreeForOtherThreads(list));
}

TEST(KelvorList, DestroyingListLeavesElementsLinked) {
    Pool pool;
    {
        PlainList list;
        // The list's destructor neither deletes the elements nor resets their links. A list that
        // is to delete them has to be cleared first.
        Fill(list, pool, {1, 2});
    }
    EXPECT_EQ(pool.census.destroyed, 0);
    EXPECT_EQ(pool.records[0]->next[0], pool.records[1].get());
    EXPECT_EQ(pool.records[1]->prev[0], pool.records[0].get());
}

TEST(KelvorList, DeleteKelvorListHonoursTheDeletionFlag) {
    Census census;
    Pool keep;
    auto* owning = new KelvorList<Tracked, KNullMutex, 0>;
    owning->PutRear(new Tracked(&census, 1));
    // The pointer is passed by reference and set to null, so no dangling list pointer remains. The
    // flag decides whether the elements go with the list, and a null pointer is accepted, as the
    // last case shows.
    DeleteKelvorList(owning, true);
    EXPECT_EQ(owning, nullptr);
    EXPECT_EQ(census.destroyed, 1);

    auto* borrowing = new KelvorList<Tracked, KNullMutex, 0>;
    borrowing->PutRear(keep.Make(2));
    DeleteKelvorList(borrowing, false);
    EXPECT_EQ(borrowing, nullptr);
    EXPECT_EQ(keep.census.destroyed, 0);

    KelvorList<Tracked, KNullMutex, 0>* none = nullptr;
    DeleteKelvorList(none, true);
    EXPECT_EQ(none, nullptr);
}

TEST(KelvorList, AppendFromMovesEverythingInOrder) {
    Pool pool;
    struct Case {
        std::vector<int> mine, theirs, expected;
    } cases[] = {
        {{1, 2}, {3, 4}, {1, 2, 3, 4}},
        {{}, {3, 4}, {3, 4}},
        {{1, 2}, {}, {1, 2}},
    };
    for (const Case& c : cases) {
        SafeList mine, theirs;
        Fill(mine, pool, c.mine);
        Fill(theirs, pool, c.theirs);
        mine.AppendFrom(&theirs);
        EXPECT_EQ(KeysOf(mine), c.expected);
        ExpectConsistent(mine);
        EXPECT_EQ(theirs.Count(), 0);
        EXPECT_EQ(theirs.GetFirst(), nullptr);
    }
}

TEST(KelvorList, AppendFromNullOrItselfChangesNothing) {
    Pool pool;
    SafeList list;
    Fill(list, pool, {1, 2, 3});
    list.AppendFrom(nullptr);
    // Joining the list's tail to its own head would close a ring, so the list itself is treated
    // like null: nothing to move.
    list.AppendFrom(&list);
    EXPECT_EQ(KeysOf(list), (std::vector<int>{1, 2, 3}));
    ExpectConsistent(list);
}

TEST(KelvorList, RemovingCurrentDuringPlainWalkStillReachesFollower) {
    Pool pool;
    SafeList list;
    Fill(list, pool, {1, 2, 3});
    std::vector<int> seen;
    for (Tracked* t : list.Walk()) {
        seen.push_back(t->key);
        // Remove only unlinks the element, which the pool keeps alive, and it re-enters the lock
        // the walk holds. An element that is to be deleted during the walk needs RemovalWalk
        // instead.
        if (t->key == 2) list.Remove(t);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(KeysOf(list), (std::vector<int>{1, 3}));
    EXPECT_TRUE(FreeForOtherThreads(list));
}

TEST(KelvorList, RemovalWalkMayDeleteEveryElement) {
    Census census;
    SafeList list;
    for (int i = 0; i < 4; ++i) list.PutRear(new Tracked(&census, i));
    // The removal walk saves the follower before the body runs, so deleting the current element
    // does not break the next step.
    for (Tracked* t : list.RemovalWalk()) {
        list.Remove(t);
        delete t;
    }
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(census.Alive(), 0);
    EXPECT_TRUE(FreeForOtherThreads(list));
}

TEST(KelvorList, WalkHoldsTheLockUntilItEnds) {
    Pool pool;
    SafeList list;
    Fill(list, pool, {1, 2});
    Tracked* t = list.BeginIteration();
    EXPECT_FALSE(FreeForOtherThreads(list));
    t = list.NextItem(t);
    EXPECT_FALSE(FreeForOtherThreads(list));
    // The step that returns null is also the one that unlocks. Until then every other thread has
    // to wait.
    EXPECT_EQ(list.NextItem(t), nullptr);
    EXPECT_TRUE(FreeForOtherThreads(list));

    t = list.BeginReverseIteration();
    // A walk by hand that stops before null must be cancelled, or the list stays locked for other
    // threads.
    list.CancelIteration();
    EXPECT_TRUE(FreeForOtherThreads(list));
}

// A full walk hands out every element in order and releases only the lock it
// took: a lock the caller held before stays held.
TEST(KelvorList, FullRangeWalkReleasesOnlyItsOwnLock) {
    Pool pool;
    SafeList list;
    Fill(list, pool, {1, 2, 3});
    std::vector<int> seen;
    {
        // The thread now holds the lock twice during the walk. The walk's end must undo one of the
        // two, and the other goes when held is destroyed.
        KelvorScopedLock held(list);
        for (Tracked* t : list.Walk()) seen.push_back(t->key);
        EXPECT_FALSE(FreeForOtherThreads(list));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(FreeForOtherThreads(list));
}

// A range walk left by break frees the list for a thread that waits for it.
TEST(KelvorList, RangeWalkLeftByBreakLetsAWaitingThreadIn) {
    Pool pool;
    SafeList list;
    Fill(list, pool, {1, 2, 3});
    std::future<void> waiter;
    for (Tracked* t : list.Walk()) {
        // The waiter starts at the first element, when the walk already has the lock.
        // launch::async forces a real thread; a deferred task would not compete for the lock and
        // wait_for would not report a timeout.
        if (!waiter.valid()) waiter = std::async(std::launch::async, [&list] { KelvorScopedLock taken(list); });
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        if (t->key == 2) break;
    }
    // The break destroys the walker, which unlocks the list. The long limit allows for a slow
    // machine and is not normally used up.
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Every way out of a scoped walk leaves the list unlocked.
TEST(KelvorList, ScopedWalkUnlocksOnEveryExitPath) {
    Pool pool;
    SafeList list;
    Fill(list, pool, {1, 2, 3});

    // Each exit is wrapped in a lambda so that the walker is gone when the lock is probed after
    // the call.
    auto breakAtSecond = [&] {
        for (Tracked* t : list.Walk())
            if (t->key == 2) break;
    };
    auto returnFromReverseWalk = [&]() -> int {
        // The first element in reverse is the tail, hence the 3 expected below.
        for (Tracked* t : list.Walk(KelvorWalkDirection::reverse)) return t->key;
        return 0;
    };
    auto throwFromRemovalWalk = [&] {
        // The exception leaves the loop at the second element, and stack unwinding destroys the
        // walker and so releases the lock.
        for (Tracked* t : list.RemovalWalk())
            if (t->key == 2) throw std::runtime_error("observer failed");
    };
    auto cancelExplicitly = [&] {
        KelvorListWalker walk(list);
        walk.Cancel();
        // The second Cancel must do nothing: the walker holds no lock any more and must not
        // release one twice.
        walk.Cancel();
    };

    breakAtSecond();
    EXPECT_TRUE(FreeForOtherThreads(list));
    EXPECT_EQ(returnFromReverseWalk(), 3);
    EXPECT_TRUE(FreeForOtherThreads(list));
    EXPECT_THROW(throwFromRemovalWalk(), std::runtime_error);
    EXPECT_TRUE(FreeForOtherThreads(list));
    cancelExplicitly();
    EXPECT_TRUE(FreeForOtherThreads(list));
}

TEST(KelvorList, ElementOnTwoListsThroughTwoSlots) {
    Pool pool;
    PlainList first;
    // This list uses link slot 1 while first uses slot 0. Removing b from first changes only the
    // slot 0 links, so second keeps its order 2, 1.
    SecondSlotList second;
    Tracked* a = pool.Make(1);
    Tracked* b = pool.Make(2);
    first.PutRear(a);
    first.PutRear(b);
    second.PutRear(b);
    second.PutRear(a);
    first.Remove(b);
    EXPECT_EQ(KeysOf(first), (std::vector<int>{1}));
    EXPECT_EQ(KeysOf(second), (std::vector<int>{2, 1}));
    ExpectConsistent(second);
}

TEST(KelvorList, SwapKeepsListConsistent) {
    struct Case {
        const char* what;
        int a, b;  // positions in a list of five
        std::vector<int> expected;
    } cases[] = {
        {"neighbours", 1, 2, {0, 2, 1, 3, 4}},
        {"neighbours reversed", 2, 1, {0, 2, 1, 3, 4}},
        {"head with tail", 0, 4, {4, 1, 2, 3, 0}},
        {"tail with head", 4, 0, {4, 1, 2, 3, 0}},
        {"head with second", 0, 1, {1, 0, 2, 3, 4}},
        {"last two", 4, 3, {0, 1, 2, 4, 3}},
        {"apart", 1, 3, {0, 3, 2, 1, 4}},
        {"itself", 2, 2, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        Pool pool;
        PlainList list;
        Fill(list, pool, {0, 1, 2, 3, 4});
        list.Swap(list.GetAt(c.a), list.GetAt(c.b));
        EXPECT_EQ(KeysOf(list), c.expected) << c.what;
        ExpectConsistent(list);
    }
}

TEST(KelvorList, SwapOfTwoElementList) {
    Pool pool;
    PlainList list;
    Fill(list, pool, {1, 2});
    // Here the two elements are neighbours and also head and tail, so both special cases meet in
    // one swap. The tail is passed first.
    list.Swap(list.GetLast(), list.GetFirst());
    EXPECT_EQ(KeysOf(list), (std::vector<int>{2, 1}));
    ExpectConsistent(list);
}

// The difference gives the sign a sort needs. It cannot overflow for the small keys used here, at
// most 39.
int CompareKeys(Tracked* a, Tracked* b) { return a->key - b->key; }
int CompareKeySlots(Tracked* const* a, Tracked* const* b) { return (*a)->key - (*b)->key; }

// Randomised: SmallSort is stable, agrees with LargeSort on distinct keys, and
// random swaps match a vector model.
TEST(KelvorList, SortsAndSwapsAgreeWithModel) {
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 200; ++round) {
        // The size runs from 0 to 39, so empty and one-element lists are sorted too.
        int n = static_cast<int>(random() % 40);
        Pool pool;
        PlainList small, large;
        std::vector<std::pair<int, int>> model;
        std::vector<int> distinct(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) distinct[static_cast<size_t>(i)] = i;
        std::shuffle(distinct.begin(), distinct.end(), random);
        for (int i = 0; i < n; ++i) {
            // Six possible keys produce many ties. The second member of each pair is the insertion
            // index, so comparing with stable_sort shows whether equal keys kept their order.
            int key = static_cast<int>(random() % 6);
            small.PutRear(pool.Make(key, i));
            model.emplace_back(key, i);
            large.PutRear(pool.Make(distinct[static_cast<size_t>(i)]));
        }
        small.SmallSort(CompareKeys);
        std::stable_sort(model.begin(), model.end(), [](auto& x, auto& y) { return x.first < y.first; });
        std::vector<std::pair<int, int>> got;
        for (Tracked* t = small.BeginIteration(); t; t = small.NextItem(t)) got.emplace_back(t->key, t->seq);
        ASSERT_EQ(got, model) << "round " << round;
        ExpectConsistent(small);

        PlainList largeCopy;
        // The copy needs records of its own: a record has one set of links for slot 0 and cannot
        // be on large and largeCopy together. The keys are distinct, so the two sorts must agree
        // even if LargeSort does not keep ties in order.
        for (Tracked* t = large.BeginIteration(); t; t = large.NextItem(t)) largeCopy.PutRear(pool.Make(t->key));
        large.SmallSort(CompareKeys);
        largeCopy.LargeSort(CompareKeySlots);
        ASSERT_EQ(KeysOf(large), KeysOf(largeCopy)) << "round " << round;
        ExpectConsistent(largeCopy);

        std::vector<int> swapModel = KeysOf(large);
        // The test for n > 0 comes first because the modulo below would divide by zero for an
        // empty list. Equal i and j are allowed and exercise swapping an element with itself.
        for (int s = 0; n > 0 && s < 20; ++s) {
            int i = static_cast<int>(random() % static_cast<unsigned>(n));
            int j = static_cast<int>(random() % static_cast<unsigned>(n));
            large.Swap(large.GetAt(i), large.GetAt(j));
            std::swap(swapModel[static_cast<size_t>(i)], swapModel[static_cast<size_t>(j)]);
        }
        ASSERT_EQ(KeysOf(large), swapModel) << "round " << round;
        ExpectConsistent(large);
    }
}

#ifdef NDEBUG
TEST(KelvorList, DoubleOrForeignRemoveIsRefused) {
    Pool pool;
    PlainList list, other;
    Fill(list, pool, {1, 2, 3});
    Fill(other, pool, {7, 8});
    // Fetched before the removal, because the second Remove needs the pointer to an element the
    // list can no longer find.
    Tracked* middle = list.GetAt(1);
    EXPECT_TRUE(list.Remove(middle));
    EXPECT_FALSE(list.Remove(middle));
    // The ends of a foreign list have a null link on one side, just like this list's own ends.
    // Remove must not take them for its head or tail.
    EXPECT_FALSE(list.Remove(other.GetFirst()));
    EXPECT_FALSE(list.Remove(other.GetLast()));
    EXPECT_EQ(KeysOf(list), (std::vector<int>{1, 3}));
    ExpectConsistent(list);
    ExpectConsistent(other);

    Tracked* only = pool.Make(9);
    PlainList single;
    single.PutRear(only);
    EXPECT_TRUE(single.Remove(only));
    // A sole element has null links on both sides even while it is linked, so null links alone
    // cannot tell whether it has been removed already.
    EXPECT_FALSE(single.Remove(only));
    EXPECT_EQ(single.Count(), 0);
}
#else
TEST(KelvorListDeathTest, DoubleRemoveTripsAssertion) {
    // In this style the child process runs the test binary again up to the death statement instead
    // of continuing from a bare fork, which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Pool pool;
    PlainList list;
    Fill(list, pool, {1, 2, 3});
    Tracked* middle = list.GetAt(1);
    list.Remove(middle);
    // The text is matched against the child's error output, so the death must come from that
    // assertion and not from some other crash.
    EXPECT_DEATH(list.Remove(middle), "IsLinkedHere");
}
#endif

// Producers PutFront, one consumer RemoveLast: every item arrives once and each
// producer's items arrive in order.
TEST(KelvorList, ConcurrentQueueKeepsFifoPerProducer) {
    constexpr int producers = 4;
    constexpr int perProducer = 5000;
    SafeList queue;
    std::vector<std::unique_ptr<Tracked>> records;
    // The records are made before any thread starts, so the vector no longer changes. Producer p
    // finds its item i at p * perProducer + i, and the key and sequence number carry p and i to
    // the consumer.
    for (int p = 0; p < producers; ++p)
        for (int i = 0; i < perProducer; ++i) records.push_back(std::make_unique<Tracked>(nullptr, p, i));

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                queue.PutFront(records[static_cast<size_t>(p * perProducer + i)].get());
        });
    std::vector<int> nextSeq(producers, 0);
    int received = 0;
    while (received < producers * perProducer) {
        Tracked* t = queue.RemoveLast();
        // Null means that the queue is empty at this moment, not that the producers are done. The
        // end is known from the number received.
        if (!t) {
            std::this_thread::yield();
            continue;
        }
        // The key is the producer, so each producer has its own expected number. Items of
        // different producers may mix freely.
        ASSERT_EQ(t->seq, nextSeq[static_cast<size_t>(t->key)]);
        ++nextSeq[static_cast<size_t>(t->key)];
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(queue.Count(), 0);
}

// A walk that begins while another thread adds and removes sees a whole list:
// its start is read under the lock (the thread sanitizer build checks this).
TEST(KelvorList, WalksBeginUnderTheLock) {
    SafeList list;
    std::vector<std::unique_ptr<Tracked>> records;
    for (int i = 0; i < 64; ++i) records.push_back(std::make_unique<Tracked>(nullptr, i, 0));
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int round = 0; round < 2000; ++round) {
            Tracked* t = records[size_t(round % 64)].get();
            // Each element is removed before the next is added, so the list never holds more than
            // one.
            list.PutFront(t);
            list.Remove(t);
        }
        done = true;
    });
    // Each of the three walks sees at most one element, so together they count at most 3. All run
    // to null and thus give the lock back to the changer between walks.
    while (!done) {
        int seen = 0;
        for (auto* t = list.BeginIteration(); t; t = list.NextItem(t)) ++seen;
        Tracked* saved = nullptr;
        for (auto* t = list.BeginRemovalIteration(saved); t; t = list.NextRemovalIteration(saved)) ++seen;
        for (auto* t = list.BeginReverseIteration(); t; t = list.PrevItem(t)) ++seen;
        EXPECT_LE(seen, 3);
    }
    changer.join();
    EXPECT_EQ(list.Count(), 0);
}

// A compound step under Lock is atomic against other threads' operations.
TEST(KelvorList, LockMakesCompoundStepsAtomic) {
    Pool pool;
    SafeList list;
    Fill(list, pool, {1});
    // From here the other thread's PutRear has to wait, so the count and the removal below see the
    // list unchanged.
    list.Lock();
    std::atomic<bool> appended{false};
    std::thread other([&] {
        list.PutRear(new Tracked(nullptr, 2));
        appended = true;
    });
    // Gives the other thread time to reach PutRear. If the lock did not hold it back, appended
    // would very likely be true by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(appended);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.RemoveLast()->key, 1);  // re-enters the held lock
    list.Unlock();
    other.join();
    EXPECT_EQ(list.Count(), 1);
    // Clear may delete here because the pool's record has been taken off already. What is left is
    // the record the other thread allocated, which has no other owner.
    list.Clear(true);
}

}  // namespace
