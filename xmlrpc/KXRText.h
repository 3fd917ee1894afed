#pragma once
// Small helpers of the XML-RPC readers: element names and number texts.
// Internal to the XML-RPC library.

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/CStr.h"
#include "foundation/KXMLElement.h"

namespace kxr {

// The element's name equals the literal ignoring ASCII case.
template <size_t N>
inline bool NameIs(const KXMLElement* element, const char (&literal)[N]) {
    return element->name.Len() == static_cast<int32_t>(N - 1) &&
           strncasecmp(element->name.GetString(), literal, N - 1) == 0;
}

// First child with that name ignoring case, or null.
template <size_t N>
inline KXMLElement* Child(const KXMLElement* element, const char (&literal)[N]) {
    for (KXMLElement* c = element->GetFirstChild(); c; c = c->GetNextSibling())
        if (NameIs(c, literal)) return c;
    return nullptr;
}

// Appends a literal text without measuring it.
template <size_t N>
inline void Lit(CStr& out, const char (&literal)[N]) {
    out.CoreAddChars(literal, N - 1);
}

// Base-10 numbers as strtol reads them (leading blanks, sign, digits up to the first other byte).
inline int ParseInt(const char* text) { return static_cast<int>(strtoll(text, nullptr, 10)); }
inline int64_t ParseInt64(const char* text) { return strtoll(text, nullptr, 10); }
inline double ParseDouble(const char* text) { return strtod(text, nullptr); }

// The element's character data as a string of its own.
inline CStr DataOf(const KXMLElement* element) {
    CStr out;
    if (element->data.Len() > 0)
        out.CoreAddChars(element->data.GetString(), static_cast<unsigned>(element->data.Len()));
    return out;
}

}  // namespace kxr
