// Date texts of HTTP headers and of object-store listings, the clock, and the
// daylight-saving correction of the backup scheduler.
//
// Times are seconds since 1970 in UTC unless said otherwise. Free functions,
// reentrant, never throw: a text that does not parse gives 0; a time that
// cannot be broken down (negative, or beyond what the C library represents)
// is formatted as 0.
#pragma once

#include <cstddef>
#include <ctime>

#include "foundation/CStr.h"

// Room for any text the two formatters below write, terminator included.
constexpr size_t kTimeTextSize = 64;

// "Sun, 06 Nov 1994 08:49:37 GMT". Writes at most `size` bytes (always
// terminated when size > 0) and returns `buffer`.
char* TimeToHTTPTime(time_t time, char* buffer, size_t size);
template <size_t N>
char* TimeToHTTPTime(time_t time, char (&buffer)[N]) {
    return TimeToHTTPTime(time, buffer, N);
}
CStr TimeToHTTPTimeStr(time_t time);

// Reads "%3s, %02d %3s %d %02d:%02d:%02d GMT"; the day name and zone are not
// checked, an unknown month name counts as January. 0 unless all seven fields
// are read.
time_t HTTPTimeToTime(const char* text);

// "1994-11-06T08:49:37.0Z" (always the fraction ".0" and "Z").
char* TimeToISOTime(time_t time, char* buffer, size_t size);
template <size_t N>
char* TimeToISOTime(time_t time, char (&buffer)[N]) {
    return TimeToISOTime(time, buffer, N);
}
CStr TimeToISOTimeStr(time_t time);

// Reads "%d-%d-%dT%d:%d:%d" as UTC; whatever follows the seconds (fraction,
// "Z", an offset) is ignored. 0 when fewer than six fields are read.
time_t ISOTimeToTime(const char* text);

time_t Now();
time_t SecSince(time_t time);

// When `when` falls outside daylight-saving time and `reference` inside it
// (both in local time), adds one hour to `when` and returns true.
bool AdjustForDST(time_t reference, time_t& when);
