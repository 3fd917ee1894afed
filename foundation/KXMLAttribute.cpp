/*
 * Builds an attribute inside its document's arena and writes it back out as XML text.
 */
#include "foundation/KXMLAttribute.h"

#include "foundation/KXMLDoc.h"
#include "foundation/KXMLEscape.h"

KXMLAttribute::KXMLAttribute(KXMLDoc* document, const char* attributeName, const char* attributeValue) {
    name.SetValue(document->Intern(attributeName));
    // CopyText turns a null value into "", so the attribute is then written with empty quotes.
    value.SetValue(document->CopyText(attributeValue));
}

void KXMLAttribute::Encode(CStr& out) const {
    out.AddChar(' ');
    // The name is written as it stands; only the value goes through escaping.
    out.CoreAddChars(name.GetString(), static_cast<unsigned>(name.Len()));
    out.CoreAddChars("=\"", 2);
    AppendXMLValue(out, value.GetString(), static_cast<size_t>(value.Len()));
    out.AddChar('"');
}

void* KXMLAttribute::operator new(size_t size, KXMLDoc* document) { return document->AllocNode(size); }
