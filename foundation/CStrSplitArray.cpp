/*
 * Cuts the text at separator bytes into a new array that the caller owns, walking by length so
 * that an embedded NUL ends a part and not the text.
 */
#include <cstring>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KelvorStringArray.h"

namespace {

// A NUL inside the length always separates; a null separator set holds nothing else.
bool IsSeparator(char c, const char* separators) {
    return c == '\0' || (separators && std::strchr(separators, c) != nullptr);
}

void AddPart(KelvorStringArray& parts, const char* start, unsigned length, bool keepEmpty) {
    if (length == 0 && !keepEmpty) return;
    CStr part;
    if (length > 0) part.CoreAddChars(start, length);
    parts.Append(part);
}

}  // namespace

std::unique_ptr<KelvorStringArray> CStr::Split(const char* separators, bool keepEmpty) const {
    auto parts = std::make_unique<KelvorStringArray>(50, 25);
    const char* text = GetString();
    unsigned start = 0;
    for (unsigned i = 0; i < GetLength(); ++i) {
        if (!IsSeparator(text[i], separators)) continue;
        AddPart(*parts, text + start, i - start, keepEmpty);
        start = i + 1;
    }
    // No separator closes the last part, so it is added here: "a,b," split at "," gives "a", "b"
    // and, with keepEmpty, an empty part.
    AddPart(*parts, text + start, GetLength() - start, keepEmpty);
    return parts;
}
