#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "foundation/KDException.h"
#include "foundation/KelvorScopedLock.h"

// KelvorBasicArray<T, Mutex>: a growable flat array of plain values (pointers,
// integers, small plain records). Every read outside 0..Count()-1 returns the
// default value fixed at construction. Writes past the capacity grow the storage
// by the growth percent (at least to the index written); the storage never
// shrinks. Elements are plain values moved by byte copy (the block grows with
// realloc); slots at or past the count always hold zero bytes.
//
// Thread safety: every operation holds `lock` except Count and BinarySearch;
// operations re-enter it, so Mutex must be recursive (KFastMutex) or KNullMutex.
// Failures: SetAt with a negative index, a capacity beyond INT_MAX and exhausted
// memory throw KDException (xAssertFailed / xBufferOverflow / xFailed); the
// array is unchanged then.
template <class T, class Mutex>
class KelvorBasicArray {
    static_assert(std::is_trivially_copyable_v<T>, "array elements are plain values moved by byte copy");

public:
    KelvorBasicArray(T defaultValue, int initialCapacity, int growthPercent)
        : fallback(defaultValue), growth(growthPercent) {
        // An empty array allocates nothing until its first element: a deep
        // copy of the settings makes tens of thousands of them.
        if (initialCapacity > 0) Reallocate(initialCapacity);
    }
    virtual ~KelvorBasicArray() = default;
    KelvorBasicArray(const KelvorBasicArray&) = delete;
    KelvorBasicArray& operator=(const KelvorBasicArray&) = delete;

    int Count() const { return count.load(std::memory_order_relaxed); }
    int GetCapacity() const {
        KelvorScopedLock guard(lock);
        return capacity;
    }

    T GetAt(int index) const {
        KelvorScopedLock guard(lock);
        return InRange(index) ? storage.get()[index] : fallback;
    }
    T operator[](int index) const { return GetAt(index); }

    // Stores the value, growing the storage when the index is at or past the
    // capacity; an index at or past the count makes the count index + 1.
    void SetAt(int index, T value) {
        if (index < 0) KD_THROW(xAssertFailed, "array index %d is negative", index);
        KelvorScopedLock guard(lock);
        if (index >= capacity) GrowFor(index);
        storage.get()[index] = value;
        if (index >= Count()) count.store(index + 1, std::memory_order_relaxed);
    }

    int Append(T value) {
        KelvorScopedLock guard(lock);
        int index = Count();
        SetAt(index, value);
        return index;
    }

    // Takes the element out, moving the tail down; the vacated last slot is
    // zeroed. Outside the array: the default value, array unchanged.
    T RemoveAt(int index) {
        KelvorScopedLock guard(lock);
        if (!InRange(index)) return fallback;
        T* at = storage.get() + index;
        T taken = *at;
        std::memmove(at, at + 1, static_cast<size_t>(Count() - 1 - index) * sizeof(T));
        Zero(Count() - 1, Count());
        count.store(Count() - 1, std::memory_order_relaxed);
        return taken;
    }

    // Zero-fills every slot and sets the count to 0; the capacity stays.
    virtual void Clear() {
        KelvorScopedLock guard(lock);
        Zero(0, capacity);
        count.store(0, std::memory_order_relaxed);
    }

    // Sorts the elements; compare gets the addresses of two elements and answers
    // negative, 0 or positive. Equal elements may change order.
    template <class Compare>
    void Sort(Compare compare) {
        KelvorScopedLock guard(lock);
        std::stable_sort(storage.get(), storage.get() + Count(),
                         [&compare](const T& a, const T& b) { return compare(&a, &b) < 0; });
    }

    // Index of an element comparing equal to key, or -1. compare gets the key's
    // address first; the array must be sorted by the same ordering. Takes no lock.
    template <class Compare>
    int BinarySearch(Compare compare, T key) const {
        int low = 0;
        int high = Count() - 1;
        while (low <= high) {
            int middle = low + (high - low) / 2;
            int order = compare(&key, storage.get() + middle);
            if (order == 0) return middle;
            if (order < 0)
                high = middle - 1;
            else
                low = middle + 1;
        }
        return -1;
    }

    // Hold around a compound step (Count, then GetAt ...) that must be atomic.
    void Lock() const { lock.Lock(); }
    void Unlock() const { lock.Unlock(); }

private:
    bool InRange(int index) const { return index >= 0 && index < Count(); }

    // New capacity: capacity x (100 + growth) / 100, at least index + 1, in 64 bits.
    void GrowFor(int index) {
        int64_t grown = int64_t{capacity} * (100 + int64_t{growth}) / 100;
        int64_t wanted = std::max(grown, int64_t{index} + 1);
        if (wanted > INT_MAX) wanted = INT_MAX;
        if (wanted <= index) KD_THROW(xBufferOverflow, "array cannot grow past index %d", index);
        Reallocate(static_cast<int>(wanted));
    }

    // Resizes the block to n slots (n >= capacity) and zero-fills the new ones.
    void Reallocate(int n) {
        size_t bytes = std::max<size_t>(static_cast<size_t>(n) * sizeof(T), 1);
        void* grown = std::realloc(storage.get(), bytes);
        if (!grown) KD_THROW(xFailed, "Out of memory growing an array to %d elements", n);
        (void)storage.release();  // realloc already moved or freed the old block
        storage.reset(static_cast<T*>(grown));
        int old = capacity;
        capacity = n;
        Zero(old, n);
    }

    void Zero(int from, int to) {
        if (to > from)
            std::memset(static_cast<void*>(storage.get() + from), 0, static_cast<size_t>(to - from) * sizeof(T));
    }

    struct FreeBlock {
        void operator()(T* block) const { std::free(block); }
    };

    std::unique_ptr<T, FreeBlock> storage;  // capacity slots; slots at or past count are zero
    int capacity = 0;                       // slots allocated
    const T fallback;                       // answer of every read outside the array
    int growth;                             // percent the storage grows by
    std::atomic<int> count{0};              // slots in use; read without the lock by Count
    mutable Mutex lock;                     // held by every operation but Count and BinarySearch
};
