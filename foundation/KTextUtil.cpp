/*
 * Turns numbers into text and edits or searches C strings. trim, lowercase and mystrtok write into
 * the caller's buffer, so it must be writable; trim and mystrtok return pointers into it, valid
 * only as long as it is.
 */
#include "foundation/KTextUtil.h"

#include <cctype>
#include <cstdio>

namespace {

constexpr int64_t kKB = 1024;
constexpr int64_t kMB = kKB * 1024;
constexpr int64_t kGB = kMB * 1024;
constexpr int64_t kTB = kGB * 1024;

bool IsBlankOrControl(unsigned char c) { return isspace(c) || iscntrl(c); }

}  // namespace

CStr Commatize(int64_t value) {
    if (value == 0) return CStr("0");
    CStr out;
    while (value > 0) {
        int group = static_cast<int>(value % 1000);
        value /= 1000;
        char text[8];
        // Groups come out lowest first and go in front: 1005 gives ",005", then "1". Only the
        // leading group goes without zero padding.
        snprintf(text, sizeof text, value > 0 ? ",%03d" : "%d", group);
        out.InsertAt(0, text);
    }
    return out;
}

CStr FormatFileSize(int64_t size, bool emptyForZero) {
    char text[64];
    if (emptyForZero && size == 0) return CStr();
    if (size > kTB) {
        snprintf(text, sizeof text, "%.2f TB", static_cast<double>(size) / static_cast<double>(kTB));
    } else if (size > kGB) {
        snprintf(text, sizeof text, "%.2f GB", static_cast<double>(size) / static_cast<double>(kGB));
    } else if (size > kMB) {
        // Integer division drops the rest, so 1536 bytes show as "1 KB".
        snprintf(text, sizeof text, "%d MB", static_cast<int>(size / kMB));
    } else if (size > kKB) {
        snprintf(text, sizeof text, "%d KB", static_cast<int>(size / kKB));
    } else {
        snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(size));
    }
    return CStr(text);
}

char* trim(char* text) {
    while (*text && IsBlankOrControl(static_cast<unsigned char>(*text))) ++text;
    char* end = text;
    // end moves past each kept byte, so inner blanks survive; an all-blank text ends up empty.
    for (char* p = text; *p; ++p)
        if (!IsBlankOrControl(static_cast<unsigned char>(*p))) end = p + 1;
    *end = '\0';
    return text;
}

void lowercase(char* text) {
    for (; *text; ++text) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

char* mystrtok(char* text, char separator, char** state) {
    if (text) *state = text;
    char* token = *state;
    if (!token) return nullptr;
    char* p = token;
    while (*p && *p != separator) ++p;
    if (*p) {
        *p = '\0';
        *state = p + 1;
    } else {
        *state = p;
    }
    // The state has already moved on: "a,,b" gives "a", then null, and a further call would give
    // "b".
    return p == token ? nullptr : token;
}

const char* strprevchar(const char* begin, const char* position, char ch) {
    for (const char* p = position; p && p >= begin; --p) {
        if (*p == ch) return p;
        // Stops before p could step in front of the buffer.
        if (p == begin) break;
    }
    return nullptr;
}

char* strprevchar(char* begin, char* position, char ch) {
    return const_cast<char*>(strprevchar(static_cast<const char*>(begin), static_cast<const char*>(position), ch));
}
