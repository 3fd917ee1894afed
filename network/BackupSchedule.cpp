// The next run time of a backup job from its schedule, in local time.
#include <algorithm>
#include <ctime>

#include "configuration/BackupJobConfig.h"
#include "foundation/KDClock.h"
#include "network/BackupUtil.h"

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kSixHours = 21600;

// A local calendar day, in struct tm's terms.
struct LocalDay {
    int year = 0;     // years since 1900
    int month = 0;    // 0 to 11
    int day = 0;      // 1 to 31
    int weekday = 0;  // 0 Sunday to 6 Saturday
};

// The local day of t moved by `days` days; false when it cannot be represented.
bool DayOf(int64_t t, int days, LocalDay& out) {
    const time_t when = static_cast<time_t>(t);
    tm local{};
    if (!localtime_r(&when, &local)) return false;
    // Noon of the day: no daylight-saving change moves it to another date.
    tm noon{};
    noon.tm_year = local.tm_year;
    noon.tm_mon = local.tm_mon;
    noon.tm_mday = local.tm_mday + days;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    if (mktime(&noon) == time_t(-1)) return false;
    out = {noon.tm_year, noon.tm_mon, noon.tm_mday, noon.tm_wday};
    return true;
}

// The first instant at which the local clock shows secondOfDay on that day.
// A clock time that a change forward skips maps to as far after the change
// as it lies after the change's start (02:30 becomes 03:30); one that a
// change back repeats gives its first occurrence. -1 when there is none.
int64_t LocalTimeOn(const LocalDay& day, int64_t secondOfDay) {
    int64_t first = -1;    // earliest instant showing that clock time
    int64_t skipped = -1;  // latest reading of it that shows another time
    for (int isdst : {0, 1, -1}) {
        tm want{};
        want.tm_year = day.year;
        want.tm_mon = day.month;
        want.tm_mday = day.day;
        want.tm_hour = static_cast<int>(secondOfDay / 3600);
        want.tm_min = static_cast<int>(secondOfDay / 60 % 60);
        want.tm_sec = static_cast<int>(secondOfDay % 60);
        want.tm_isdst = isdst;
        const time_t when = mktime(&want);
        tm shown{};
        if (when == time_t(-1) || !localtime_r(&when, &shown)) continue;
        const bool same = shown.tm_year == day.year && shown.tm_mon == day.month && shown.tm_mday == day.day &&
                          shown.tm_hour * 3600 + shown.tm_min * 60 + shown.tm_sec == secondOfDay;
        if (same)
            first = first < 0 ? when : std::min<int64_t>(first, when);
        else
            skipped = std::max<int64_t>(skipped, when);
    }
    return first >= 0 ? first : skipped;
}

// Floor division: a t before the anchor still lands on the grid.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

struct Schedule {
    int interval;
    int weekday;  // -1 unless a weekly job's day is 0 to 6
    int64_t secondOfDay;
};

Schedule Read(const BackupJobConfig* config) {
    if (!config) return {0, -1, 0};
    const ConfigBackupSchedule& s = config->schedule;
    const int interval = s.interval.Get();
    const int weekday = s.dayOfWeek.Get() >= 0 && s.dayOfWeek.Get() <= 6 ? s.dayOfWeek.Get() : -1;
    return {interval, interval == biWeekly ? weekday : -1, (int64_t{s.hourOfDay.Get()} * 60 + s.minOfHour.Get()) * 60};
}

bool Valid(const BackupJobConfig* config) {
    if (!config) return false;
    const ConfigBackupSchedule& s = config->schedule;
    const int interval = s.interval.Get();
    if (interval < biEvery5Minutes || interval > biWeekly) return false;
    if (interval == biWeekly && (s.dayOfWeek.Get() < 0 || s.dayOfWeek.Get() > 6)) return false;
    return s.hourOfDay.Get() >= 0 && s.hourOfDay.Get() <= 23 && s.minOfHour.Get() >= 0 && s.minOfHour.Get() <= 59;
}

// The day of the k-th run from t's day on: t's day (weekly: the job's
// weekday in t's week, Sunday to Saturday), moved by k days (weekly: weeks).
bool ScheduleDay(const Schedule& s, int64_t t, int k, LocalDay& day) {
    if (!DayOf(t, 0, day)) return false;
    const int shift = s.weekday >= 0 ? s.weekday - day.weekday + 7 * k : k;
    return shift == 0 || DayOf(t, shift, day);
}

// Daily and weekly: the clock time on this day (or week), else on the next.
int64_t NextOnce(const Schedule& s, int64_t t) {
    for (int k = 0; k <= 1; ++k) {
        LocalDay day;
        if (!ScheduleDay(s, t, k, day)) return 0;
        const int64_t run = LocalTimeOn(day, s.secondOfDay);
        if (run > t) return run;
    }
    return 0;
}

// Every 5 or 15 minutes or hourly: a grid of real time through the clock
// time of t's day. A change moves the clock by whole hours, so every day's
// clock time lies on the same grid and no run is skipped or doubled.
int64_t NextOnRealGrid(const Schedule& s, int64_t t, int64_t step) {
    LocalDay day;
    if (!DayOf(t, 0, day)) return 0;
    const int64_t anchor = LocalTimeOn(day, s.secondOfDay);
    if (anchor < 0) return 0;
    return anchor + (FloorDiv(t - anchor, step) + 1) * step;
}

// Every six hours: the four clock times of the grid through the configured
// time, on t's day or the next.
int64_t NextOnClockGrid(const Schedule& s, int64_t t) {
    int64_t best = 0;
    for (int days = 0; days <= 1; ++days) {
        LocalDay day;
        if (!DayOf(t, days, day)) return 0;
        for (int64_t slot = s.secondOfDay % kSixHours; slot < kDay; slot += kSixHours) {
            const int64_t run = LocalTimeOn(day, slot);
            if (run > t && (best == 0 || run < best)) best = run;
        }
        if (best != 0) return best;
    }
    return best;
}

}  // namespace

int64_t BackupUtil::GetMidnightSeconds(const BackupJobConfig* config, int64_t t) {
    LocalDay day;
    if (!ScheduleDay(Read(config), t, 0, day)) return 0;
    return LocalTimeOn(day, 0);
}

int64_t BackupUtil::GetStartTimeOfDay(const BackupJobConfig* config, int64_t midnight) {
    LocalDay day;
    if (!DayOf(midnight, 0, day)) return 0;
    return LocalTimeOn(day, Read(config).secondOfDay) - midnight;
}

int64_t BackupUtil::GetIntervalSeconds(const BackupJobConfig* config, int64_t otherwise) {
    switch (Read(config).interval) {
        case biEvery5Minutes:
            return 300;
        case biEvery15Minutes:
            return 900;
        case biHourly:
            return 3600;
        case biEvery6Hours:
            return kSixHours;
        default:
            return otherwise;
    }
}

int64_t BackupUtil::CalculateNextBackupTime(const BackupJobConfig* config, int64_t t) {
    if (!Valid(config)) return 0;
    const Schedule s = Read(config);
    switch (s.interval) {
        case biDaily:
        case biWeekly:
            return NextOnce(s, t);
        case biEvery6Hours:
            return NextOnClockGrid(s, t);
        default:
            return NextOnRealGrid(s, t, GetIntervalSeconds(config, kDay));
    }
}

int64_t BackupUtil::CalculateNextBackupTime(const BackupJobConfig* config, KDClock& clock) {
    return CalculateNextBackupTime(config, static_cast<int64_t>(clock.WallTime()));
}
