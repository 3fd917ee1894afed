#pragma once
// KXMLAttribute: one attribute of an XML element: an interned name and a value
// copied into the document's arena, linked into its element's attribute list.
//
// Lives in its document's arena: made with `new (document) KXMLAttribute(...)`;
// deleting it runs the destructor and gives no memory back. Thread safety: that
// of its document (none).

#include <cstddef>

#include "foundation/CStr.h"
#include "foundation/KXMLString.h"
#include "foundation/KelvorListLinks.h"

class KXMLDoc;

class KXMLAttribute : public KelvorListLinks<KXMLAttribute> {
public:
    // Throws KDException code 1 when the arena is exhausted.
    KXMLAttribute(KXMLDoc* document, const char* name, const char* value);

    // Appends ` name="value"` (the value escaped when it needs it).
    void Encode(CStr& out) const;
    // name length + value length + 4.
    int EstimateEncodedSize() const { return name.Len() + value.Len() + 4; }

    static void* operator new(size_t size, KXMLDoc* document);
    static void operator delete(void*) {}
    static void operator delete(void*, KXMLDoc*) {}

    KXMLString name;   // interned in the document
    KXMLString value;  // copy in the document's arena
};
