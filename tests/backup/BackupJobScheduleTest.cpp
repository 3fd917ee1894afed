// The schedule of a backup job: when a due run starts, is skipped, waits for
// the network or is made up after the service was down, and the last-start
// record in the disk's "cache.db".
#include <gtest/gtest.h>

#include "backup/BackupJobBase.h"
#include "diskcore/CacheDB.h"
#include "network/BackupUtil.h"
#include "tests/backup/support/BackupJobFixture.h"

namespace {

// A job whose runs are only counted.
class CountingJob : public BackupJobBase {
public:
    using BackupJobBase::BackupJobBase;
    // Only counts the call and reports success, so a test sees from starts whether Think decided
    // to run. It leaves active alone, and the job therefore still looks idle afterwards.
    bool StartThreadedBackup() override {
        ++starts;
        return true;
    }
    // Tests set active by hand to play a run in progress.
    bool IsActive() override { return active; }
    void CancelCurrentOperation() override { ++cancels; }

    int starts = 0;
    int cancels = 0;
    bool active = false;
};

class BackupJobScheduleTest : public BackupJobFixture {
protected:
    // Five minutes keeps the first due time close to the clock. Both switches start off, so a test
    // about making up missed runs has to turn runMissedAsap on itself.
    BackupJobScheduleTest() {
        job->schedule.interval.Set(biEvery5Minutes);
        job->runMissedAsap.Set(false);
        job->wakeFromSleep.Set(false);
    }
    // Hands the fixture's configuration to a new job and starts it. Tests read the next start time
    // straight after this call, so schedule settings and a stored last-start record have to be in
    // place before it.
    std::unique_ptr<CountingJob> MakeJob() {
        auto made = std::make_unique<CountingJob>(&TheDisk(), job, Environment());
        made->Startup();
        return made;
    }
    // Expected times are all relative to the fake wall clock, which moves only when a test sets
    // it.
    int64_t Now() { return jobClock->WallTime(); }
};

TEST_F(BackupJobScheduleTest, StartsUpTo299SecondsLateAndSkipsFrom300) {
    struct Case {
        int64_t late;
        int starts;
    };
    // 299 s late still starts and 300 s is already a skip. Each pass makes a new job because the
    // clock was moved by the pass before, and the new due time follows from there.
    for (const Case c : {Case{0, 1}, Case{299, 1}, Case{300, 0}, Case{7200, 0}}) {
        auto made = MakeJob();
        const int64_t due = made->GetNextBackupTime();
        ASSERT_GT(due, Now());
        jobClock->SetWallTime(static_cast<time_t>(due + c.late));
        made->Think(static_cast<long>(due + c.late));
        EXPECT_EQ(made->starts, c.starts) << "late " << c.late;
        // A skipped run moves the next start forward just as a started one does; otherwise the
        // same due time would come up again at the next Think.
        EXPECT_GT(made->GetNextBackupTime(), due) << "late " << c.late;
    }
}

TEST_F(BackupJobScheduleTest, RunMissedAsapStartsHoursLateOnceTheProbeAnswers) {
    job->runMissedAsap.Set(true);
    auto made = MakeJob();
    const int64_t due = made->GetNextBackupTime();
    Offline(true);
    // Three hours is 10800 s, far over the 300 s limit that applies without runMissedAsap, so only
    // that switch can explain the start at the end.
    jobClock->SetWallTime(static_cast<time_t>(due + 3 * 3600));
    made->Think(static_cast<long>(due + 3 * 3600));
    EXPECT_EQ(made->starts, 0);
    // Tried again 15 s later (wall clock), each time while offline.
    EXPECT_EQ(made->GetNextBackupTime(), Now() + 15);
    // Moves exactly onto the retry time, so the following Think finds the job due again.
    jobClock->SetWallTime(static_cast<time_t>(Now() + 15));
    made->Think(static_cast<long>(Now()));
    EXPECT_EQ(made->starts, 0);
    EXPECT_EQ(made->GetNextBackupTime(), Now() + 15);
    Offline(false);
    jobClock->SetWallTime(static_cast<time_t>(Now() + 15));
    made->Think(static_cast<long>(Now()));
    EXPECT_EQ(made->starts, 1);
}

TEST_F(BackupJobScheduleTest, OfflineRetriesEvery15SecondsNeverSkipAsLate) {
    auto made = MakeJob();
    const int64_t due = made->GetNextBackupTime();
    Offline(true);
    jobClock->SetWallTime(static_cast<time_t>(due));
    // Each failed try sets the next start to now plus 15 s and the clock then moves there. Every
    // Think is thus 0 s late against the latest start time, even when the first one is 600 s back.
    for (int i = 0; i < 40; ++i) {  // 600 s offline, well past the lateness limit
        made->Think(static_cast<long>(Now()));
        ASSERT_EQ(made->GetNextBackupTime(), Now() + 15);
        jobClock->SetWallTime(static_cast<time_t>(Now() + 15));
    }
    Offline(false);
    made->Think(static_cast<long>(Now()));
    EXPECT_EQ(made->starts, 1);
}

TEST_F(BackupJobScheduleTest, MissedRunStartsAMinuteAfterStartup) {
    job->schedule.interval.Set(biDaily);
    job->runMissedAsap.Set(true);
    // The record is three days old on a daily schedule, so at least two starts were missed. It
    // must be written before MakeJob, whose result already has the made-up start.
    TheDisk().GetCacheDB()->AddUpdateKeyValue("backupJob[guid-7].lastStart", std::to_string(Now() - 3 * 86400).c_str());
    auto made = MakeJob();
    EXPECT_EQ(made->GetNextBackupTime(), Now() + 60);
    jobClock->SetWallTime(static_cast<time_t>(made->GetNextBackupTime()));
    made->Think(static_cast<long>(Now()));
    EXPECT_EQ(made->starts, 1);
}

TEST_F(BackupJobScheduleTest, WithoutARecordOrAValidOneWaitsForTheRegularTime) {
    job->schedule.interval.Set(biDaily);
    job->runMissedAsap.Set(true);
    // The clock stands still in this test, so one expected value serves every record below.
    const int64_t regular = BackupUtil::CalculateNextBackupTime(job, Now());
    // The empty entry stands for no record at all and has to come first, while the database holds
    // none. The others fail as numbers in different ways: no digits, digits with a tail, a
    // negative value, and one too large for 64 bits.
    for (const char* record : {"", "abc", "12x", "-5", "99999999999999999999999"}) {
        if (*record) TheDisk().GetCacheDB()->AddUpdateKeyValue("backupJob[guid-7].lastStart", record);
        auto made = MakeJob();
        EXPECT_EQ(made->GetNextBackupTime(), regular) << "record '" << record << "'";
    }
}

TEST_F(BackupJobScheduleTest, StartStoresTheLastStartRecord) {
    auto made = MakeJob();
    made->StoreLastBackupTime(1234567890);
    CStr text;
    ASSERT_TRUE(TheDisk().GetCacheDB()->GetKeyValue("backupJob[guid-7].lastStart", text));
    // The time is kept as plain decimal text, the same form the missed-run test writes.
    EXPECT_STREQ(text.GetString(), "1234567890");
}

TEST_F(BackupJobScheduleTest, FailingCacheDatabasePrintsOnlyTheOneLine) {
    auto made = MakeJob();
    // Closing the database makes the write fail. The recorder is cleared after that, so the lines
    // counted below come from StoreLastBackupTime alone.
    TheDisk().GetCacheDB()->Close();
    recorder->Clear();
    made->StoreLastBackupTime(Now());
    const auto lines = recorder->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Failed to store last start time.\n");
}

TEST_F(BackupJobScheduleTest, TurningARunningJobOffCancelsIt) {
    auto made = MakeJob();
    made->active = true;
    // Turning the job off cancels the active run once and sets the next start to 0, which means no
    // start is planned. Turning it on again works out a new start after the current time.
    made->Enable(false);
    EXPECT_EQ(made->cancels, 1);
    EXPECT_EQ(made->GetNextBackupTime(), 0);
    made->Think(static_cast<long>(Now() + 86400));
    EXPECT_EQ(made->starts, 0);
    made->Enable(true);
    EXPECT_GT(made->GetNextBackupTime(), Now());
}

TEST_F(BackupJobScheduleTest, NewNameKeepsTheNextStartNewScheduleMovesIt) {
    auto made = MakeJob();
    const int64_t first = made->GetNextBackupTime();
    // Time passes before the rename, so a next start kept from before can be told from one worked
    // out again at the later clock.
    jobClock->SetWallTime(static_cast<time_t>(Now() + 120));
    BackupJobConfig renamed(*job, false);
    renamed.owner = &settings;
    renamed.jobName.Set("Renamed");
    made->Reconfigure(&renamed);
    EXPECT_EQ(made->GetNextBackupTime(), first);
    BackupJobConfig rescheduled(*job, false);
    rescheduled.owner = &settings;
    rescheduled.schedule.interval.Set(biDaily);
    rescheduled.schedule.hourOfDay.Set(3);
    rescheduled.schedule.minOfHour.Set(17);
    made->Reconfigure(&rescheduled);
    EXPECT_NE(made->GetNextBackupTime(), first);
    EXPECT_EQ(made->GetNextBackupTime(), BackupUtil::CalculateNextBackupTime(&rescheduled, Now()));
    // made was declared first and is destroyed last, after both local configurations. Going back
    // to the fixture's own keeps it from ending on one that is already gone.
    made->Reconfigure(job);
}

TEST_F(BackupJobScheduleTest, InvalidSchedulesAreNeverDue) {
    struct Case {
        int interval, hour, weekday;
    };
    // Each case spoils one field: interval 7, hour 24, weekday 7. The next start is then 0, and a
    // Think 30 days later must not take that 0 for a time long past.
    for (const Case c : {Case{7, 1, 0}, Case{biDaily, 24, 0}, Case{biWeekly, 1, 7}}) {
        job->schedule.interval.Set(static_cast<BackupInterval>(c.interval));
        job->schedule.hourOfDay.Set(c.hour);
        job->schedule.dayOfWeek.Set(c.weekday);
        auto made = MakeJob();
        EXPECT_EQ(made->GetNextBackupTime(), 0) << c.interval << " " << c.hour << " " << c.weekday;
        made->Think(static_cast<long>(Now() + 30 * 86400));
        EXPECT_EQ(made->starts, 0);
    }
}

}  // namespace
