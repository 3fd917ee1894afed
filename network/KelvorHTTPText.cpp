// Reading URLs and header blocks.
#include <cstring>

#include "network/KelvorHTTP.h"

namespace {

// Takes pieces out of URLs and header blocks by plain text search. Each method returns false when
// the input is null or the piece is not found, and then leaves its output arguments as they were.
constexpr int kEtagLength = 32;

}  // namespace

bool KelvorHTTP::SplitURL(const char* url, CStr& host, CStr& path, bool& https) {
    if (url == nullptr) return false;
    size_t skip = 0;
    if (strncasecmp(url, "https://", 8) == 0) {
        https = true;
        skip = 8;
    } else if (strncasecmp(url, "http://", 7) == 0) {
        https = false;
        skip = 7;
    } else {
        return false;
    }
    const char* rest = url + skip;
    const char* slash = std::strchr(rest, '/');
    if (slash == nullptr) {
        host = rest;
        path = "/";
    } else {
        host = CStr();
        host.CoreAddChars(rest, unsigned(slash - rest));
        path = slash;
    }
    return true;
}

bool KelvorHTTP::ExtractHeader(const char* name, const char* headers, CStr& value) {
    if (name == nullptr || headers == nullptr || name[0] == 0) return false;
    const CStr block(headers);
    const int at = block.FindNoCase(name);
    if (at < 0) return false;
    // The value starts right behind the name, so callers pass the name with its colon and blank:
    // "Content-Length: " gives "12", without them the value would be ": 12".
    const unsigned start = unsigned(at) + unsigned(std::strlen(name));
    const int end = block.Find('\r', start);
    block.GetMiddle(start, (end < 0 ? block.GetLength() : unsigned(end)) - start, value);
    return true;
}

bool KelvorHTTP::ExtractEtagHeader(const char* headers, CStr& etag) {
    if (headers == nullptr) return false;
    const CStr block(headers);
    int at = block.FindNoCase("ETag: ");
    if (at < 0) at = block.Find("Etag: ");
    if (at < 0) return false;
    unsigned pos = unsigned(at) + 5;  // after the colon
    while (pos < block.GetLength() && (block[pos] == ' ' || block[pos] == '\t' || block[pos] == '"')) ++pos;
    // Fewer than 32 characters left count as no tag.
    if (pos + kEtagLength > block.GetLength()) return false;
    block.GetMiddle(pos, kEtagLength, etag);
    return true;
}
