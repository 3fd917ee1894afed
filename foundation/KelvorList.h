#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/KFastMutex.h"
#include "foundation/KelvorContainerCheck.h"
#include "foundation/KelvorListWalker.h"
#include "foundation/KelvorScopedLock.h"

// KelvorList<T, Mutex, Slot>: intrusive doubly linked list. Elements carry their
// own links (T::next[Slot], T::prev[Slot], see KelvorListLinks.h); the list never
// allocates per element and owns nothing: only Clear(true) and DeleteKelvorList
// with deletion delete elements. Destroying a list leaves its elements linked.
//
// Thread safety: every operation except Count runs under `mutex`. With KFastMutex
// the lock is recursive, so a thread holding it (inside a walk, Lock/Unlock, or a
// compound step) may call any operation of the same list. KNullMutex lists are for
// one thread at a time.
//
// Walks: `for (T* item : list.Walk())` holds the lock for the loop and releases
// it however the loop ends (KelvorListWalker.h); RemovalWalk lets the loop unlink
// the current element. Underneath is the walk protocol: BeginIteration /
// BeginReverseIteration / BeginRemovalIteration take the lock and return the
// first element; NextItem / PrevItem / NextRemovalIteration release it when they
// return null; a walk left early is ended with exactly one CancelIteration.
// NextItem after GetFirst releases a lock that was never taken: walk with Walk().
//
// Contracts: elements are non-null; PutRear/PutFront take an element that is on no
// list through this slot. Remove and Swap check (in constant time) that the
// element's neighbours point back at it; a double Remove or a foreign element
// stops debug builds and is refused (list unchanged) in release builds.
template <class T, class Mutex, int Slot = 0>
class KelvorList {
public:
    KelvorList() = default;
    virtual ~KelvorList() = default;
    KelvorList(const KelvorList&) = delete;
    KelvorList& operator=(const KelvorList&) = delete;

    void PutRear(T* item) {
        KelvorScopedLock guard(mutex);
        Next(item) = nullptr;
        Prev(item) = last;
        if (last)
            Next(last) = item;
        else
            first = item;
        last = item;
        Grow(1);
    }

    void PutFront(T* item) {
        KelvorScopedLock guard(mutex);
        Prev(item) = nullptr;
        Next(item) = first;
        if (first)
            Prev(first) = item;
        else
            last = item;
        first = item;
        Grow(1);
    }

    // Moves every element of `other` behind this list's tail; `other` ends empty.
    // A null list or this list itself is left alone. Locks are taken in address
    // order so two threads appending two lists into each other cannot deadlock.
    void AppendFrom(KelvorList* other) {
        if (!other || other == this) return;
        KelvorList* low = std::min(this, other);
        KelvorList* high = std::max(this, other);
        KelvorScopedLock lowGuard(low->mutex);
        KelvorScopedLock highGuard(high->mutex);
        if (other->Count() <= 0 || !other->first || !other->last) return;
        if (last) {
            Next(last) = other->first;
            Prev(other->first) = last;
        } else {
            first = other->first;
        }
        last = other->last;
        Grow(other->Count());
        other->first = other->last = nullptr;
        other->count.store(0, std::memory_order_relaxed);
    }

    // Unlinks the element (not deleted; its own links stay as they were).
    // Returns false, changing nothing, when the element is not linked here.
    bool Remove(T* item) {
        KelvorScopedLock guard(mutex);
        if (!KD_CONTAINER_CHECK(IsLinkedHere(item))) return false;
        Unlink(item);
        return true;
    }

    T* RemoveFirst() {
        KelvorScopedLock guard(mutex);
        T* item = first;
        if (item) Unlink(item);
        return item;
    }

    T* RemoveLast() {
        KelvorScopedLock guard(mutex);
        T* item = last;
        if (item) Unlink(item);
        return item;
    }

    // Empties the list. With deleteItems each element is unlinked and deleted
    // (under the lock); without, the elements are forgotten with links intact.
    void Clear(bool deleteItems) {
        KelvorScopedLock guard(mutex);
        if (!deleteItems) {
            first = last = nullptr;
            count.store(0, std::memory_order_relaxed);
            return;
        }
        while (T* item = first) {
            Unlink(item);
            delete item;
        }
    }

    int32_t Count() const { return count.load(std::memory_order_relaxed); }

    T* GetFirst() const {
        KelvorScopedLock guard(mutex);
        return first;
    }

    T* GetLast() const {
        KelvorScopedLock guard(mutex);
        return last;
    }

    // The element at a zero-based position; null for a negative index or one
    // at or past the end.
    T* GetAt(int32_t index) const {
        if (index < 0) return nullptr;
        KelvorScopedLock guard(mutex);
        T* item = first;
        for (; item && index > 0; --index) item = Next(item);
        return item;
    }

    // Scoped walks, head to tail (or tail to head); the lock is held until the
    // returned walker runs out or is destroyed.
    KelvorListWalker<KelvorList> Walk(KelvorWalkDirection direction = KelvorWalkDirection::forward) const {
        return KelvorListWalker<KelvorList>(*this, direction);
    }
    KelvorListRemovalWalker<KelvorList> RemovalWalk() const { return KelvorListRemovalWalker<KelvorList>(*this); }

    T* BeginIteration() const { return BeginAt(&KelvorList::first); }
    T* BeginReverseIteration() const { return BeginAt(&KelvorList::last); }
    T* NextItem(T* item) const { return EndIfNull(Next(item)); }
    T* PrevItem(T* item) const { return EndIfNull(Prev(item)); }

    T* BeginRemovalIteration(T*& saved) const {
        T* item = BeginAt(&KelvorList::first);
        saved = item ? Next(item) : nullptr;
        return item;
    }

    T* NextRemovalIteration(T*& saved) const {
        T* item = EndIfNull(saved);
        saved = item ? Next(item) : nullptr;
        return item;
    }

    void CancelIteration() const { mutex.Unlock(); }
    void Lock() const { mutex.Lock(); }
    void Unlock() const { mutex.Unlock(); }
    // True when the lock was taken without waiting (a holder may take it again).
    bool TryLock() const { return mutex.TryLock(); }

    // Exchanges the positions of two elements of this list; count unchanged.
    // Refused (list unchanged) when either element is not linked here.
    void Swap(T* a, T* b) {
        KelvorScopedLock guard(mutex);
        if (a == b || !KD_CONTAINER_CHECK(IsLinkedHere(a) && IsLinkedHere(b))) return;
        SwapLinked(a, b);
    }

    // In-place stable exchange sort for short lists; allocates nothing.
    // compare(x, y) > 0 means x belongs behind y.
    template <class Compare>
    void SmallSort(Compare compare) {
        KelvorScopedLock guard(mutex);
        for (int32_t pass = 0;; ++pass) {
            bool swapped = false;
            T* cur = first;
            for (int32_t i = 0; cur && Next(cur) && i < Count() - 1 - pass; ++i) {
                T* following = Next(cur);
                if (compare(cur, following) > 0) {
                    SwapLinked(cur, following);
                    swapped = true;
                } else {
                    cur = following;
                }
            }
            if (!swapped) return;
        }
    }

    // n log n sort through a temporary pointer array. compare gets pointers to
    // two element pointers (qsort convention). Equal elements may change order.
    // When the array cannot be allocated the list is left unchanged.
    template <class Compare>
    void LargeSort(Compare compare) {
        KelvorScopedLock guard(mutex);
        std::vector<T*> items;
        items.reserve(static_cast<size_t>(Count()));
        for (T* item = first; item; item = Next(item)) items.push_back(item);
        std::sort(items.begin(), items.end(), [&compare](T* x, T* y) { return compare(&x, &y) < 0; });
        Clear(false);
        for (T* item : items) PutRear(item);
    }

private:
    static T*& Next(T* item) { return item->next[Slot]; }
    static T*& Prev(T* item) { return item->prev[Slot]; }

    void Grow(int32_t by) { count.store(Count() + by, std::memory_order_relaxed); }

    // Constant-time membership test: the neighbours (or the list ends) point back.
    bool IsLinkedHere(T* item) const {
        if (!item) return false;
        T* before = Prev(item);
        T* after = Next(item);
        bool headOk = before ? Next(before) == item : first == item;
        bool tailOk = after ? Prev(after) == item : last == item;
        return headOk && tailOk;
    }

    void Unlink(T* item) {
        T* before = Prev(item);
        T* after = Next(item);
        if (before) Next(before) = after;
        if (after) Prev(after) = before;
        if (first == item) first = after;
        if (last == item) last = before;
        Grow(-1);
    }

    void SwapLinked(T* a, T* b) {
        if (Next(b) == a) std::swap(a, b);
        if (Next(a) == b) {
            T* before = Prev(a);
            Prev(a) = b;
            Next(a) = Next(b);
            Next(b) = a;
            Prev(b) = before;
        } else {
            std::swap(Prev(a), Prev(b));
            std::swap(Next(a), Next(b));
        }
        RepairAround(a);
        RepairAround(b);
        if (!Prev(a)) first = a;
        if (!Next(a)) last = a;
        if (!Prev(b)) first = b;
        if (!Next(b)) last = b;
    }

    static void RepairAround(T* item) {
        if (Prev(item)) Next(Prev(item)) = item;
        if (Next(item)) Prev(Next(item)) = item;
    }

    // The end is read only once the lock is held: another thread may be changing it.
    T* BeginAt(T* KelvorList::*end) const {
        mutex.Lock();
        return EndIfNull(this->*end);
    }

    T* EndIfNull(T* item) const {
        if (!item) mutex.Unlock();
        return item;
    }

    T* first = nullptr;             // head element, null when empty
    T* last = nullptr;              // tail element, null when empty
    mutable Mutex mutex;            // guards the links of the list and its elements
    std::atomic<int32_t> count{0};  // linked elements; read without the lock by Count
};

// Clears the list (deleting the elements when asked), deletes it and nulls the
// caller's pointer. A null pointer is left alone.
template <class T, class Mutex, int Slot>
void DeleteKelvorList(KelvorList<T, Mutex, Slot>*& list, bool deleteItems) {
    if (!list) return;
    list->Clear(deleteItems);
    delete list;
    list = nullptr;
}
