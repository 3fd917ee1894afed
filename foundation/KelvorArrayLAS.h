#pragma once

#include "foundation/KelvorArray.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorScopedLock.h"

// KelvorArrayLAS<T, Mutex>: an array whose elements come from its own pool. The
// array never owns its elements: the pool does and destroys them with itself.
// Append hands out a pool record that is not reset (it may hold an earlier
// user's data); Clear forgets the pointers and frees every record back to the
// pool. Clear(bool) ignores its flag, since deleting pool records would free them
// twice. Thread safety as KelvorArray; Clear holds the array lock over the pool.
template <class T, class Mutex>
class KelvorArrayLAS : public KelvorArray<T, Mutex> {
    using Base = KelvorArray<T, Mutex>;

public:
    KelvorArrayLAS(int initialSize, int growthPercent)
        : Base(false, initialSize, growthPercent), pool(initialSize, growthPercent) {}

    // A pool record appended to the array; its index goes to `index`.
    T* Append(int& index) {
        KelvorScopedLock guard(*this);
        T* element = pool.Get();
        try {
            index = Base::Append(element);
        } catch (...) {
            pool.Release(element);
            throw;
        }
        return element;
    }

    void Clear() override {
        KelvorScopedLock guard(*this);
        Base::Clear(false);
        pool.ReleaseAll();
    }

    void Clear(bool) override { Clear(); }

private:
    KelvorLAS<T, T, Mutex> pool;  // owns every element; destroyed before the array
};
