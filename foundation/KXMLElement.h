#pragma once
// KXMLElement: one element of an XML document: an interned name, its character
// data (all of it, in document order, white space between children included),
// its attributes and children in document or insertion order, and its parent.
//
// Ownership: lives in its document's arena, made with `new (document)
// KXMLElement(...)`; deleting it runs the destructors of its attributes and
// children but gives no memory back (the arena goes with the document). An
// element never moves between documents. Thread safety: that of its document
// (none). Failures: exhausted arena memory throws KDException code 1; caller
// errors (an attribute name without value, a child of another document) throw
// code 90 "xAssertFailed".

#include <cstddef>
#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KXMLAttribute.h"
#include "foundation/KXMLString.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

class KXMLDoc;

class KXMLElement : public KelvorListLinks<KXMLElement> {
public:
    using AttributeList = KelvorList<KXMLAttribute, KNullMutex, 0>;
    using ChildList = KelvorList<KXMLElement, KNullMutex, 0>;

    // `attributes`: null, or a null-terminated array of name and value pointers
    // in pairs. Data that is not valid UTF-8 is converted with LocalToUTF8; null
    // data gives empty data. The element is not linked to the parent here.
    KXMLElement(KXMLDoc* document, KXMLElement* parent, const char* name, const char* data,
                const char* const* attributes);
    ~KXMLElement();
    KXMLElement(const KXMLElement&) = delete;
    KXMLElement& operator=(const KXMLElement&) = delete;

    // A new child appended at the end of the child list.
    KXMLElement* AddChild(const char* name, const char* data, const char* const* attributes = nullptr);
    // Appends an element of the same document that is on no list yet.
    KXMLElement* AddChild(KXMLElement* element);

    const char* GetData() const { return data.GetString(); }
    // Value of the first attribute whose name equals `name` ignoring ASCII case.
    const char* GetAttributeValue(const char* name, const char* defaultValue) const;
    // First child whose name equals `name` ignoring ASCII case, or null.
    KXMLElement* GetChildByName(const char* name) const;
    KXMLElement* GetFirstChild() const { return childList.GetFirst(); }
    KXMLElement* GetNextSibling() const { return next[0]; }

    // Appends `length` bytes to the data (never replaces): in place when the data
    // is the arena's latest allocation and the block has room, else by copying.
    void SetCharacterData(const char* text, int length);

    // Appends the element's text (the fixed layout of KXMLDoc::Encode).
    void Encode(CStr& out) const;
    // name + data + 6, plus the estimates of the attributes and children.
    int EstimateEncodedSize() const;
    // Bytes Encode writes when no value needs escaping (the closing tags
    // included); the output is pre-sized with it.
    int64_t EncodedSizeHint() const;

    static void* operator new(size_t size, KXMLDoc* document);
    static void operator delete(void*) {}
    static void operator delete(void*, KXMLDoc*) {}

    KXMLString name;              // interned in the document
    KXMLString data;              // character data, in the document's arena
    KXMLElement* parent;          // null for the root
    KXMLDoc* document;            // owner of the arena and the interner
    AttributeList attributeList;  // in document or insertion order
    ChildList childList;          // in document or insertion order

private:
    void OpenTag(CStr& out) const;
    void CloseTag(CStr& out) const;
    int64_t OwnEstimate(bool withClosingTag) const;
    int64_t TreeSize(bool withClosingTags) const;
};
