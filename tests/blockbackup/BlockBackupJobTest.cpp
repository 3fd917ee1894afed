// The block backup job: what a due run, a search and a cleanup ask of the
// bucket manager, and the last start stored before the vault's ownership is
// known.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/DeletedFileList.h"
#include "blockbackup/BlockBackupJob.h"
#include "blockbackup/IBlockBackupBucketManager.h"
#include "configuration/BackupJobConfig.h"
#include "diskcore/CacheDB.h"
#include "service/KelvorDiskManagerEvents.h"
#include "tests/blockbackup/VaultTestSupport.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// A receiver for tests that need just its address: they check that the pointer is passed on and
// expect no call.
class NoEvents : public BackupJobEvents {
public:
    void OnBackupFileList(std::unique_ptr<BackupFileListPart>, std::unique_ptr<BackupFileListPart>, int, int,
                          int) override {}
};

// Records what the job queues; ownership as the test says.
class RecordingBucketManager : public IBlockBackupBucketManager {
public:
    // One queued call. The defaults of events, notifyParam and search are the values a plain
    // backup is recorded with, so a search stands out in all three.
    struct Queued {
        std::string guid;
        std::unique_ptr<BackupJobConfig> job;
        BackupJobEvents* events = nullptr;
        int notifyParam = -1;
        bool search = false;
    };

    bool CheckBackupVaultOwnership() override {
        ++ownershipChecks;
        return owned;
    }
    int StartBlockBackup(const char* guid, std::unique_ptr<BackupJobConfig> job) override {
        queued.push_back({guid, std::move(job), nullptr, -1, false});
        // Gives the number of entries queued so far, 1 for the first, so a recorded call never
        // returns 0.
        return static_cast<int>(queued.size());
    }
    int StartBlockBackupSearch(const char* guid, std::unique_ptr<BackupJobConfig> job, BackupJobEvents* events,
                               int notifyParam) override {
        queued.push_back({guid, std::move(job), events, notifyParam, true});
        return static_cast<int>(queued.size());
    }

    bool owned = true;
    // Lets a test show that an operation went ahead without asking for the ownership at all.
    int ownershipChecks = 0;
    // Owns the job copies handed over; clearing it between cases frees them.
    std::vector<Queued> queued;
};

// A job over the fixture's disk with a recorder in place of the real bucket manager. The job is
// given plain pointers to config and bucket, which are fixture members and so outlive any job a
// test body makes.
class BlockBackupJobTest : public VaultFixture {
protected:
    BlockBackupJobTest() {
        settings.blockBackupGUID.Set(kVaultGuid);
        config.jobName.Set("Daily");
        config.backupJobGUID.Set("job-guid-1");
        config.backupJobType.value = bjtBlock;
        // Ties the job's configuration to the settings that carry the vault's GUID, the one the
        // queued calls are expected to name.
        config.owner = &settings;
    }
    std::unique_ptr<BlockBackupJob> MakeJob() {
        BackupJobEnvironment environment;
        environment.clock = clock;
        environment.onlineCheck = &onlineCheck;
        return std::make_unique<BlockBackupJob>(&Disk(), &bucket, &config, environment);
    }
    // Reads the start from the disk's cache database under a key made of the job's GUID, for
    // example "backupJob[job-guid-1].lastStart". Without such a key the result is empty, which the
    // tests take as no start stored.
    std::string LastStart() {
        CStr value;
        const CStr key = CStr::FormatStatic("backupJob[%s].lastStart", config.backupJobGUID.Get().GetString());
        if (!Disk().GetCacheDB()->GetKeyValue(key.GetString(), value)) return "";
        return value.GetString();
    }

    BackupJobConfig config;
    RecordingBucketManager bucket;
};

TEST_F(BlockBackupJobTest, ADueRunStoresItsStartThenQueuesACopyOnlyOnAVaultOfThisComputer) {
    struct Case {
        const char* name;
        bool owned;
        bool started;
        size_t queued;
    };
    // Both cases must store a start; they differ in whether a run is queued. The vault of another
    // computer gets its start recorded and is then refused.
    for (const Case c : {Case{"owned", true, true, 1}, Case{"owned by another computer", false, false, 0}}) {
        SCOPED_TRACE(c.name);
        bucket.owned = c.owned;
        bucket.queued.clear();
        // With a shared GUID the start stored by the first case would satisfy the check in the
        // second, even if the refused job had stored nothing.
        config.backupJobGUID.Set(c.owned ? "job-guid-1" : "job-guid-2");  // a record of its own
        auto job = MakeJob();
        const int64_t before = clock->WallTime();  // the fake clock moves while the disk works
        EXPECT_EQ(job->StartThreadedBackup(), c.started);
        const std::string stored = LastStart();
        ASSERT_FALSE(stored.empty());
        // The clock is read before and after the call, and the stored start must lie between the
        // two, since its exact value depends on how far the fake clock moved.
        EXPECT_GE(std::stoll(stored), before);
        EXPECT_LE(std::stoll(stored), static_cast<int64_t>(clock->WallTime()));
        ASSERT_EQ(bucket.queued.size(), c.queued);
        // The refused case has no entry to look at, and queued[0] below would be out of range.
        if (c.queued == 0) continue;
        const RecordingBucketManager::Queued& run = bucket.queued[0];
        EXPECT_EQ(run.guid, kVaultGuid);
        EXPECT_FALSE(run.search);
        ASSERT_NE(run.job, nullptr);
        EXPECT_NE(run.job.get(), &config);  // the run's own copy
        EXPECT_STREQ(run.job->jobName.Get().GetString(), "Daily");
        EXPECT_STREQ(run.job->backupJobGUID.Get().GetString(), "job-guid-1");
    }
}

TEST_F(BlockBackupJobTest, ASearchQueuesACopyWithItsReceiverAndStoresNoStart) {
    auto job = MakeJob();
    NoEvents receiver;
    BackupJobEvents* events = &receiver;
    EXPECT_TRUE(job->StartThreadedBackupSearch(events, 42));
    // Unlike a due run, a search goes ahead without the ownership check and leaves the last start
    // as it was, so looking for changes does not count as a backup.
    EXPECT_EQ(bucket.ownershipChecks, 0);
    EXPECT_EQ(LastStart(), "");
    ASSERT_EQ(bucket.queued.size(), 1u);
    EXPECT_TRUE(bucket.queued[0].search);
    EXPECT_EQ(bucket.queued[0].guid, kVaultGuid);
    // The receiver and the number 42 must arrive unchanged, as the results go back through them.
    EXPECT_EQ(bucket.queued[0].events, events);
    EXPECT_EQ(bucket.queued[0].notifyParam, 42);
    EXPECT_NE(bucket.queued[0].job.get(), &config);
}

TEST_F(BlockBackupJobTest, ACleanupListIsRefusedWithTheAssertionFalseAndFreed) {
    auto job = MakeJob();
    auto list = std::make_unique<DeletedFileList>(1, 1);
    list->AddDeletedFile("/gone", false);
    const CaughtKDException thrown = ThrownBy([&] { job->StartThreadedCleanup(std::move(list)); });
    EXPECT_EQ(thrown.code, xAssertFailed);
    // The message is the text of the failed condition, here the literal false, so this assertion
    // fails whatever the list holds.
    EXPECT_EQ(thrown.message, "false");
    // The refusal comes before anything reaches the bucket manager.
    EXPECT_TRUE(bucket.queued.empty());
}

TEST_F(BlockBackupJobTest, TheJobItselfIsNeverActive) {
    auto job = MakeJob();
    EXPECT_FALSE(job->IsActive());
    // With nothing running the operation ID is -1, which cannot be mistaken for a number the
    // recorder gives, as those start at 1.
    EXPECT_EQ(job->GetActivityOperationID(), -1);
    EXPECT_EQ(job->GetTaskType(), mttBackup);
}

}  // namespace
