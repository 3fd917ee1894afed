#pragma once

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorArray.h"

// KelvorStringArray: the general list of strings. It always owns its elements:
// every element is a heap CStr the array made (a copy sharing the caller's text)
// and deletes on Clear, RemoveAt (which then returns null) and destruction.
// One thread at a time (KNullMutex). Copies hold separate heap strings and grow
// by 25 percent whatever the source used.
class KelvorStringArray : public KelvorArray<CStr, KNullMutex> {
    using Base = KelvorArray<CStr, KNullMutex>;

public:
    explicit KelvorStringArray(int initialCapacity = 50, int growthPercent = 25);
    KelvorStringArray(const KelvorStringArray& source);
    explicit KelvorStringArray(const Base& source);
    KelvorStringArray& operator=(const KelvorStringArray& source);
    KelvorStringArray& operator=(const Base& source);

    // Appends a copy of every element of source (a null element as an empty string).
    void CopyHelper(const Base& source);

    int Append(const CStr& text);
    int Append(const char* text);  // null appends an empty string

    // First index whose string equals the text (same length, same bytes), or -1;
    // a null text equals nothing.
    int IndexOf(const char* text) const;
    bool Contains(const char* text) const { return IndexOf(text) >= 0; }
};
