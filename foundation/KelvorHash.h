#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/KelvorList.h"
#include "foundation/KelvorScopedLock.h"

// KelvorHash<T, Key, KeyArg, Buckets, Mutex, Slot>: a hash table with a fixed
// number of buckets, each an intrusive KelvorList with its own lock. Elements
// carry their key (T::Key(), convertible to KeyArg) and their slot links; the
// table never resizes, never allocates per element and deletes elements only in
// Clear(true). Walk order is bucket 0 to Buckets-1, then insertion order within
// a bucket; that order reaches the wire, so it must never change.
//
// Thread safety: no table-wide lock. Operations on one bucket hold that bucket's
// lock (recursive with KFastMutex); the element count is atomic. A removal walk
// holds the lock of the bucket it is visiting and no other. Callers hold
// LockBucket(key) around a lookup-then-insert that must be atomic.
// Contracts: an element's key does not change while it is in the table; Remove
// takes an element of this table (a foreign one is refused, see KelvorList).
template <class T, class Key, class KeyArg, int Buckets, class Mutex, int Slot = 0>
class KelvorHash {
    static_assert(Buckets > 0, "a table needs at least one bucket");

public:
    using Bucket = KelvorList<T, Mutex, Slot>;
    using HashFunction = unsigned (*)(KeyArg key, int buckets);
    using CompareFunction = int (*)(KeyArg a, KeyArg b);

    KelvorHash(HashFunction hashFunction, CompareFunction compareFunction)
        : buckets(std::make_unique<Bucket[]>(Buckets)), hash(hashFunction), compare(compareFunction) {}
    KelvorHash(const KelvorHash&) = delete;
    KelvorHash& operator=(const KelvorHash&) = delete;

    // Appends to the rear of the key's bucket; equal keys are not checked for.
    void Insert(T* element) {
        BucketOf(element->Key()).PutRear(element);
        count.fetch_add(1, std::memory_order_relaxed);
    }

    bool Remove(T* element) {
        if (!BucketOf(element->Key()).Remove(element)) return false;
        count.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }

    // First element of the key's bucket whose key compares equal, or null. The
    // bucket lock is released on return: the element is not protected afterwards.
    T* Lookup(KeyArg key) const {
        for (T* element : BucketOf(key).Walk())
            if (compare(element->Key(), key) == 0) return element;
        return nullptr;
    }

    T* RemoveAndReturn(KeyArg key) {
        KelvorScopedLock guard(BucketOf(key));
        T* element = Lookup(key);
        if (element) Remove(element);
        return element;
    }

    void LockBucket(KeyArg key) const { BucketOf(key).Lock(); }
    void UnlockBucket(KeyArg key) const { BucketOf(key).Unlock(); }

    // Clears every bucket in order (deleting the elements when asked).
    void Clear(bool deleteElements) {
        for (int i = 0; i < Buckets; ++i) buckets[i].Clear(deleteElements);
        count.store(0, std::memory_order_relaxed);
    }

    int64_t Count() const { return count.load(std::memory_order_relaxed); }

    // Removal walk over all buckets: the cursor holds the saved successor, bucket
    // the bucket being visited. An empty table answers null and leaves bucket as
    // it was. Prefer KelvorHashWalker, which ends the walk on every exit path.
    T* BeginRemovalIteration(T*& cursor, int& bucket) const {
        if (Count() == 0) return nullptr;
        for (bucket = 0; bucket < Buckets; ++bucket)
            if (T* element = buckets[bucket].BeginRemovalIteration(cursor)) return element;
        return nullptr;
    }

    T* NextRemovalIteration(T*& cursor, int& bucket) const {
        if (bucket < 0 || bucket > Buckets - 1) return nullptr;
        if (T* element = buckets[bucket].NextRemovalIteration(cursor)) return element;
        while (++bucket < Buckets)
            if (T* element = buckets[bucket].BeginRemovalIteration(cursor)) return element;
        return nullptr;
    }

    void CancelIteration(int bucket) const {
        if (bucket >= 0 && bucket < Buckets) buckets[bucket].CancelIteration();
    }

    // Calls fn(element, context) on every element in walk order until it
    // returns false. The visited element may be removed by fn.
    template <class Function>
    void Map(Function fn, void* context) {
        for (KelvorHashWalker walk(*this); T* element = walk.Current(); walk.Advance())
            if (!fn(element, context)) return;
    }

    // Scoped removal walk; the walk ends (bucket lock released) on every exit path.
    class KelvorHashWalker {
    public:
        explicit KelvorHashWalker(const KelvorHash& walked)
            : table(walked), current(table.BeginRemovalIteration(cursor, bucket)) {}
        ~KelvorHashWalker() { Cancel(); }
        KelvorHashWalker(const KelvorHashWalker&) = delete;
        KelvorHashWalker& operator=(const KelvorHashWalker&) = delete;

        T* Current() const { return current; }
        T* Advance() {
            if (current) current = table.NextRemovalIteration(cursor, bucket);
            return current;
        }
        void Cancel() {
            if (!current) return;
            current = nullptr;
            table.CancelIteration(bucket);
        }

    private:
        const KelvorHash& table;  // whose bucket lock the walk holds
        T* cursor = nullptr;      // saved successor within the bucket
        int bucket = 0;           // bucket being visited
        T* current;               // element handed out; null once the walk ended
    };

private:
    // The bucket of a key; a hash outside 0..Buckets-1 is folded back into range.
    Bucket& BucketOf(KeyArg key) const { return buckets[hash(key, Buckets) % unsigned{Buckets}]; }

    std::unique_ptr<Bucket[]> buckets;  // Buckets lists, each with its own lock
    HashFunction hash;                  // bucket index of a key
    CompareFunction compare;            // 0 when two keys are equal
    std::atomic<int64_t> count{0};      // elements in all buckets
};
