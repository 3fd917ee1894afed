/*
 * Keeps a list of strings as heap CStr objects in a pointer array that owns them. Construction
 * from another array, assignment and appending raw text all end in Append for a CStr, the one
 * place here where elements are made, so no two arrays share an element.
 */
#include "foundation/KelvorStringArray.h"

#include <memory>

KelvorStringArray::KelvorStringArray(int initialCapacity, int growthPercent)
    : Base(true, initialCapacity, growthPercent) {}

KelvorStringArray::KelvorStringArray(const KelvorStringArray& source)
    : KelvorStringArray(static_cast<const Base&>(source)) {}

KelvorStringArray::KelvorStringArray(const Base& source) : Base(true, source.Count(), 25) { CopyHelper(source); }

KelvorStringArray& KelvorStringArray::operator=(const KelvorStringArray& source) {
    return *this = static_cast<const Base&>(source);
}

KelvorStringArray& KelvorStringArray::operator=(const Base& source) {
    // Without this test, assigning an array to itself would clear the source before it is copied.
    if (&source == this) return *this;
    KelvorScopedLock guard(*this);
    Clear(false);
    CopyHelper(source);
    return *this;
}

void KelvorStringArray::CopyHelper(const Base& source) {
    for (int i = 0; i < source.Count(); ++i) {
        const CStr* text = source[i];
        // A null element is stored as an empty string, so positions and count match the source.
        Append(text ? *text : CStr());
    }
}

int KelvorStringArray::Append(const CStr& text) {
    auto copy = std::make_unique<CStr>(text);
    int index = Base::Append(copy.get());
    // Ownership passes only after the base has stored the pointer. If Base::Append throws, the
    // unique_ptr still frees the copy; without the release the string would be deleted twice.
    copy.release();
    return index;
}

int KelvorStringArray::Append(const char* text) { return Append(CStr(text)); }

int KelvorStringArray::IndexOf(const char* text) const {
    if (!text) return -1;
    KelvorScopedLock guard(*this);
    for (int i = 0; i < Count(); ++i) {
        const CStr* element = GetAt(i);
        // A null element is passed over and does not match even an empty text.
        if (element && *element == text) return i;
    }
    return -1;
}
