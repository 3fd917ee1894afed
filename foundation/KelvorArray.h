#pragma once

#include "foundation/KelvorBasicArray.h"
#include "foundation/KelvorScopedLock.h"

// KelvorArray<T, Mutex>: an array of T pointers (null outside the array) that can
// own its elements. An owning array deletes its elements on Clear (with or without
// the flag), on RemoveAt and in its destructor; a non-owning one deletes them only
// on Clear(true). Vacated slots are null, so no element is deleted twice.
// Thread safety and failures as KelvorBasicArray.
template <class T, class Mutex>
class KelvorArray : public KelvorBasicArray<T*, Mutex> {
    using Base = KelvorBasicArray<T*, Mutex>;

public:
    KelvorArray(bool ownsElements, int initialCapacity, int growthPercent)
        : Base(nullptr, initialCapacity, growthPercent), owns(ownsElements) {}
    ~KelvorArray() override {
        if (owns) KelvorArray::Clear(true);
    }

    bool OwnsElements() const { return owns; }

    using Base::Clear;

    // Deletes every non-null element in index order when asked or when the array
    // owns them, then empties the array (capacity kept).
    virtual void Clear(bool deleteElements) {
        KelvorScopedLock guard(*this);
        if (deleteElements || owns) {
            for (int i = 0; i < this->Count(); ++i) delete this->GetAt(i);
        }
        Base::Clear();
    }

    // Takes the element out. An owning array deletes it and returns null; a
    // non-owning one hands it to the caller.
    T* RemoveAt(int index) {
        T* taken = Base::RemoveAt(index);
        if (!owns) return taken;
        delete taken;
        return nullptr;
    }

private:
    bool owns;  // elements belong to the array
};
