/*
 * Reads a single byte range from an HTTP Range header; on refusal both outputs stay -1.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "localaccess/KDClient.h"

bool ParseRangeHeader(const char* text, int64_t* start, int64_t* length) {
    *start = -1;
    *length = -1;
    if (!text) return false;
    const char* equals = strchr(text, '=');
    // Lists of ranges and suffix ranges such as "bytes=-500" are refused.
    if (!equals || strchr(text, ',') || equals[1] == '-') return false;
    const char* at = equals + 1;
    while (*at == ' ') ++at;
    if (*at < '0' || *at > '9') return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success.
    errno = 0;
    const long long first = strtoll(at, &end, 10);
    if (errno != 0 || *end != '-') return false;
    const char* last = end + 1;
    while (*last == ' ') ++last;
    // "bytes=100-" succeeds with start 100 and length still -1, meaning open-ended;
    // "bytes=100-199" gives length 100.
    if (!*last) {
        *start = first;
        return true;
    }
    if (*last < '0' || *last > '9') return false;
    const long long lastPosition = strtoll(last, &end, 10);
    while (*end == ' ') ++end;
    // "bytes=5-2" names no bytes: the whole file is sent instead.
    if (errno != 0 || *end || lastPosition < first) return false;
    *start = first;
    *length = lastPosition - first + 1;
    return true;
}
