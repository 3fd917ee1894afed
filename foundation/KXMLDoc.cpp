/*
 * Owns the storage of an XML tree and offers building, path lookup and encoding on it. Nodes and
 * copied texts come from one arena through AllocNode and CopyText, which throw when it is
 * exhausted, so callers need no null check. AddElement grows the tree from its root,
 * GetElementByPath walks down it by name, and Encode writes it out behind a fixed declaration.
 */
#include "foundation/KXMLDoc.h"

#include <strings.h>

#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KXMLEscape.h"

namespace {

bool NameIs(const KXMLString& name, const char* component, size_t length) {
    // The component is a slice of a longer path with no terminator of its own; comparing lengths
    // first also keeps "item" from matching "items".
    return static_cast<size_t>(name.Len()) == length && strncasecmp(name.GetString(), component, length) == 0;
}

// Takes the first match in list order. A path lookup never returns to try a later sibling of the
// same name, even when the next step fails.
KXMLElement* ChildNamed(const KXMLElement* parent, const char* component, size_t length) {
    for (KXMLElement* c = parent->childList.GetFirst(); c; c = c->next[0])
        if (NameIs(c->name, component, length)) return c;
    return nullptr;
}

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

}  // namespace

KXMLDoc::KXMLDoc() : arena(ArenaBlockSize, true) {}

KXMLDoc::~KXMLDoc() {
    FreeParser();
    DiscardTree();
}

// Elements, attributes and texts hold nothing outside the arena, so the tree
// goes with the arena: no walk over the nodes, the names are forgotten and
// the arena is rewound for reuse.
void KXMLDoc::DiscardTree() {
    root = nullptr;
    current = nullptr;
    // Interned names live in the arena, so they must be forgotten when it is rewound, or Intern
    // could hand out pointers into reused memory.
    interner.Clear();
    arena.Reset(false);
}

const char* KXMLDoc::CopyText(const char* text) {
    if (!text) return "";
    char* copy = arena.StrDup(text);
    if (!copy) KD_THROW_MSG(xFailed, "out of memory for XML text");
    return copy;
}

void* KXMLDoc::AllocNode(size_t size) {
    void* p = arena.Alloc(size);
    if (!p) KD_THROW_MSG(xFailed, "out of memory for an XML node");
    return p;
}

KXMLElement* KXMLDoc::AddElement(KXMLElement* parent, const char* name, const char* data,
                                 const char* const* attributes) {
    if (parent && parent->document != this) KD_THROW_MSG(xAssertFailed, "parent->document == this");
    // Once a root exists, a null parent means the root, so a document never gets a second
    // top-level element.
    if (root) return (parent ? parent : root)->AddChild(name, data, attributes);
    if (parent) KD_THROW_MSG(xAssertFailed, "parent == nullptr || root != nullptr");
    root = new (this) KXMLElement(this, nullptr, name, data, attributes);
    return root;
}

KXMLElement* KXMLDoc::GetElementByPath(const char* path) const { return GetElementByPath(nullptr, path); }

KXMLElement* KXMLDoc::GetElementByPath(KXMLElement* start, const char* path) const {
    if (!root || !path) return nullptr;
    KXMLElement* at = nullptr;
    // For "a\b" without `start`, the first pass compares "a" with the root and the second looks
    // for "b" among its children. `at` is tested before `start`, which therefore matters only for
    // the first component.
    for (const char* p = path;;) {
        const char* end = strchr(p, '\\');
        size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
        if (length > MaxPathComponent) return nullptr;
        if (at) {
            at = ChildNamed(at, p, length);
        } else if (start) {
            at = ChildNamed(start, p, length);
        } else {
            at = NameIs(root->name, p, length) ? root : nullptr;
        }
        if (!at || !end) return at;
        p = end + 1;
    }
}

CStr KXMLDoc::Encode() const {
    CStr out;
    if (!root) return out;
    uint64_t estimate = static_cast<uint64_t>(root->EncodedSizeHint()) + sizeof kDeclaration;
    estimate += estimate / 16;  // room for escapes
    // The estimate is kept in 64 bits and capped before the cast, so a huge tree cannot wrap to a
    // small size. For example, 1600 bytes reserve 1700.
    out.GrowTo(static_cast<unsigned>(estimate < CStr::MaxLength ? estimate : CStr::MaxLength));
    out.CoreAddChars(kDeclaration, sizeof kDeclaration - 1);
    root->Encode(out);
    return out;
}

CStr KXMLDoc::EscapeXMLData(const char* text) { return XMLEncode(text); }
