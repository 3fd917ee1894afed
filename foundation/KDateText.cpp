/*
 * Builds date and time texts by filling a struct tm, from given fields or from an instant in local
 * time, and printing it through one strftime_l helper with a fixed locale. The combined date and
 * time text is put together from the separate date and time functions, so the forms cannot drift
 * apart.
 */
#include "foundation/KDateText.h"

#include <locale.h>

namespace {

// The "C" locale, made once: strftime_l with it gives the default forms even
// when some library has changed the process locale.
locale_t DefaultLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

CStr FormatTime(const char* format, const struct tm& broken) {
    char text[64];
    // strftime_l returns 0 when the text does not fit and then leaves the buffer's content
    // undefined, so the result must not be read in that case.
    const size_t length = strftime_l(text, sizeof text, format, &broken, DefaultLocale());
    return CStr(length > 0 ? text : "");
}

struct tm BrokenDown(int year, int month, int day, int hour, int minute, int second) {
    struct tm broken {};
    // struct tm counts years from 1900, so 2019 is stored as 119. Months already count from 0 and
    // pass unchanged.
    broken.tm_year = year - 1900;
    broken.tm_mon = month;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    broken.tm_isdst = -1;
    return broken;
}

struct tm LocalTime(time_t when) {
    // Zeroed first, so no field is indeterminate should localtime_r fail.
    struct tm broken {};
    localtime_r(&when, &broken);
    return broken;
}

}  // namespace

CStr GetDateString(int year, int month, int day) { return FormatTime("%x", BrokenDown(year, month, day, 0, 0, 0)); }

CStr GetTimeString(int hour, int minute, int second, bool withSeconds) {
    // The date is only a filler, since "%X" prints nothing but the time.
    CStr text = FormatTime("%X", BrokenDown(1970, 0, 1, hour, minute, second));
    if (!withSeconds) {
        const int colon = text.ReverseFind(':');
        if (colon >= 0) text.RemoveMiddle(static_cast<unsigned>(colon), 3);
    }
    return text;
}

CStr GetDateTimeString(int year, int month, int day, int hour, int minute, int second) {
    CStr text = GetDateString(year, month, day);
    text += ' ';
    text += GetTimeString(hour, minute, second, true);
    return text;
}

CStr GetDateTimeString(time_t when) {
    const struct tm local = LocalTime(when);
    // Adds the 1900 that BrokenDown takes off again; the month stays counted from 0.
    return GetDateTimeString(local.tm_year + 1900, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec);
}

bool Using24HourClock() { return GetTimeString(20, 0, 0, false).GetAt(0) == '2'; }

int GetTimeZoneHoursFromGMT() {
    // tm_gmtoff is seconds east and follows daylight saving time.
    return static_cast<int>(LocalTime(time(nullptr)).tm_gmtoff / 3600);
}

CStr GetLocalTimeText(time_t when) { return FormatTime("%X", LocalTime(when)); }
