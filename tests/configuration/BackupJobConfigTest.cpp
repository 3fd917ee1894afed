// Backup jobs, schedules, folders and network shares.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "ConfigTestSupport.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KDException.h"
#include "tests/support/KDTestParamName.h"
#include "tests/support/shared/ScopedTimeZone.h"

namespace {

// Checks what jobs, schedules, folders and network shares hold after being constructed, loaded
// from XML text, changed, copied and saved. Text goes in through LoadItemFromText or
// CreateFromXML, and the tests then read the fields directly or search the saved text for modified
// marks. The time zone is set before a schedule is constructed, because the constructor draws its
// random hour according to the zone. Newly given folder ids are compared with the first one drawn
// and not with fixed numbers.
TEST(BackupJobDefaults, NewJobIsMarkedWhereTheConstructorChangedIt) {
    ScopedTimeZone zone("UTC0");
    BackupJobConfig job;
    EXPECT_EQ(std::string(job.jobName.value), "My Backup");
    EXPECT_EQ(job.schedule.interval.value, biDaily);
    EXPECT_EQ(job.backupJobGUID.value.GetLength(), 16u);
    EXPECT_TRUE(job.backupJobGUID.Modified());
    // The minute is a multiple of 5, from 0 to 55.
    EXPECT_EQ(job.schedule.minOfHour.value % 5, 0);
    EXPECT_LT(job.schedule.minOfHour.value, 60);
    EXPECT_TRUE(job.schedule.hourOfDay.value == 0 || job.schedule.hourOfDay.value == 1);

    std::string saved = SaveItemToText(job);
    EXPECT_NE(saved.find("<BackupJobConfig modified=\"1\">"), std::string::npos);
    EXPECT_NE(saved.find("<backupJobGUID modified=\"1\">"), std::string::npos);
    // The schedule is marked only if the drawn time differs from the default 0:00. A draw of 0:05
    // is marked; a draw of 0:00 changes nothing and leaves no mark, so the expectation has to
    // follow the draw.
    bool randomTimeIsMidnight = job.schedule.hourOfDay.value == 0 && job.schedule.minOfHour.value == 0;
    EXPECT_EQ(saved.find("<schedule modified=\"1\">") != std::string::npos, !randomTimeIsMidnight);

    BackupJobConfig other;
    EXPECT_NE(std::string(job.backupJobGUID.value), std::string(other.backupJobGUID.value));
}

// One time zone and the two local hours that a new schedule may draw in it.
struct ZoneCase {
    const char* tz;  // POSIX TZ: "EST5" is 5 hours west of GMT
    int low;         // the two possible hours
    int high;
};

class RandomizedSchedule : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(RandomizedSchedule, HourFollowsTheTimeZone) {
    ScopedTimeZone zone(GetParam().tz);
    bool seenLow = false;
    bool seenHigh = false;
    // The hour is random, so many draws are needed to see both values. If the two are equally
    // likely, 200 draws miss one of them with a chance of about 1 in 2 to the power of 199.
    for (int i = 0; i < 200; ++i) {
        ConfigBackupSchedule schedule("schedule");
        int hour = schedule.hourOfDay.value;
        // Stops at the first hour outside the pair and prints it, whichever draw it was.
        ASSERT_TRUE(hour == GetParam().low || hour == GetParam().high) << hour;
        seenLow |= hour == GetParam().low;
        seenHigh |= hour == GetParam().high;
        ASSERT_EQ(schedule.minOfHour.value % 5, 0);
        ASSERT_GE(schedule.minOfHour.value, 0);
        ASSERT_LE(schedule.minOfHour.value, 55);
    }
    EXPECT_TRUE(seenLow && seenHigh);
}

// In GMT, the hours 22 and 23 of EST5 are 3 and 4, and 1 and 2 of PST8 are 9 and 10. XYZ4 and XYZ9
// lie one hour beside those zones and yet expect 0 and 1, so a shift applied to a wider range of
// offsets would fail.
INSTANTIATE_TEST_SUITE_P(Zones, RandomizedSchedule,
                         ::testing::Values(ZoneCase{"UTC0", 0, 1}, ZoneCase{"EST5", 22, 23}, ZoneCase{"PST8", 1, 2},
                                           ZoneCase{"CET-1", 0, 1}, ZoneCase{"XYZ9", 0, 1}, ZoneCase{"XYZ4", 0, 1}),
                         ([](const auto& info) { return KDTestParamName(info.param.tz, info.index); }));

// A plain TEST can use this suite name because the parameterized suite is registered as
// Zones/RandomizedSchedule; gtest does not allow two fixture classes under one suite name.
TEST(RandomizedSchedule, CopyKeepsTheTime) {
    ConfigBackupSchedule schedule("schedule");
    schedule.hourOfDay.Set(13);
    schedule.minOfHour.Set(35);
    // The hour 13 is in none of the pairs above, so a copy that drew a time of its own would show.
    // The copy starts unmodified even though its source has just been set.
    ConfigBackupSchedule copy(schedule, false);
    EXPECT_EQ(copy.hourOfDay.value, 13);
    EXPECT_EQ(copy.minOfHour.value, 35);
    EXPECT_FALSE(copy.Modified());
}

// The path as it stands in the XML, and the value expected in memory after the load.
struct BasePathCase {
    const char* stored;
    const char* loaded;
};

class FolderBasePath : public ::testing::TestWithParam<BasePathCase> {};

TEST_P(FolderBasePath, IsNormalisedOnLoadWithoutMarkingIt) {
    std::string xml = std::string("<r><BackupDirectoryConfig><basePath>") + GetParam().stored +
                      "</basePath></BackupDirectoryConfig></r>";
    BackupDirectoryConfig folder;
    LoadItemFromText(folder, xml.c_str());
    EXPECT_EQ(std::string(folder.basePath.value), GetParam().loaded);
    // The load rewrites the path, but that must not count as a change by the user.
    EXPECT_FALSE(folder.Modified());
}

// Backslashes become slashes, runs of slashes shrink to one, and a slash is put at both ends where
// it is missing. So C:\Users\x turns into /C:/Users/x/, and an empty path, where both ends
// coincide, into a single slash.
INSTANTIATE_TEST_SUITE_P(Paths, FolderBasePath,
                         ::testing::Values(BasePathCase{"data\\docs", "/data/docs/"},
                                           BasePathCase{"//srv//x", "/srv/x/"}, BasePathCase{"", "/"},
                                           BasePathCase{"/home/a/", "/home/a/"},
                                           BasePathCase{"C:\\Users\\x", "/C:/Users/x/"}),
                         ([](const auto& info) { return KDTestParamName(info.param.stored, info.index); }));

TEST(CreateFromText, JobFromAChildOfTheRoot) {
    std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(
        "<configuration><BackupJobConfig><jobName>Nightly</jobName>"
        "<backupDirectories><value><BackupDirectoryConfig><backupDirectoryID>41</backupDirectoryID>"
        "</BackupDirectoryConfig></value></backupDirectories></BackupJobConfig></configuration>",
        nullptr, 0));
    EXPECT_EQ(std::string(job->jobName.value), "Nightly");
    ASSERT_EQ(job->backupDirectories.Count(), 1);
    EXPECT_EQ(job->backupDirectories.GetFirst()->backupDirectoryID.value, 41)
        << "flags 0 keeps the folder ids of the text";
    // The owner is a plain pointer back to the job, so it is valid only as long as the job lives.
    EXPECT_EQ(job->backupDirectories.GetFirst()->owner, job.get());
}

TEST(CreateFromText, RootThatIsTheRecordItselfGivesDefaults) {
    // The record is looked for below the root. Here the root is the record, so nothing is found
    // and the job keeps its constructed values, without an exception. The folder further down sits
    // below a root x and is loaded.
    std::unique_ptr<BackupJobConfig> job(
        BackupJobConfig::CreateFromXML("<BackupJobConfig><jobName>Nightly</jobName></BackupJobConfig>", nullptr, 0));
    EXPECT_EQ(std::string(job->jobName.value), "My Backup");
    std::unique_ptr<BackupDirectoryConfig> folder(BackupDirectoryConfig::CreateFromXML(
        "<x><BackupDirectoryConfig><basePath>a</basePath></BackupDirectoryConfig></x>", nullptr, 0));
    EXPECT_EQ(std::string(folder->basePath.value), "/a/");
}

TEST(CreateFromText, TextThatIsNotXmlThrowsCode10) {
    // The flag job selects which of the two CreateFromXML functions is called, as each has its own
    // message prefix. Empty text counts as a parse failure too.
    struct {
        const char* text;
        const char* messageStart;
        bool job;
    } cases[] = {{"not xml", "Unable to parse backup config: ", true},
                 {"<a><b></a>", "Unable to parse backup config: ", true},
                 {"", "Unable to parse backup dir config: ", false}};
    for (const auto& c : cases) {
        try {
            if (c.job) {
                // The delete matters only if the call returns a record instead of throwing; the
                // failure after it is then reported.
                delete BackupJobConfig::CreateFromXML(c.text, nullptr, 0);
            } else {
                delete BackupDirectoryConfig::CreateFromXML(c.text, nullptr, 0);
            }
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const KDException& e) {
            EXPECT_EQ(e.code, xXMLParseFailed);
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for the prefix and leaves the parser's own details free.
            EXPECT_EQ(std::string(e.message).rfind(c.messageStart, 0), 0u) << e.message.GetString();
        }
    }
}

TEST(FolderIds, FreshWhenAskedAndOnAdd) {
    const char* xml =
        "<r><BackupJobConfig><backupDirectories>"
        "<value><BackupDirectoryConfig><backupDirectoryID>7</backupDirectoryID></BackupDirectoryConfig></value>"
        "<value><BackupDirectoryConfig><backupDirectoryID>7</backupDirectoryID></BackupDirectoryConfig></value>"
        "</backupDirectories></BackupJobConfig></r>";
    BackupJobConfig job;
    LoadItemFromText(job, xml, nullptr, kConfigLoadFreshIds);
    // Both folders carry id 7 in the text, and fresh numbering makes them distinct. If the first
    // draws 10, the second has 11 and the folder added below gets 12.
    int first = job.backupDirectories.GetAt(0)->backupDirectoryID.value;
    EXPECT_EQ(job.backupDirectories.GetAt(1)->backupDirectoryID.value, first + 1);
    EXPECT_TRUE(job.backupDirectories.GetAt(0)->backupDirectoryID.Modified());

    auto* added = new BackupDirectoryConfig();
    job.AddBackupDirectoryConfig(added);
    EXPECT_EQ(added->backupDirectoryID.value, first + 2);
    EXPECT_EQ(added->owner, &job);

    BackupJobConfig copy(job, false);
    EXPECT_EQ(copy.backupDirectories.GetAt(2)->backupDirectoryID.value, first + 2) << "copies keep the ids";
    // The copied folders must belong to the copy; a pointer to the original would dangle once that
    // job is gone.
    EXPECT_EQ(copy.backupDirectories.GetAt(2)->owner, &copy);
}

TEST(NetworkShares, AddOrUpdateKeepsOneSharePerPath) {
    BackupJobConfig job;
    EXPECT_TRUE(job.AddOrUpdateNetworkShare("\\\\srv\\share", "alice", "pw1"));
    // The path is known already, so the user and password are replaced in the existing share. It
    // returns true as for a new one, so the result does not tell the two cases apart, and three
    // calls leave two shares.
    EXPECT_TRUE(job.AddOrUpdateNetworkShare("\\\\srv\\share", "bob", "pw2"));
    EXPECT_TRUE(job.AddOrUpdateNetworkShare("\\\\srv\\other", "carol", "pw3"));
    ASSERT_EQ(job.networkShares.Count(), 2);
    NetworkShareConfig* share = job.GetNetworkShareByPath("\\\\srv\\share");
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(std::string(share->username.value), "bob");
    EXPECT_EQ(std::string(share->password.value), "pw2");
    EXPECT_EQ(job.GetNetworkShareByPath("\\\\SRV\\share"), nullptr) << "byte-wise match";
}

TEST(Schedules, OutOfRangeValuesAreKept) {
    BackupJobConfig job;
    LoadItemFromText(job,
                     "<r><BackupJobConfig><schedule><interval>6</interval><dayOfWeek>7</dayOfWeek>"
                     "</schedule></BackupJobConfig></r>");
    EXPECT_EQ(job.schedule.interval.value, biWeekly);
    // The load neither clamps nor rejects the number, so code that uses the day must be ready for
    // values such as 7.
    EXPECT_EQ(job.schedule.dayOfWeek.value, 7);
}

}  // namespace
