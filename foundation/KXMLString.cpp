/*
 * Points a view at text owned elsewhere and compares views by length and bytes, without allocating
 * or copying.
 */
#include "foundation/KXMLString.h"

#include <cstring>

void KXMLString::SetValue(const char* value) { SetValue(value, value ? static_cast<int32_t>(strlen(value)) : 0); }

void KXMLString::SetValue(const char* value, int32_t valueLength) {
    // Null becomes an empty text, which lets the comparisons hand text to memcmp without a check.
    text = value ? value : "";
    length = value ? valueLength : 0;
}

bool KXMLString::operator==(const KXMLString& other) const {
    return length == other.length && memcmp(text, other.text, static_cast<size_t>(length)) == 0;
}

bool KXMLString::operator==(const char* other) const {
    if (!other) return false;
    return strlen(other) == static_cast<size_t>(length) && memcmp(text, other, static_cast<size_t>(length)) == 0;
}
