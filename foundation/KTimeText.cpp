/*
 * Converts between seconds since 1970 and two date text forms, and supplies clock helpers. Both
 * formatters break the time down through BreakDownUTC and print the fields into the caller's
 * buffer; the Str variants do the same through a local buffer. Both readers collect fields with
 * sscanf and hand them to FieldsToUTC, so range checks and the 0 for failure sit in one place.
 */
#include "foundation/KTimeText.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// UTC broken-down time; a negative time, or one gmtime_r cannot represent,
// is taken as 0.
struct tm BreakDownUTC(time_t time) {
    struct tm tm {};
    // The second call refills the whole struct, so -5 is broken down as 1970-01-01 00:00:00.
    if (time < 0 || !gmtime_r(&time, &tm)) {
        time_t zero = 0;
        gmtime_r(&zero, &tm);
    }
    return tm;
}

// The bounds stop short of the int limits to leave room for the later subtractions: -2000000000 -
// 1900 still fits in an int.
bool FitsInt(long v) { return v >= -2000000000L && v <= 2000000000L; }

// The fields (month 1 to 12) as UTC seconds (out-of-range fields carry over as in timegm);
// 0 when they or the result cannot be represented.
time_t FieldsToUTC(long year, long month, long day, long hour, long minute, long second) {
    for (long v : {year, month, day, hour, minute, second})
        if (!FitsInt(v)) return 0;
    struct tm tm {};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    tm.tm_isdst = 0;
    time_t t = timegm(&tm);
    // timegm reports failure as -1, which is also 1969-12-31 23:59:59, so that second gives 0 too;
    // other times before 1970 stay negative.
    return t == static_cast<time_t>(-1) ? 0 : t;
}

}  // namespace

char* TimeToHTTPTime(time_t time, char* buffer, size_t size) {
    struct tm tm = BreakDownUTC(time);
    snprintf(buffer, size, "%s, %02d %s %ld %02d:%02d:%02d GMT", kDayNames[tm.tm_wday % 7], tm.tm_mday,
             kMonthNames[tm.tm_mon % 12], tm.tm_year + 1900L, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

CStr TimeToHTTPTimeStr(time_t time) {
    char buffer[kTimeTextSize];
    return CStr(TimeToHTTPTime(time, buffer));
}

time_t HTTPTimeToTime(const char* text) {
    if (!text) return 0;
    char dayName[4] = {}, monthName[4] = {};
    int day = 0, hour = 0, minute = 0, second = 0;
    long year = 0;  // wide, so an absurd year is refused instead of wrapping
    // The width 3 keeps each name within its four-byte array, terminator included. The count
    // reaches seven at the seconds, before "GMT" is compared.
    if (sscanf(text, "%3s, %02d %3s %ld %02d:%02d:%02d GMT", dayName, &day, monthName, &year, &hour, &minute,
               &second) != 7)
        return 0;
    int month = 1;
    for (int i = 0; i < 12; ++i) {
        if (strcmp(monthName, kMonthNames[i]) == 0) {
            month = i + 1;
            break;
        }
    }
    return FieldsToUTC(year, month, day, hour, minute, second);
}

char* TimeToISOTime(time_t time, char* buffer, size_t size) {
    struct tm tm = BreakDownUTC(time);
    snprintf(buffer, size, "%ld-%02d-%02dT%02d:%02d:%02d.0Z", tm.tm_year + 1900L, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return buffer;
}

CStr TimeToISOTimeStr(time_t time) {
    char buffer[kTimeTextSize];
    return CStr(TimeToISOTime(time, buffer));
}

time_t ISOTimeToTime(const char* text) {
    if (!text) return 0;
    long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(text, "%ld-%ld-%ldT%ld:%ld:%ld", &year, &month, &day, &hour, &minute, &second) != 6) return 0;
    return FieldsToUTC(year, month, day, hour, minute, second);
}

time_t Now() { return time(nullptr); }

// Negative when `time` lies in the future.
time_t SecSince(time_t time) { return Now() - time; }

bool AdjustForDST(time_t reference, time_t& when) {
    struct tm ref {
    }, w{};
    if (!localtime_r(&reference, &ref) || !localtime_r(&when, &w)) return false;
    // A negative tm_isdst means unknown and counts as outside daylight-saving time for both
    // readings. The opposite change, from standard time to daylight-saving time, leaves `when`
    // alone.
    if (w.tm_isdst <= 0 && ref.tm_isdst > 0) {
        when += 3600;
        return true;
    }
    return false;
}
