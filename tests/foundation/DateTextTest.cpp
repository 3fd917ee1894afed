// Date and time texts and the time-zone offset, with TZ pinned per case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/KDateText.h"
#include "tests/support/shared/ScopedTimeZone.h"

namespace {

TEST(DateText, FixedTexts) {
    // Months count from 0 and days from 1, and the year is cut to two digits, so 2019, 0, 31
    // becomes 01/31/19.
    EXPECT_STREQ(GetDateString(2019, 0, 31).GetString(), "01/31/19");
    EXPECT_STREQ(GetDateString(2000, 11, 5).GetString(), "12/05/00");
    EXPECT_STREQ(GetTimeString(9, 5, 7, false).GetString(), "09:05");
    EXPECT_STREQ(GetTimeString(9, 5, 7, true).GetString(), "09:05:07");
    EXPECT_STREQ(GetTimeString(23, 59, 59, true).GetString(), "23:59:59");
    EXPECT_STREQ(GetDateTimeString(2019, 0, 31, 9, 5, 7).GetString(), "01/31/19 09:05:07");
    EXPECT_TRUE(Using24HourClock());
}

TEST(DateText, InstantInLocalTime) {
    {
        ScopedTimeZone zone("UTC0");
        EXPECT_STREQ(GetDateTimeString(time_t{0}).GetString(), "01/01/70 00:00:00");
        // 3725 seconds are 1 hour, 2 minutes and 5 seconds after midnight.
        EXPECT_STREQ(GetLocalTimeText(time_t{3725}).GetString(), "01:02:05");
    }
    {
        ScopedTimeZone zone("EST5");
        // A positive number in a TZ text means west of Greenwich, so the epoch falls on the
        // evening before.
        EXPECT_STREQ(GetDateTimeString(time_t{0}).GetString(), "12/31/69 19:00:00");
    }
}

// Part hours are dropped, not rounded down: NST3:30 gives -3 rather than -4, and NPT-5:45 gives 5.
TEST(DateText, ZoneOffsetInWholeHoursTowardZero) {
    const struct {
        const char* zone;
        int hours;
    } cases[] = {
        {"UTC0", 0}, {"CET-1", 1}, {"EST5", -5}, {"IST-5:30", 5}, {"NST3:30", -3}, {"NPT-5:45", 5},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(GetTimeZoneHoursFromGMT(), c.hours) << c.zone;
    }
}

}  // namespace
