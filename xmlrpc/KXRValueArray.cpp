/*
 * Appends to an owning array and lets an object read itself from a struct element. Both Append
 * forms own their argument from entry, so it is freed if storing it throws.
 */
#include "xmlrpc/KXRValueArray.h"

#include "foundation/KDException.h"
#include "xmlrpc/KXRSerializable.h"
#include "xmlrpc/KXRStruct.h"

int KXRValueArray::Append(KXRValue* value) {
    if (!value) KD_THROW_MSG(xAssertFailed, "NULL != value");
    std::unique_ptr<KXRValue> owned(value);
    int index = Count();
    SetAt(index, owned.get());
    // Given up only after SetAt has succeeded.
    owned.release();
    return index;
}

int KXRValueArray::Append(KXRStruct* value) {
    std::unique_ptr<KXRStruct> owned(value);
    // A null struct becomes an empty struct element.
    return Append(new KXRValue(owned.release()));
}

void KXRValueArray::DeserializeObject(int index, KXRSerializable* object) const {
    KXRValue* value = GetAt(index);
    if (!value) KD_THROW(xKeyNotFound, "No array element %d", index);
    if (!object) KD_THROW_MSG(xAssertFailed, "NULL != object");
    object->FromStruct(value->GetCheckedStruct());
}
