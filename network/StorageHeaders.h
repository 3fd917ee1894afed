#pragma once
// Readers of the response header block of object-store answers (lines of
// "Name: value" ended by CR LF). Free functions, reentrant, never throw.

#include <cstddef>
#include <cstdint>
#include <ctime>

// The value of the first line that begins with name (case-sensitive; name
// includes its colon): blanks after the name are skipped, the value runs to
// the line feed and loses the carriage return before it. False when there is
// no such line, no line feed follows, or the value with its carriage return
// does not fit in size - 1 characters; buffer is then empty.
bool GetHeaderValue(const char* headers, const char* name, char* buffer, size_t size);
template <size_t N>
bool GetHeaderValue(const char* headers, const char* name, char (&buffer)[N]) {
    return GetHeaderValue(headers, name, buffer, N);
}

// The header's value read as an HTTP date; 0 when missing or unreadable.
time_t GetTimeFromHeader(const char* headers, const char* name);
time_t GetLastModifiedTimeFromHeaders(const char* headers);  // "Last-Modified:"
time_t GetServerTimeFromHeaders(const char* headers);        // "Date:"
// "Content-Length:" as a decimal number; 0 when missing.
int64_t GetContentLengthFromHeaders(const char* headers);
