/*
 * Reads element texts and strict decimal numbers, writing the output argument only on success, so
 * a caller's default survives a failure.
 */
#include "network/KDWebAnswerText.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "foundation/KXMLElement.h"

bool ChildText(const KXMLElement* parent, const char* name, CStr& text) {
    const KXMLElement* child = parent ? parent->GetChildByName(name) : nullptr;
    if (child == nullptr || *child->GetData() == '\0') return false;
    text = child->GetData();
    return true;
}

bool ParseDecimalText(const char* text, long long low, long long high, long long& value) {
    // strtoll would skip leading blanks and accept " 5".
    if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // errno reveals overflow, *end trailing characters as in "12x".
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    value = v;
    return true;
}
