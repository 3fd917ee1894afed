#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"
#include "foundation/KelvorScopedLock.h"

// KelvorLASAlloc<T>: one block of a pool: count value-initialised elements.
template <class T>
struct KelvorLASAlloc : KelvorListLinks<KelvorLASAlloc<T>> {
    explicit KelvorLASAlloc(int n) : elements(std::make_unique<T[]>(static_cast<size_t>(n))), count(n) {}

    std::unique_ptr<T[]> elements;  // the block's elements, destroyed with the block
    int count;                      // elements in the block
};

// KelvorLAS<T, Same, Mutex>: a pool of T records. Records are made in blocks and
// handed out from a free list (last released, first handed out); Release gives a
// record back without destroying or clearing it, so a reused record holds what
// its previous user left. The first block has the initial size, every later one
// max(1, total x growth / 100). Blocks live until the pool is destroyed, which
// destroys every record, free or handed out. Same equals T in every use.
//
// Free records are chained through their slot-0 next link, so a free record must
// not sit on a slot-0 list. Thread safety: every operation holds `lock`
// (KFastMutex for pools shared between threads). Failures: exhausted memory
// throws from Get with the pool unchanged; a pool of INT_MAX records throws
// KDException (xBufferOverflow).
template <class T, class Same = T, class Mutex = KNullMutex>
class KelvorLAS {
public:
    KelvorLAS(int initialSize, int growthPercent) : growth(growthPercent) { AllocNew(initialSize); }
    ~KelvorLAS() {
        KelvorScopedLock guard(lock);
        blocks.Clear(true);
    }
    KelvorLAS(const KelvorLAS&) = delete;
    KelvorLAS& operator=(const KelvorLAS&) = delete;

    T* Get() {
        KelvorScopedLock guard(lock);
        if (!freeList) AllocNew(NextBlockSize());
        T* element = freeList;
        freeList = element->next[0];
        --freeCount;
        return element;
    }

    // Puts the record first on the free list; null is ignored. A double release
    // of the record that is already first is refused.
    void Release(T* element) {
        KelvorScopedLock guard(lock);
        if (!element || !KD_CONTAINER_CHECK(element != freeList)) return;
        element->next[0] = freeList;
        freeList = element;
        ++freeCount;
    }

    // Every record becomes free (none is destroyed): blocks in allocation order,
    // records in index order, so the last record of the last block comes first.
    void ReleaseAll() {
        KelvorScopedLock guard(lock);
        freeList = nullptr;
        freeCount = 0;
        for (KelvorLASAlloc<T>* block : blocks.Walk()) ReleaseBlock(*block);
    }

    // Adds a block of n records (none when n <= 0) and frees them.
    void AllocNew(int n) {
        if (n <= 0) return;
        KelvorScopedLock guard(lock);
        if (n > INT_MAX - total) KD_THROW(xBufferOverflow, "pool cannot grow by %d records", n);
        auto block = std::make_unique<KelvorLASAlloc<T>>(n);
        total += n;
        ReleaseBlock(*block);
        blocks.PutRear(block.release());
    }

    int Total() const {
        KelvorScopedLock guard(lock);
        return total;
    }
    int FreeCount() const {
        KelvorScopedLock guard(lock);
        return freeCount;
    }

private:
    int NextBlockSize() const {
        int64_t n = int64_t{total} * growth / 100;
        return n > 0 ? static_cast<int>(std::min<int64_t>(n, INT_MAX)) : 1;
    }

    void ReleaseBlock(KelvorLASAlloc<T>& block) {
        for (int i = 0; i < block.count; ++i) {
            T* element = &block.elements[static_cast<size_t>(i)];
            element->next[0] = freeList;
            freeList = element;
            ++freeCount;
        }
    }

    T* freeList = nullptr;                                // first free record, chained through next[0]
    mutable Mutex lock;                                   // held by every operation
    int total = 0;                                        // records made so far, free or handed out
    int freeCount = 0;                                    // records on the free list
    int growth;                                           // percent of total added by each later block
    KelvorList<KelvorLASAlloc<T>, KNullMutex, 0> blocks;  // every block, in allocation order; owned
};
