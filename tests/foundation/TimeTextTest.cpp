/*
 * Checks the conversion of times to and from the HTTP and ISO text forms, the clock helpers and
 * the summer time correction. Formatting and parsing must work in UTC, so the main tests set a
 * local zone with an offset first. Parsers return 0 for text they cannot read, which is also the
 * value of the epoch itself. Formatters turn a negative or unrepresentable time into the epoch.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/KTimeText.h"
#include "tests/support/shared/ScopedTimeZone.h"

namespace {

constexpr time_t kRFCExample = 784111777;       // Sun, 06 Nov 1994 08:49:37 GMT
constexpr time_t kListingExample = 1255369830;  // 2009-10-12T17:50:30Z

TEST(HTTPTime, FormatsAndParses) {
    // New York is behind UTC, so a conversion that used local time by mistake would be off by
    // hours.
    ScopedTimeZone tz("America/New_York");  // the conversion must not depend on the zone
    char buffer[kTimeTextSize];
    EXPECT_STREQ(TimeToHTTPTime(kRFCExample, buffer), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(TimeToHTTPTimeStr(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(TimeToHTTPTimeStr(-5), "Thu, 01 Jan 1970 00:00:00 GMT");

    // Only the shape of the text, its numbers and the month name matter. An unknown month counts
    // as January: from 6 January to 6 November 1994 are 304 days, and 304 * 86400 = 26265600
    // seconds. In the last row 0 is the correct time, not a failure.
    struct Case {
        const char* text;
        time_t expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kRFCExample},
        {"Sun, 06 Nov 1994 08:49:37 UTC", kRFCExample},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", kRFCExample},           // day name not checked
        {"Sun, 06 Nov 1994 08:49:37", kRFCExample},               // zone not checked
        {"Sun, 06 Xyz 1994 08:49:37 GMT", 784111777 - 26265600},  // unknown month: January
        {"Sun, 06 nov 1994 08:49:37 GMT", 784111777 - 26265600},  // month is case-sensitive
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},                    // RFC 850
        {"Sun Nov  6 08:49:37 1994", 0},                          // asctime
        {"", 0},
        {nullptr, 0},
        {"garbage", 0},
        {"Sun, 06 Nov 1994 08:49", 0},
        {"Sun, 01 Jan 1970 00:00:00 GMT", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(HTTPTimeToTime(c.text), c.expected) << (c.text ? c.text : "");
}

// The values cover a leap day, the largest signed 32-bit time, and one beyond it that needs a
// 64-bit time_t.
TEST(HTTPTime, RoundTripsAcrossYears) {
    for (time_t t :
         {time_t(1), time_t(951782400) /* 2000-02-29 */, time_t(2147483647), time_t(4102444800) /* 2100-01-01 */}) {
        EXPECT_EQ(HTTPTimeToTime(TimeToHTTPTimeStr(t)), t) << t;
    }
}

TEST(HTTPTime, FarYearsDoNotOverflowOrCrash) {
    // Year 99999 parses and formats back with five digits.
    time_t t = HTTPTimeToTime("Fri, 01 Jan 99999 00:00:00 GMT");
    EXPECT_GT(t, 0);
    EXPECT_STREQ(TimeToHTTPTimeStr(t), "Fri, 01 Jan 99999 00:00:00 GMT");
    // This year does not fit in an int, so parsing must fail and not wrap to some other date.
    EXPECT_EQ(HTTPTimeToTime("Mon, 01 Jan 99999999999 00:00:00 GMT"), 0);
    // A time gmtime cannot break down is formatted as 0.
    time_t huge = static_cast<time_t>(1) << 62;
    EXPECT_STREQ(TimeToHTTPTimeStr(huge), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(TimeToISOTimeStr(huge), "1970-01-01T00:00:00.0Z");
    // A small buffer is cut, never overrun.
    char small[8];
    // Eight bytes hold seven characters and the terminating zero.
    EXPECT_STREQ(TimeToHTTPTime(kRFCExample, small), "Sun, 06");
}

TEST(ISOTime, FormatsAndParses) {
    ScopedTimeZone tz("Europe/Berlin");
    EXPECT_STREQ(TimeToISOTimeStr(kRFCExample), "1994-11-06T08:49:37.0Z");
    EXPECT_STREQ(TimeToISOTimeStr(-5), "1970-01-01T00:00:00.0Z");
    char buffer[kTimeTextSize];
    EXPECT_STREQ(TimeToISOTime(kListingExample, buffer), "2009-10-12T17:50:30.0Z");

    // Parsing stops after the seconds, so a fraction, a Z or an offset changes nothing:
    // 17:50:30+02:00 is read as 17:50:30 UTC. A date without a time, or any character before the
    // year, gives 0.
    struct Case {
        const char* text;
        time_t expected;
    } cases[] = {
        {"2009-10-12T17:50:30.000Z", kListingExample},
        {"2009-10-12T17:50:30Z", kListingExample},
        {"2009-10-12T17:50:30+02:00", kListingExample},  // offset ignored
        {"2009-10-12T17:50:30", kListingExample},
        {"2009-10-12", 0},
        {"", 0},
        {nullptr, 0},
        {"x2009-10-12T17:50:30Z", 0},
        {"99999-01-01T00:00:00Z", 3093496444800},
        {"2147483647-12-31T23:59:59Z", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ISOTimeToTime(c.text), c.expected) << (c.text ? c.text : "");
}

TEST(Clock, NowAndSecSince) {
    time_t now = Now();
    // The two clock readings happen one after the other, hence the tolerance of 2 seconds.
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time(nullptr)), 2.0);
    EXPECT_NEAR(static_cast<double>(SecSince(now - 100)), 100.0, 2.0);
}

// The hour is added only if the reference lies in summer time and the other time does not. With
// summer as reference, 1673179200 becomes 1673182800; the other three combinations leave the time
// alone.
TEST(DST, AddsAnHourOnlyFromSummerReferenceToWinterTime) {
    ScopedTimeZone tz("Europe/Berlin");
    const time_t summer = 1688212800;  // 2023-07-01 12:00 UTC
    const time_t winter = 1673179200;  // 2023-01-08 12:00 UTC
    struct Case {
        time_t reference, when;
        bool adjusted;
    } cases[] = {
        {summer, winter, true},
        {winter, summer, false},
        {summer, summer, false},
        {winter, winter, false},
    };
    for (const auto& c : cases) {
        // A copy is passed because AdjustForDST changes its second argument in place.
        time_t when = c.when;
        EXPECT_EQ(AdjustForDST(c.reference, when), c.adjusted);
        EXPECT_EQ(when, c.adjusted ? c.when + 3600 : c.when);
    }
    // UTC has no summer time, so the pair that was adjusted for Berlin must now be left alone.
    ScopedTimeZone utc("UTC");
    time_t when = winter;
    EXPECT_FALSE(AdjustForDST(summer, when));
}

}  // namespace
