// Search and comparison of CStr. Positions are byte offsets; -1 means absent.
#include <strings.h>

#include <cstring>

#include "foundation/CStr.h"

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// strstr ignoring ASCII case.
const char* FindNoCaseIn(const char* hay, const char* sub) {
    const size_t n = std::strlen(sub);
    for (; *hay; ++hay) {
        if (strncasecmp(hay, sub, n) == 0) return hay;
    }
    // An empty sub matches at once, since zero bytes compare equal; with an empty hay the loop
    // never runs and hay itself is returned, so the offset is still 0.
    return n == 0 ? hay : nullptr;
}

}  // namespace

int CStr::Find(const char* sub, unsigned start) const {
    // Start 0 passes even on an empty string, so an empty sub is found there at 0; a later start
    // must lie inside the length, which keeps the pointer within the text.
    if (!sub || (start != 0 && start >= GetLength())) return -1;
    const char* hit = std::strstr(GetString() + start, sub);
    return hit ? static_cast<int>(hit - GetString()) : -1;
}

int CStr::FindNoCase(const char* sub, unsigned start) const {
    if (!sub || (start != 0 && start >= GetLength())) return -1;
    const char* hit = FindNoCaseIn(GetString() + start, sub);
    return hit ? static_cast<int>(hit - GetString()) : -1;
}

int CStr::Find(char c, unsigned start) const {
    if (start != 0 && start >= GetLength()) return -1;
    // strchr also matches the terminator, so searching "abc" for a NUL gives 3.
    const char* hit = std::strchr(GetString() + start, c);
    return hit ? static_cast<int>(hit - GetString()) : -1;
}

int CStr::ReverseFind(char c, unsigned start) const {
    const unsigned len = GetLength();
    if (len == 0) return -1;
    if (start == 0xFFFFFFFFu) {
        start = len - 1;
    } else if (start >= len) {
        return -1;
    }
    const char* text = GetString();
    // The test reads i before the decrement, so start 2 visits 2, 1, 0 and the body never sees a
    // wrapped index. Going by index also means that a NUL inside the length does not stop the
    // search.
    for (unsigned i = start + 1; i-- > 0;) {
        if (text[i] == c) return static_cast<int>(i);
    }
    return -1;
}

// A null text compares as an empty one.
int CStr::Compare(const char* text) const { return Sign(std::strcmp(GetString(), text ? text : "")); }

int CStr::CompareNoCase(const char* text) const { return Sign(strcasecmp(GetString(), text ? text : "")); }

int CStr::CompareNoCaseWithLen(const char* text, unsigned long n) const {
    return Sign(strncasecmp(GetString(), text ? text : "", n));
}

bool CStr::StartsWith(char c) const { return GetLength() != 0 && GetString()[0] == c; }

bool CStr::EndsWith(char c) const { return GetLength() != 0 && GetString()[GetLength() - 1] == c; }

bool CStr::StartsWith(const char* prefix) const {
    if (!prefix) return true;
    const size_t n = std::strlen(prefix);
    return n <= GetLength() && std::memcmp(GetString(), prefix, n) == 0;
}

bool CStr::StartsWithNoCase(const char* prefix) const {
    if (!prefix) return true;
    const size_t n = std::strlen(prefix);
    if (n > GetLength()) return false;
    for (size_t i = 0; i < n; ++i) {
        if (AsciiLower(GetString()[i]) != AsciiLower(prefix[i])) return false;
    }
    return true;
}

bool CStr::EndsWith(const char* suffix) const {
    if (!suffix) return true;
    const size_t n = std::strlen(suffix);
    // The length test must come first, or the unsigned subtraction could wrap. With length 5 and a
    // suffix of 2 bytes the comparison starts at byte 3.
    return n <= GetLength() && std::memcmp(GetString() + GetLength() - n, suffix, n) == 0;
}
