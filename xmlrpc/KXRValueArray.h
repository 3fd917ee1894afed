#pragma once
// KXRValueArray: an XML-RPC array, an owning array of values in index order.
//
// Ownership: owns every element. Thread safety: none (KNullMutex).
// Failures: DeserializeObject fails with 116 unless the element is a struct,
// and passes on what the object's reading throws.

#include "foundation/KFastMutex.h"
#include "foundation/KelvorArray.h"
#include "xmlrpc/KXRValue.h"

class KXRStruct;
class KXRSerializable;

class KXRValueArray : public KelvorArray<KXRValue, KNullMutex> {
public:
    KXRValueArray() : KelvorArray(true, 50, 25) {}

    int Append(KXRValue* value);   // takes ownership; returns the index
    int Append(KXRStruct* value);  // wrapped in a new struct value
    // Null outside the array.
    KXRValue* GetAt(int index) const { return KelvorArray::GetAt(index); }
    // The element must be a struct; the object reads itself from it.
    void DeserializeObject(int index, KXRSerializable* object) const;
};
