/*
 * Finds a header line by its leading text and copies out its value, which the typed readers turn
 * into a time or a number. They all go through GetHeaderValue, which bounds the copy by the buffer
 * size. A failed lookup becomes 0 in the typed readers, so 0 does not tell a missing header from a
 * value of zero.
 */
#include "network/StorageHeaders.h"

#include <cstdlib>
#include <cstring>

#include "foundation/KTimeText.h"

namespace {

// The first line of headers that begins with name, or null. Matching only at
// a line start keeps "Date:" from matching inside "X-Meta-Update-Date:".
const char* FindHeaderLine(const char* headers, const char* name) {
    const size_t n = std::strlen(name);
    for (const char* line = headers; line && *line;) {
        if (std::strncmp(line, name, n) == 0) return line;
        line = std::strchr(line, '\n');
        if (line) ++line;
    }
    return nullptr;
}

}  // namespace

bool GetHeaderValue(const char* headers, const char* name, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    // Emptied before the other checks, so each later false return leaves an empty string.
    buffer[0] = 0;
    if (headers == nullptr || name == nullptr || *name == 0) return false;
    const char* line = FindHeaderLine(headers, name);
    if (line == nullptr) return false;
    const char* value = line + std::strlen(name);
    while (*value == ' ' || *value == '\t') ++value;
    const char* end = std::strchr(value, '\n');
    if (end == nullptr) return false;
    const size_t withReturn = static_cast<size_t>(end - value);
    // The carriage return counts here although it is dropped below: "abc" followed by CR LF needs
    // a size of 5, not 4.
    if (withReturn > size - 1) return false;
    size_t length = withReturn;
    if (length > 0 && value[length - 1] == '\r') --length;
    std::memcpy(buffer, value, length);
    buffer[length] = 0;
    return true;
}

time_t GetTimeFromHeader(const char* headers, const char* name) {
    char value[255];
    if (!GetHeaderValue(headers, name, value)) return 0;
    return HTTPTimeToTime(value);
}

time_t GetLastModifiedTimeFromHeaders(const char* headers) { return GetTimeFromHeader(headers, "Last-Modified:"); }

time_t GetServerTimeFromHeaders(const char* headers) { return GetTimeFromHeader(headers, "Date:"); }

int64_t GetContentLengthFromHeaders(const char* headers) {
    char value[64];
    if (!GetHeaderValue(headers, "Content-Length:", value)) return 0;
    return std::strtoll(value, nullptr, 10);
}
