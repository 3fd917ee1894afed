/*
 * Builds elements in their document's arena, finds attributes and children by name, gathers
 * character data and writes a tree out as XML text. Encode and TreeSize walk the tree in the same
 * order, going down to the first child, across to the next sibling and back up through parent.
 * Both rely on parent being right for every listed child, which is why AddChild sets it before the
 * walk can meet the element.
 */
#include "foundation/KXMLElement.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <vector>

#include "foundation/KCharset.h"
#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KXMLEscape.h"

KXMLElement::KXMLElement(KXMLDoc* owner, KXMLElement* parentElement, const char* elementName, const char* elementData,
                         const char* const* attributes)
    : parent(parentElement), document(owner) {
    name.SetValue(owner->Intern(elementName));
    if (elementData && *elementData) {
        if (IsValidUTF8(elementData)) {
            data.SetValue(owner->CopyText(elementData));
        } else {
            data.SetValue(owner->CopyText(LocalToUTF8(elementData).GetString()));
        }
    }
    for (const char* const* a = attributes; a && a[0]; a += 2) {
        // The array {"id", "7", null} makes one attribute. With {"id", null} the step of two would
        // jump over the terminator and read past the end, hence the throw.
        if (!a[1]) KD_THROW(xAssertFailed, "attribute %s has no value", a[0]);
        attributeList.PutRear(new (owner) KXMLAttribute(owner, a[0], a[1]));
    }
}

KXMLElement::~KXMLElement() {
    attributeList.Clear(true);
    childList.Clear(true);
}

void* KXMLElement::operator new(size_t size, KXMLDoc* owner) { return owner->AllocNode(size); }

KXMLElement* KXMLElement::AddChild(const char* childName, const char* childData, const char* const* attributes) {
    auto* child = new (document) KXMLElement(document, this, childName, childData, attributes);
    childList.PutRear(child);
    return child;
}

KXMLElement* KXMLElement::AddChild(KXMLElement* element) {
    // The arena of a foreign document could go while this tree still points into it, so such a
    // child is refused, as is null.
    if (!element || element->document != document) KD_THROW_MSG(xAssertFailed, "element->document == document");
    element->parent = this;
    childList.PutRear(element);
    return element;
}

const char* KXMLElement::GetAttributeValue(const char* attributeName, const char* defaultValue) const {
    if (!attributeName) return defaultValue;
    for (KXMLAttribute* a = attributeList.GetFirst(); a; a = a->next[0])
        if (strcasecmp(a->name, attributeName) == 0) return a->value;
    return defaultValue;
}

KXMLElement* KXMLElement::GetChildByName(const char* childName) const {
    if (!childName) return nullptr;
    for (KXMLElement* c = childList.GetFirst(); c; c = c->next[0])
        if (strcasecmp(c->name, childName) == 0) return c;
    return nullptr;
}

void KXMLElement::SetCharacterData(const char* text, int length) {
    if (!text || length <= 0) return;
    int32_t old = data.Len();
    // Keeps old + length + 1, the size with the closing NUL, within INT32_MAX; the test subtracts
    // so that it cannot overflow itself.
    if (length > INT32_MAX - 1 - old) KD_THROW_MSG(xBufferOverflow, "XML character data too long");
    char* current = const_cast<char*>(data.GetString());
    BlockAllocator& arena = document->Arena();
    // Empty data views a static text outside the arena, so only old > 0 may try to grow in place.
    // The NUL already has its byte: 3 bytes of data occupy 4, and adding 2 more needs just 2, for
    // 6 in all.
    if (old > 0 && arena.AttemptExpand(current, length)) {
        memcpy(current + old, text, static_cast<size_t>(length));
        current[old + length] = '\0';
    } else {
        current = static_cast<char*>(document->AllocNode(static_cast<size_t>(old) + length + 1));
        memcpy(current, data.GetString(), static_cast<size_t>(old));
        memcpy(current + old, text, static_cast<size_t>(length));
        current[old + length] = '\0';
    }
    data.SetValue(current, old + length);
}

void KXMLElement::OpenTag(CStr& out) const {
    out.CoreAddChars("\n<", 2);
    out.CoreAddChars(name.GetString(), static_cast<unsigned>(name.Len()));
    for (KXMLAttribute* a = attributeList.GetFirst(); a; a = a->next[0]) a->Encode(out);
    out.AddChar('>');
    // All the data is written ahead of the children: an element holding "x", a child and then "y"
    // comes out with "xy" followed by the child.
    if (!data.IsEmpty()) AppendXMLValue(out, data.GetString(), static_cast<size_t>(data.Len()));
}

void KXMLElement::CloseTag(CStr& out) const {
    // A leaf is closed on the same line, since a line feed here would become part of its data when
    // read back.
    if (childList.Count() > 0)
        out.CoreAddChars("\n</", 3);
    else
        out.CoreAddChars("</", 2);
    out.CoreAddChars(name.GetString(), static_cast<unsigned>(name.Len()));
    out.AddChar('>');
}

// Depth-first without recursion, so a deep tree cannot exhaust the stack.
void KXMLElement::Encode(CStr& out) const {
    const KXMLElement* e = this;
    while (true) {
        e->OpenTag(out);
        if (KXMLElement* child = e->childList.GetFirst()) {
            e = child;
            continue;
        }
        // Close e and every ancestor whose last child has just been closed.
        while (true) {
            e->CloseTag(out);
            // Tested before the sibling step, so that encoding an inner element does not run on
            // into its siblings.
            if (e == this) return;
            if (e->next[0]) {
                e = e->next[0];
                break;
            }
            e = e->parent;
        }
    }
}

int64_t KXMLElement::OwnEstimate(bool withClosingTag) const {
    // An element "a" with data "hi" counts 1 + 2 + 6 = 9, and 11 with the closing tag. As a leaf
    // it takes 10 bytes when written; the spare one is the line feed that CloseTag writes only
    // after children.
    int64_t size = int64_t{name.Len()} + data.Len() + 6;
    if (withClosingTag) size += name.Len() + 1;
    for (KXMLAttribute* a = attributeList.GetFirst(); a; a = a->next[0]) size += a->EstimateEncodedSize();
    return size;
}

int64_t KXMLElement::TreeSize(bool withClosingTags) const {
    int64_t total = 0;
    const KXMLElement* e = this;
    while (true) {
        total += e->OwnEstimate(withClosingTags);
        if (KXMLElement* child = e->childList.GetFirst()) {
            e = child;
            continue;
        }
        while (e != this && !e->next[0]) e = e->parent;
        // The climb ends here once no element below the starting one has a sibling left.
        if (e == this) break;
        e = e->next[0];
    }
    return total;
}

int KXMLElement::EstimateEncodedSize() const {
    int64_t total = TreeSize(false);
    // The sum is kept in 64 bits and capped here, so a huge tree gives INT_MAX and not a negative
    // size.
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

int64_t KXMLElement::EncodedSizeHint() const { return TreeSize(true); }
