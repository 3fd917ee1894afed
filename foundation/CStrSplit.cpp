// Splitting a CStr at separator bytes, and quoting it for SQL literals.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/CStr.h"

namespace {

// A NUL inside the length separates as well as any byte of separators.
bool IsSeparator(char c, const char* separators) {
    return c == '\0' || (separators != nullptr && std::strchr(separators, c) != nullptr);
}

}  // namespace

int CStr::Split(const char* separators, CStr* out, int max, bool keepEmpty) const {
    if (out == nullptr || max < 1) return 0;
    // A shared copy: out may hold this very string, and appending to it must
    // not move the text being split.
    const CStr self(*this);
    const char* text = self.GetString();
    const unsigned length = self.GetLength();
    int parts = 0;
    unsigned start = 0;
    for (unsigned pos = 0; pos < length && parts < max - 1; ++pos) {
        if (!IsSeparator(text[pos], separators)) continue;
        if (pos > start || keepEmpty) out[parts++].AddChars(text, start, pos - start);
        start = pos + 1;
    }
    if (length > start || keepEmpty) out[parts++].AddChars(text, start, length - start);
    return parts;
}

CStr CStr::BreakoutForSQL() const {
    const char* text = GetString();
    const unsigned length = GetLength();
    unsigned quotes = 0;
    for (unsigned i = 0; i < length; ++i) quotes += text[i] == '\'';
    if (quotes == 0) return *this;
    // Reserve at most what a string may hold; appending beyond that throws.
    const uint64_t needed = uint64_t{length} + quotes;
    CStr quoted(static_cast<unsigned>(std::min<uint64_t>(needed, CStr::MaxLength)));
    unsigned start = 0;
    for (unsigned i = 0; i < length; ++i) {
        if (text[i] != '\'') continue;
        quoted.CoreAddChars(text + start, i + 1 - start);
        quoted.AddChar('\'');
        start = i + 1;
    }
    quoted.CoreAddChars(text + start, length - start);
    return quoted;
}
