// Next run times of backup jobs, under two time zones, on ordinary days and on
// both daylight-saving days of 2024.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/BackupJobConfig.h"
#include "network/BackupUtil.h"
#include "tests/support/KDTestParamName.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScopedTimeZone.h"

namespace {

// A local clock time given with its UTC offset in hours, as seconds since 1970.
struct Local {
    // Full year and a month counted from 1; At shifts both to what tm expects.
    int year, month, day, hour, minute, second;
    int offset = 0;  // hours east of UTC
};

// Reads the fields as UTC with timegm, which ignores the zone in force, then takes off the offset:
// 10:00 at +2 is 08:00 UTC. timegm also normalises days outside the month, which Spring and Autumn
// rely on.
int64_t At(const Local& l) {
    tm utc{};
    utc.tm_year = l.year - 1900;
    utc.tm_mon = l.month - 1;
    utc.tm_mday = l.day;
    utc.tm_hour = l.hour;
    utc.tm_min = l.minute;
    utc.tm_sec = l.second;
    return static_cast<int64_t>(timegm(&utc)) - int64_t{l.offset} * 3600;
}

// "2024-03-31 03:30:00 +2" in the zone in force, for failure messages.
std::string Show(int64_t t) {
    const time_t when = static_cast<time_t>(t);
    tm local{};
    // Converts with the zone in force at the call, so a test has to call Show while its
    // ScopedTimeZone is still alive.
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

// The interval is cast without a check, so tests can pass values outside the valid ones. As the
// tables below use them, 1 is every 5 minutes, 2 every 15, 3 hourly, 4 every 6 hours, 5 daily and
// 6 weekly. Weekday 0 is Sunday and 6 is Saturday.
std::unique_ptr<BackupJobConfig> Job(int interval, int hour, int minute, int weekday = 0) {
    auto job = std::make_unique<BackupJobConfig>();
    job->schedule.interval.Set(static_cast<BackupInterval>(interval));
    job->schedule.hourOfDay.Set(hour);
    job->schedule.minOfHour.Set(minute);
    job->schedule.dayOfWeek.Set(weekday);
    return job;
}

// Builds a new job for every call, so no case can influence the next. The expected result is a
// time strictly after t, or 0 if the settings give no run.
int64_t Next(int interval, int hour, int minute, int weekday, int64_t t) {
    auto job = Job(interval, hour, minute, weekday);
    return BackupUtil::CalculateNextBackupTime(job.get(), t);
}

// The two zones and their change days of 2024.
struct Zone {
    const char* tz;
    int winter, summer;          // UTC offsets in hours
    int springMonth, springDay;  // clocks go 02:00 -> 03:00
    int autumnMonth, autumnDay;  // clocks go back one hour
    int repeatedHour;            // the hour that the autumn change repeats
};

// One zone lies east and one west of Greenwich, so a wrong sign of the offset shows up. Berlin
// goes back from 03:00 to 02:00 and repeats hour 2; New York goes back from 02:00 to 01:00 and
// repeats hour 1.
const Zone kZones[] = {
    {"Europe/Berlin", 1, 2, 3, 31, 10, 27, 2},
    {"America/New_York", -5, -4, 3, 10, 11, 3, 1},
};

// GoogleTest finds this overload by argument type and prints the zone name in failures instead of
// the bytes of the struct.
void PrintTo(const Zone& z, std::ostream* os) { *os << z.tz; }

// GoogleTest allows only letters, digits and underscores in parameter names, and the zone names
// contain a slash.
std::string ZoneName(const Zone& z) { return KDTestParamName(z.tz, 0); }

// --- the schedule table on an ordinary week (June 2024: Wed 12, Sun 16, Mon 17)

struct Case {
    // Serves both as the printed value and as part of the test name.
    std::string what;
    int interval, hour, minute, weekday;
    Local asked, expected;  // offsets filled from the zone's summer offset
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Case>& OrdinaryCases() {
    // A run time equal to the asked time does not count; the next one is wanted. Every 15 minutes
    // through 00:10 gives minutes 10, 25, 40 and 55, so 10:40 leads to 10:55. Every 6 hours
    // through 02:17 gives 02:17, 08:17, 14:17 and 20:17, so 21:00 leads to 02:17 of the next day.
    static const std::vector<Case> cases{
        {"hourly at 02:17 asked at 10:30", 3, 2, 17, 0, {2024, 6, 12, 10, 30, 0}, {2024, 6, 12, 11, 17, 0}},
        {"hourly at 02:17 asked at 11:17:00", 3, 2, 17, 0, {2024, 6, 12, 11, 17, 0}, {2024, 6, 12, 12, 17, 0}},
        {"hourly asked before the day's first grid time", 3, 2, 17, 0, {2024, 6, 12, 0, 5, 0}, {2024, 6, 12, 0, 17, 0}},
        {"hourly late in the day", 3, 2, 17, 0, {2024, 6, 12, 23, 30, 0}, {2024, 6, 13, 0, 17, 0}},
        {"daily at 23:00 asked at 23:00:00", 5, 23, 0, 0, {2024, 6, 12, 23, 0, 0}, {2024, 6, 13, 23, 0, 0}},
        {"daily at 23:00 asked at 22:59:59", 5, 23, 0, 0, {2024, 6, 12, 22, 59, 59}, {2024, 6, 12, 23, 0, 0}},
        {"weekly on Monday asked on a Wednesday", 6, 9, 0, 1, {2024, 6, 12, 10, 0, 0}, {2024, 6, 17, 9, 0, 0}},
        {"weekly on Monday asked on the Sunday before", 6, 9, 0, 1, {2024, 6, 16, 10, 0, 0}, {2024, 6, 17, 9, 0, 0}},
        {"weekly on Monday asked that Monday early", 6, 9, 0, 1, {2024, 6, 17, 8, 59, 59}, {2024, 6, 17, 9, 0, 0}},
        {"weekly on Monday asked at its time", 6, 9, 0, 1, {2024, 6, 17, 9, 0, 0}, {2024, 6, 24, 9, 0, 0}},
        {"weekly on Saturday asked on Sunday", 6, 9, 0, 6, {2024, 6, 16, 10, 0, 0}, {2024, 6, 22, 9, 0, 0}},
        {"every 5 minutes through 00:03", 1, 0, 3, 0, {2024, 6, 12, 10, 31, 0}, {2024, 6, 12, 10, 33, 0}},
        {"every 15 minutes through 00:10", 2, 0, 10, 0, {2024, 6, 12, 10, 40, 0}, {2024, 6, 12, 10, 55, 0}},
        {"every 6 hours through 02:17", 4, 2, 17, 0, {2024, 6, 12, 10, 30, 0}, {2024, 6, 12, 14, 17, 0}},
        {"every 6 hours late in the day", 4, 2, 17, 0, {2024, 6, 12, 21, 0, 0}, {2024, 6, 13, 2, 17, 0}},
        {"a daily job after 2038", 5, 23, 0, 0, {2040, 6, 12, 12, 0, 0}, {2040, 6, 12, 23, 0, 0}},
    };
    return cases;
}

// Combine pairs each zone with each case, and the pair arrives as a tuple.
class BackupScheduleTable : public ::testing::TestWithParam<std::tuple<Zone, Case>> {};

TEST_P(BackupScheduleTable, NextRun) {
    const auto& [zone, c] = GetParam();
    // The zone has to be in force before Next runs, because schedules are kept in local time, and
    // must stay so for Show.
    ScopedTimeZone tz(zone.tz);
    Local asked = c.asked, expected = c.expected;
    // All cases lie in June, when both zones are on summer time, so one offset fits the asked and
    // the expected time.
    asked.offset = expected.offset = zone.summer;
    const int64_t next = Next(c.interval, c.hour, c.minute, c.weekday, At(asked));
    EXPECT_EQ(next, At(expected)) << Show(next);
}

INSTANTIATE_TEST_SUITE_P(Ordinary, BackupScheduleTable,
                         ::testing::Combine(::testing::ValuesIn(kZones), ::testing::ValuesIn(OrdinaryCases())),
                         [](const auto& info) {
                             // The zone comes first because each case runs once per zone and test
                             // names within a suite must differ.
                             return ZoneName(std::get<0>(info.param)) + "_" +
                                    KDTestParamName(std::get<1>(info.param).what, info.index);
                         });

// --- daily and weekly jobs on the change days keep their clock time

class BackupScheduleChangeDays : public ::testing::TestWithParam<Zone> {
protected:
    // The fixture owns the zone object, so the zone stays in force for the whole test body.
    void SetUp() override { tz_ = std::make_unique<ScopedTimeZone>(GetParam().tz); }

    // dayOffset counts from the change day and may leave the month: 31 March plus 6 becomes day
    // 37, which At turns into 6 April. The caller passes the UTC offset because it differs before
    // and after the change on that day.
    Local Spring(int dayOffset, int h, int m, int s, int offset) const {
        return {2024, GetParam().springMonth, GetParam().springDay + dayOffset, h, m, s, offset};
    }
    // Works like Spring, also backwards: 3 November minus 7 is day -4, which At turns into 27
    // October. During the repeated hour only the offset tells the first occurrence from the
    // second.
    Local Autumn(int dayOffset, int h, int m, int s, int offset) const {
        return {2024, GetParam().autumnMonth, GetParam().autumnDay + dayOffset, h, m, s, offset};
    }

    std::unique_ptr<ScopedTimeZone> tz_;
};

TEST_P(BackupScheduleChangeDays, ADailyJobKeepsItsClockTime) {
    const Zone& z = GetParam();
    // From 23:00 to 23:00 is 23 hours across the spring change and 25 across the autumn one, so a
    // fixed step of 86400 seconds would land on 00:00 or 22:00. The skipped 02:30, read with the
    // winter offset, is the same instant as 03:30 summer time. A repeated time has its first
    // occurrence on the summer offset; asked at that instant, the job waits for the next day, 25
    // hours on.
    struct {
        const char* what;
        int hour, minute;
        Local asked, expected;
    } cases[] = {
        {"spring, asked at noon", 23, 0, Spring(0, 12, 0, 0, z.summer), Spring(0, 23, 0, 0, z.summer)},
        {"autumn, asked at noon", 23, 0, Autumn(0, 12, 0, 0, z.winter), Autumn(0, 23, 0, 0, z.winter)},
        {"spring, asked at the run before", 23, 0, Spring(-1, 23, 0, 0, z.winter), Spring(0, 23, 0, 0, z.summer)},
        {"autumn, asked at the run before", 23, 0, Autumn(-1, 23, 0, 0, z.summer), Autumn(0, 23, 0, 0, z.winter)},
        {"spring, a time before the change", 1, 30, Spring(-1, 12, 0, 0, z.winter), Spring(0, 1, 30, 0, z.winter)},
        {"spring, a time the change skips runs an hour on", 2, 30, Spring(0, 0, 0, 0, z.winter),
         Spring(0, 3, 30, 0, z.summer)},
        {"autumn, a repeated time runs at its first occurrence", z.repeatedHour, 30, Autumn(0, 0, 0, 0, z.summer),
         Autumn(0, z.repeatedHour, 30, 0, z.summer)},
        {"autumn, and not again at its second", z.repeatedHour, 30, Autumn(0, z.repeatedHour, 30, 0, z.summer),
         Autumn(1, z.repeatedHour, 30, 0, z.winter)},
    };
    for (const auto& c : cases) {
        const int64_t next = Next(biDaily, c.hour, c.minute, 0, At(c.asked));
        EXPECT_EQ(next, At(c.expected)) << c.what << ": " << Show(next);
    }
}

TEST_P(BackupScheduleChangeDays, AWeeklyJobKeepsItsClockTimeAcrossAChange) {
    const Zone& z = GetParam();
    // Both change days are Sundays.
    EXPECT_EQ(Next(biWeekly, 23, 0, 0, At(Spring(-7, 23, 0, 0, z.winter))), At(Spring(0, 23, 0, 0, z.summer)));
    // A week across the spring change lasts 167 hours and one across the autumn change 169, so
    // adding 7 * 86400 seconds would miss the clock time by an hour.
    EXPECT_EQ(Next(biWeekly, 23, 0, 0, At(Autumn(-7, 23, 0, 0, z.summer))), At(Autumn(0, 23, 0, 0, z.winter)));
    // Saturday 10:00 asked at the run before the spring change: the next Saturday at 10:00 again.
    EXPECT_EQ(Next(biWeekly, 10, 0, 6, At(Spring(-1, 10, 0, 0, z.winter))), At(Spring(6, 10, 0, 0, z.summer)));
    EXPECT_EQ(Next(biWeekly, 10, 0, 6, At(Autumn(-1, 10, 0, 0, z.summer))), At(Autumn(6, 10, 0, 0, z.winter)));
}

// Every 5, 15 and 60 minutes: from the evening before a change to the
// evening after, each run follows the last by exactly the interval.
TEST_P(BackupScheduleChangeDays, ShortIntervalsNeitherSkipNorDoubleARun) {
    const Zone& z = GetParam();
    // Maps the interval setting to the seconds expected between two runs. Both zones shift by a
    // whole hour, a multiple of all three steps, so even spacing and the same minutes of the hour
    // can hold together across a change.
    for (const auto& [interval, step] : std::map<int, int64_t>{{1, 300}, {2, 900}, {3, 3600}}) {
        for (const Local& from : {Spring(-1, 20, 0, 0, z.winter), Autumn(-1, 20, 0, 0, z.summer)}) {
            auto job = Job(interval, 2, 17);
            int64_t run = BackupUtil::CalculateNextBackupTime(job.get(), At(from));
            ASSERT_GT(run, At(from));
            // The first run may be a full step away but no more, otherwise a grid time was
            // skipped.
            ASSERT_LE(run - At(from), step);
            for (int64_t end = At(from) + 2 * 86400; run < end;) {
                // On the grid through 02:17 local time.
                const time_t when = static_cast<time_t>(run);
                tm local{};
                localtime_r(&when, &local);
                const int minutes = static_cast<int>(step / 60);
                // In C++ the remainder of a negative number is negative or zero, so the step is
                // added before the second modulo. With step 15, minute 7 gives -10, then 5, and
                // fails; minute 2 gives -15, then 0, and passes.
                EXPECT_EQ(((local.tm_min - 17) % minutes + minutes) % minutes, 0) << Show(run);
                EXPECT_EQ(local.tm_sec, 0);
                const int64_t next = BackupUtil::CalculateNextBackupTime(job.get(), run);
                // Has to be an ASSERT: it leaves the test if the next run does not move on by the
                // step, and without that progress the loop would never end.
                ASSERT_EQ(next - run, step) << "interval " << interval << " after " << Show(run);
                run = next;
            }
        }
    }
}

// Every six hours: on each local day the four clock times of the grid
// (a time the spring change skips an hour later), never two runs closer
// than five hours or further apart than seven.
TEST_P(BackupScheduleChangeDays, SixHourlyJobsRunFourTimesOnEveryDay) {
    const Zone& z = GetParam();
    // Hour 1 gives the grid 1, 7, 13, 19 and hour 2 gives 2, 8, 14, 20. Between them they meet the
    // hour skipped in spring and the hour repeated in autumn in both zones.
    for (const int hour : {1, 2}) {
        for (const Local& from : {Spring(-2, 12, 0, 0, z.winter), Autumn(-2, 12, 0, 0, z.summer)}) {
            auto job = Job(biEvery6Hours, hour, 17);
            std::map<int, std::vector<int>> runsPerDay;  // local day of year -> local hours
            int64_t run = BackupUtil::CalculateNextBackupTime(job.get(), At(from));
            int64_t last = 0;
            // Four days from noon two days before the change touch five local days, of which the
            // middle three are complete, with the change day in the centre.
            while (run < At(from) + 4 * 86400) {
                // 0 means that there is no earlier run to compare with yet.
                if (last) {
                    // Six hours is the normal gap. In spring 01:17 to 07:17 lasts only five hours;
                    // in autumn a gap that contains the repeated hour lasts seven.
                    EXPECT_GE(run - last, 5 * 3600) << Show(run);
                    EXPECT_LE(run - last, 7 * 3600) << Show(run);
                }
                const time_t when = static_cast<time_t>(run);
                tm local{};
                localtime_r(&when, &local);
                EXPECT_EQ(local.tm_min, 17);
                // The whole span lies within 2024, so the day of the year is a unique key and the
                // map keeps the days in order of time.
                runsPerDay[local.tm_yday].push_back(local.tm_hour);
                last = run;
                run = BackupUtil::CalculateNextBackupTime(job.get(), run);
            }
            runsPerDay.erase(runsPerDay.begin());  // the first and last days are partial
            runsPerDay.erase(std::prev(runsPerDay.end()));
            ASSERT_GE(runsPerDay.size(), 3u);
            for (const auto& [day, hours] : runsPerDay) {
                ASSERT_EQ(hours.size(), 4u) << "day " << day << " from " << Show(At(from));
                for (size_t k = 0; k < 4; ++k) {
                    // For hour 2 the slots are 2, 8, 14 and 20. Only slot 2 may show up as 3,
                    // which is where the skipped 02:17 lands.
                    const int slot = hour + 6 * static_cast<int>(k);
                    EXPECT_TRUE(hours[k] == slot || (slot == 2 && hours[k] == 3)) << "day " << day << " " << hours[k];
                }
            }
        }
    }
}

TEST_P(BackupScheduleChangeDays, MidnightAndStartOfDay) {
    const Zone& z = GetParam();
    auto daily = Job(biDaily, 23, 0);
    // Asked at noon with the summer offset, midnight must still come out with the winter offset
    // that was in force at the start of that day.
    const int64_t spring = BackupUtil::GetMidnightSeconds(daily.get(), At(Spring(0, 12, 0, 0, z.summer)));
    EXPECT_EQ(spring, At(Spring(0, 0, 0, 0, z.winter)));
    // The result counts elapsed seconds from midnight, not clock hours: 23:00 is 22 hours after
    // midnight on the spring change day, 24 on the autumn one and 23 on an ordinary day.
    EXPECT_EQ(BackupUtil::GetStartTimeOfDay(daily.get(), spring), 22 * 3600);
    const int64_t autumn = BackupUtil::GetMidnightSeconds(daily.get(), At(Autumn(0, 12, 0, 0, z.winter)));
    EXPECT_EQ(autumn, At(Autumn(0, 0, 0, 0, z.summer)));
    EXPECT_EQ(BackupUtil::GetStartTimeOfDay(daily.get(), autumn), 24 * 3600);
    const int64_t ordinary = BackupUtil::GetMidnightSeconds(daily.get(), At(Autumn(1, 12, 0, 0, z.winter)));
    EXPECT_EQ(BackupUtil::GetStartTimeOfDay(daily.get(), ordinary), 23 * 3600);

    // A weekly job's midnight is that of its weekday in the same Sunday-to-Saturday week.
    auto monday = Job(biWeekly, 9, 0, 1);
    // Sunday opens the week, so from Sunday noon the Monday is the day after, while from the
    // Saturday before it lies five days back.
    EXPECT_EQ(BackupUtil::GetMidnightSeconds(monday.get(), At(Spring(0, 12, 0, 0, z.summer))),
              At(Spring(1, 0, 0, 0, z.summer)));
    EXPECT_EQ(BackupUtil::GetMidnightSeconds(monday.get(), At(Spring(-1, 12, 0, 0, z.winter))),
              At(Spring(-6, 0, 0, 0, z.winter)));
    auto saturday = Job(biWeekly, 9, 0, 6);
    // Sunday 01:00 is still winter time, but the Saturday midnight six days on has to carry the
    // summer offset.
    EXPECT_EQ(BackupUtil::GetMidnightSeconds(saturday.get(), At(Spring(0, 1, 0, 0, z.winter))),
              At(Spring(6, 0, 0, 0, z.summer)));
}

INSTANTIATE_TEST_SUITE_P(Zones, BackupScheduleChangeDays, ::testing::ValuesIn(kZones),
                         [](const auto& info) { return ZoneName(info.param); });

// --- settings without a schedule

TEST(BackupSchedule, InvalidSettingsGiveNoRun) {
    ScopedTimeZone tz("Europe/Berlin");
    const int64_t t = At({2024, 6, 12, 10, 0, 0, 2});
    // The bad hour is paired with an hourly job and the bad minute with a 5-minute one:
    // out-of-range values are rejected even where the grid could be worked out modulo the
    // interval.
    struct {
        const char* what;
        int interval, hour, minute, weekday;
    } cases[] = {
        {"interval 0", 0, 2, 0, 0},      {"interval 7", 7, 2, 0, 0},        {"hour 24", 5, 24, 0, 0},
        {"hour -1", 3, -1, 0, 0},        {"minute 60", 5, 2, 60, 0},        {"minute -1", 1, 2, -1, 0},
        {"weekly on day 7", 6, 2, 0, 7}, {"weekly on day -1", 6, 2, 0, -1},
    };
    // 0 stands for no run at all, and so does a null job below.
    for (const auto& c : cases) EXPECT_EQ(Next(c.interval, c.hour, c.minute, c.weekday, t), 0) << c.what;
    EXPECT_EQ(BackupUtil::CalculateNextBackupTime(nullptr, t), 0);
    // The weekday means nothing to a daily job.
    EXPECT_EQ(Next(biDaily, 23, 0, 7, t), At({2024, 6, 12, 23, 0, 0, 2}));
}

TEST(BackupSchedule, IntervalSeconds) {
    // The second argument is what comes back for an interval without a fixed length; -5 cannot be
    // mistaken for a real one. Daily and weekly belong there because their length varies with
    // clock changes, and so do the invalid values 0 and 7.
    const std::map<int, int64_t> expected{{0, -5},    {1, 300}, {2, 900}, {3, 3600},
                                          {4, 21600}, {5, -5},  {6, -5},  {7, -5}};
    for (const auto& [interval, seconds] : expected) {
        auto job = Job(interval, 0, 0);
        EXPECT_EQ(BackupUtil::GetIntervalSeconds(job.get(), -5), seconds) << interval;
    }
}

TEST(BackupSchedule, TheClockSeamGivesTheTime) {
    ScopedTimeZone tz("America/New_York");
    // Noon on the autumn change day is already past the change, hence offset -5 for both the start
    // and the expected 23:00.
    auto clock = KDFakeClock::AdvancingFrom(static_cast<time_t>(At({2024, 11, 3, 12, 0, 0, -5})));
    auto job = Job(biDaily, 23, 0);
    EXPECT_EQ(BackupUtil::CalculateNextBackupTime(job.get(), *clock), At({2024, 11, 3, 23, 0, 0, -5}));
}

}  // namespace
