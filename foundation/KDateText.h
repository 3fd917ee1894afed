#pragma once
// Local date and time texts and the local time-zone offset.
//
// The texts use the "%x" and "%X" forms of the default ("C") locale whatever
// locale the process has set, so they are MM/DD/YY and HH:MM:SS. Local time
// follows the TZ environment of the process. All functions are thread-safe and
// never fail.
#include <ctime>

#include "foundation/CStr.h"

// The date with "%x"; month counts 0 to 11 as in struct tm. 2019, 0, 31 gives
// "01/31/19".
CStr GetDateString(int year, int month, int day);

// The time with "%X" ("09:05:07"); without seconds the last ':' and the two
// digits after it are dropped ("09:05").
CStr GetTimeString(int hour, int minute, int second, bool withSeconds);

// The date string, one blank, the time string with seconds.
CStr GetDateTimeString(int year, int month, int day, int hour, int minute, int second);

// The same for the local time of an instant.
CStr GetDateTimeString(time_t when);

// True when the time text of 20:00 starts with '2'.
bool Using24HourClock();

// The local offset from Greenwich now, in whole hours east (truncated toward
// zero: +05:30 gives 5, -03:30 gives -3).
int GetTimeZoneHoursFromGMT();

// The local time of an instant with "%X" ("HH:MM:SS"), as the debug log
// prefixes its lines.
CStr GetLocalTimeText(time_t when);
