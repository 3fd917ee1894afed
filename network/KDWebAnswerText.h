#pragma once
// Readers of the texts in web-service answers: a child element's text, and
// whole decimal numbers of a given type. Stateless; never throw.

#include <limits>

#include "foundation/CStr.h"

class KXMLElement;

// The text of parent's first child called name (ignoring case) when that
// child exists and has text.
bool ChildText(const KXMLElement* parent, const char* name, CStr& text);

// A whole decimal text (optional sign, digits, nothing else) within [low, high].
bool ParseDecimalText(const char* text, long long low, long long high, long long& value);

// ParseDecimalText over the whole range of T.
template <class T>
bool ParseDecimalAs(const char* text, T& out) {
    long long v = 0;
    if (!ParseDecimalText(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) return false;
    out = static_cast<T>(v);
    return true;
}
