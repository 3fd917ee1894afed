// Edits of the active configuration one piece at a time: online disks added
// and removed on a stopped and on a started manager, backup jobs and vaults
// of stopped disks, the backup switches without a running disk, the sync
// switch and its question.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/manager/OperationControlFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// The settings file of the data folder as the next load reads it.
std::unique_ptr<GlobalConfig> SavedSettings(const TempSystemFolders& folders) {
    // Reads the file on disk and not the manager's configuration in memory, so a value found here
    // has really been written. The result may be null, and the tests assert on that before they
    // use it.
    const std::string path = folders.DataDir() + KelvorConfigFile::kDefaultFileName;
    return std::unique_ptr<GlobalConfig>(KelvorConfigFile::LoadGlobalConfigFromFile("", true, path.c_str()));
}

// Runs the edits on a RecordingDiskManager, whose StartBucket notes the call and adds a
// RecordedBucket in place of a real disk. The tests then compare the journal, the configured ids
// and the count of change events.
class ConfigEdits : public ::testing::Test {
protected:
    ConfigEdits() {
        // Takes the place of the real login; the journal still gets its login line, because Login
        // notes it before it calls the hook.
        manager_->fakeLogin = [](bool) {};
    }

    // A configured manager with count disks, started when asked.
    void Configure(int count, bool start) {
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(count);
        config->cacheDirectory.value = (folders_.Dir().Path() + "/cache/").c_str();
        // The ids are taken before the move, which leaves config empty.
        ids_ = BucketIds(*config);
        manager_->SetConfig(std::move(config));
        if (start) manager_->Startup();
        // Drops the login and start lines of Startup, so the journal holds just what the edit
        // under test does. The sink's counter is not reset: tests on a started manager remember
        // its value first and compare against that.
        manager_->journal.Clear();
    }
    std::unique_ptr<BucketConfig> Disk(const char* name) {
        auto disk = std::make_unique<BucketConfig>();
        disk->bucketName.value = name;
        return disk;
    }
    std::vector<int> ConfiguredIds() { return BucketIds(*manager_->GetActiveConfiguration()); }
    std::string SettingsPath() const { return folders_.DataDir() + KelvorConfigFile::kDefaultFileName; }

    // Order matters here: members are destroyed from last to first, and the manager's destructor
    // still runs Shutdown. The folders and the sink are declared before it so that they outlive
    // it.
    TempSystemFolders folders_;
    RecordingSink sink_;
    std::unique_ptr<RecordingDiskManager> manager_ =
        std::make_unique<RecordingDiskManager>(&sink_, KDFakeClock::AdvancingFrom(1700000000));
    std::vector<int> ids_;
};

// The same edits over real bucket managers: recording fakes stand for the
// format disk's caches, the sync manager and the backup jobs.
class ConfigEditsOnDisks : public opcontrol::OperationControlTest {
protected:
    ConfigEditsOnDisks() {
        manager = std::make_unique<BucketTestManager>(clock, ControlParts(), &sink_);
        manager->journal = &journal;
        // Starts with no disks; each test adds its own, which lets it choose which of them run.
        auto config = std::make_unique<GlobalConfig>();
        config->cacheDirectory.Set((dir.Path() + "/cache/").c_str());
        manager->SetConfig(std::move(config));
    }
    // The manager raises into sink_ until it is gone.
    ~ConfigEditsOnDisks() override { manager.reset(); }

    // A sync folder of the disk holding a sync database; the database's path.
    std::string SyncFolderWithDatabase(BucketConfig* disk, const char* name) {
        // For the name "synced" the folder is <dir>/synced, directoryName is that path with a
        // closing slash, and basePath is "/synced".
        const std::string folder = dir.Path() + "/" + name;
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::ofstream(folder + "/.sync.db") << "database";
        auto* sync = new BackupDirectoryConfig;
        sync->directoryName.Set((folder + "/").c_str());
        sync->basePath.Set((std::string("/") + name).c_str());
        // A caller may pass a disk that is already running, so the list is changed under the
        // manager's lock.
        KAutoMutex guard(&manager->GetManagerLock());
        disk->syncConfig.PutRear(sync);
        return folder + "/.sync.db";
    }
    std::vector<int> ConfiguredIds() { return BucketIds(*manager->GetActiveConfiguration()); }

    // The manager is a member of the base class and would be destroyed after this sink, hence the
    // explicit reset in the destructor above.
    RecordingSink sink_;
};

// Queued in guids by the tests that add a block job, for the new vault such a job makes.
const char* const kVault = "00112233445566778899aabbccddeeff";

}  // namespace

TEST_F(ConfigEdits, WithoutAConfigurationEditsFailWithTheirAssertion) {
    // AddBucket stands apart from the list below because its assertion has a different text.
    const CaughtKDException add = ThrownBy([&] { manager_->AddBucket(Disk("x")); });
    EXPECT_EQ(add.code, xAssertFailed);
    EXPECT_EQ(add.message, "NULL != globalConfig");
    // The ids need not exist: each call has to fail on the absent configuration before it looks
    // for a disk or a job.
    const std::vector<std::function<void()>> edits = {
        [&] { manager_->RemoveBucket(1); },
        [&] { manager_->CreateBackupVault(1); },
        [&] { manager_->AddBackupJob(1, std::make_unique<BackupJobConfig>()); },
        [&] { manager_->RemoveBackupJob(1, 1); },
        [&] { manager_->EnableAllBackups(true); },
        [&] { manager_->IsAllBackupsEnabled(); },
        [&] { manager_->EnableSync(false); },
    };
    for (const auto& edit : edits) {
        const CaughtKDException caught = ThrownBy(edit);
        EXPECT_EQ(caught.code, xAssertFailed);
        EXPECT_EQ(caught.message, "globalConfig");
    }
    // The one call that answers without a configuration instead of throwing.
    EXPECT_FALSE(manager_->IsSyncEnabled());
    EXPECT_EQ(sink_.changed.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
}

TEST_F(ConfigEdits, AddingToAStoppedManagerOnlyAddsTheSettings) {
    Configure(1, false);
    const int id = manager_->AddBucket(Disk("added"));
    // The new disk goes behind the existing one, and the id that AddBucket returns is the one
    // stored in the settings.
    EXPECT_EQ(ConfiguredIds(), (std::vector<int>{ids_[0], id}));
    EXPECT_EQ(manager_->GetActiveConfiguration()->GetBucketConfigByID(id)->bucketName.Get(), "added");
    EXPECT_TRUE(manager_->journal.Lines().empty());
    // An absolute count works here, since SetConfig on a stopped manager raises no change event.
    EXPECT_EQ(sink_.changed.load(), 1);
}

TEST_F(ConfigEdits, AddingToAStartedManagerStartsAndMapsTheDisk) {
    Configure(1, true);
    const int changed = sink_.changed.load();
    const int id = manager_->AddBucket(Disk("added"));
    // Both flags of StartBucket are set: the new disk is mapped at once and fully resynced. Ticks
    // are filtered out because a started manager may tick its buckets at any moment.
    EXPECT_EQ(manager_->journal.WithoutTicks(),
              (std::vector<std::string>{"start " + std::to_string(id) + " map resync"}));
    EXPECT_EQ(manager_->CountBucketManagers(), 2);
    EXPECT_EQ(sink_.changed.load(), changed + 1);
}

TEST_F(ConfigEdits, ADiskThatCannotStartLeavesNoTrace) {
    Configure(1, true);
    // Set only after Configure; earlier, it would also have made the configured disk-0 fail in
    // Startup.
    manager_->runningNames.insert("disk-0");
    const int changed = sink_.changed.load();
    EXPECT_EQ(ThrownBy([&] { manager_->AddBucket(Disk("disk-0")); }).code, xDuplicateBucketInConfig);
    // StartBucket is handed the new disk's settings and then throws, so AddBucket must leave
    // neither settings nor a bucket manager behind, and must not announce a change.
    EXPECT_EQ(ConfiguredIds(), ids_);
    EXPECT_EQ(manager_->CountBucketManagers(), 1);
    EXPECT_EQ(sink_.changed.load(), changed);
    // A start that fails with another exception leaves no trace either.
    manager_->foreignFailingNames.insert("disk-9");
    // std::runtime_error is no KDException, so the clean-up may not hang on catching that one
    // type.
    EXPECT_THROW(manager_->AddBucket(Disk("disk-9")), std::runtime_error);
    EXPECT_EQ(ConfiguredIds(), ids_);
    EXPECT_EQ(manager_->CountBucketManagers(), 1);
    EXPECT_EQ(sink_.changed.load(), changed);
}

TEST_F(ConfigEdits, RemovingARunningDiskShutsItDownAndDropsItsSettings) {
    Configure(2, true);
    const int changed = sink_.changed.load();
    manager_->RemoveBucket(ids_[0]);
    // The removal goes through ShutdownBucket, and the stop and the dropped settings together
    // raise a single change event.
    EXPECT_EQ(manager_->journal.WithoutTicks(), (std::vector<std::string>{"shutdown " + std::to_string(ids_[0])}));
    EXPECT_EQ(ConfiguredIds(), (std::vector<int>{ids_[1]}));
    EXPECT_EQ(manager_->CountBucketManagers(), 1);
    EXPECT_EQ(sink_.changed.load(), changed + 1);
}

TEST_F(ConfigEdits, RemovingAStoppedOrUnknownDiskTouchesOnlyTheSettings) {
    Configure(2, false);
    manager_->RemoveBucket(ids_[1]);
    EXPECT_EQ(ConfiguredIds(), (std::vector<int>{ids_[0]}));
    manager_->RemoveBucket(ids_[1] + 1000);  // neither running nor configured
    EXPECT_EQ(ConfiguredIds(), (std::vector<int>{ids_[0]}));
    // One event for the configured disk and one for the unknown id: a removal is announced even
    // when it finds nothing to drop.
    EXPECT_EQ(sink_.changed.load(), 2);
    // With false as second argument the settings go just the same but no event is raised, so the
    // counter stays at 2.
    manager_->RemoveBucket(ids_[0], false);
    EXPECT_TRUE(ConfiguredIds().empty());
    EXPECT_EQ(sink_.changed.load(), 2);
    EXPECT_TRUE(manager_->journal.Lines().empty());
}

TEST_F(ConfigEdits, AVaultOnAStoppedDiskDoesNothingAndRaisesNothing) {
    Configure(1, false);
    // Returns quietly when the disk has no bucket manager, unlike AddBackupJob, which asserts.
    manager_->CreateBackupVault(ids_[0]);
    EXPECT_EQ(manager_->GetActiveConfiguration()->buckets.GetFirst()->blockBackupGUID.Get(), "");
    EXPECT_EQ(sink_.changed.load(), 0);
}

TEST_F(ConfigEdits, IsSyncEnabledReadsTheSetting) {
    Configure(1, false);
    // Compared with the setting itself, so the test holds whatever the default is.
    EXPECT_EQ(manager_->IsSyncEnabled(), manager_->GetActiveConfiguration()->enableSync.value);
}

TEST_F(ConfigEdits, ABackupJobNeedsARunningDisk) {
    Configure(1, false);
    auto job = std::make_unique<BackupJobConfig>();
    job->jobName.value = "Nightly";
    const CaughtKDException caught = ThrownBy([&] { manager_->AddBackupJob(ids_[0], std::move(job)); });
    EXPECT_EQ(caught.code, xAssertFailed);
    // The assertion names the bucket and not globalConfig: the configuration is there, but no
    // bucket manager runs for the id. It fires before the job reaches the settings, so the count
    // below stays 0.
    EXPECT_EQ(caught.message, "bucket");
    EXPECT_EQ(manager_->GetActiveConfiguration()->buckets.GetFirst()->backupJobs.Count(), 0);
    EXPECT_EQ(sink_.changed.load(), 0);
}

TEST_F(ConfigEdits, JobEditsOnAStoppedDiskDoNothingAndRaiseNothing) {
    // Built by hand instead of through Configure, because the job has to be in the settings before
    // the manager takes them over.
    std::unique_ptr<GlobalConfig> config = ConfigWithDisks(1);
    config->buckets.GetFirst()->bucketDisabledFeatures.value = 0;  // backups allowed
    auto* job = new BackupJobConfig;
    config->buckets.GetFirst()->AddBackupJobConfig(job);
    const int bucketID = config->buckets.GetFirst()->bucketID.value;
    const int jobID = job->backupJobID.value;
    manager_->SetConfig(std::move(config));
    // With no bucket manager for the id the call returns without touching the settings, so the
    // configured job survives.
    manager_->RemoveBackupJob(bucketID, jobID);
    EXPECT_EQ(manager_->GetActiveConfiguration()->buckets.GetFirst()->backupJobs.Count(), 1);
    EXPECT_EQ(sink_.changed.load(), 0);
}

TEST_F(ConfigEdits, WithoutARunningDiskEveryBackupCountsAsEnabled) {
    Configure(2, false);
    EXPECT_TRUE(manager_->IsAllBackupsEnabled());
    // The switch acts on the jobs of running disks. None run here, so nothing is turned off or
    // remembered, and the answer stays true.
    manager_->EnableAllBackups(false);
    EXPECT_TRUE(manager_->IsAllBackupsEnabled());
}

TEST_F(ConfigEdits, TheSyncSwitchIsSavedEvenWithNoDiskRunning) {
    Configure(1, false);
    // The second and third values each reverse the one before, so the file must be rewritten
    // whatever the setting was at first.
    for (bool enable : {false, true, false}) {
        manager_->EnableSync(enable);
        EXPECT_EQ(manager_->IsSyncEnabled(), enable);
        const std::unique_ptr<GlobalConfig> saved = SavedSettings(folders_);
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(saved->enableSync.value, enable);
    }
    EXPECT_EQ(sink_.changed.load(), 0);
}

TEST_F(ConfigEditsOnDisks, AJobAddedToARunningDiskRunsAndItsRemovalDropsIt) {
    BucketManager& bucket = StartDisk("disk-a");
    guids.push_back(kVault);
    auto job = std::make_unique<BackupJobConfig>();
    job->backupJobType.value = bjtBlock;
    const int changed = sink_.changed.load();
    const int jobID = manager->AddBackupJob(bucket.GetBucketID(), std::move(job));
    // The job must be known to the running disk and to its settings under the same id.
    EXPECT_NE(bucket.GetBackupJobByID(jobID), nullptr);
    EXPECT_EQ(bucket.GetBucketConfig()->backupJobs.GetFirst()->backupJobID.value, jobID);
    EXPECT_EQ(sink_.changed.load(), changed + 1);

    manager->RemoveBackupJob(bucket.GetBucketID(), jobID);
    EXPECT_EQ(bucket.GetBackupJobByID(jobID), nullptr);
    EXPECT_EQ(bucket.GetBucketConfig()->backupJobs.Count(), 0);
    EXPECT_EQ(sink_.changed.load(), changed + 2);
}

TEST_F(ConfigEditsOnDisks, AJobThatCannotStartLeavesNoTraceAndRaisesNothing) {
    BucketManager& bucket = StartDisk("disk-a");
    auto job = std::make_unique<BackupJobConfig>();
    // A job type that cannot be started, which makes AddBackupJob end in an assertion.
    job->backupJobType.value = static_cast<BackupJobType>(7);
    const int changed = sink_.changed.load();
    EXPECT_EQ(ThrownBy([&] { manager->AddBackupJob(bucket.GetBucketID(), std::move(job)); }).code, xAssertFailed);
    // Both places are checked: the job may remain neither in the settings nor among the disk's
    // running tasks.
    EXPECT_EQ(bucket.GetBucketConfig()->backupJobs.Count(), 0);
    EXPECT_EQ(bucket.GetBackupJobTasks().Count(), 0);
    EXPECT_EQ(sink_.changed.load(), changed);
    // A block job whose new vault fails with another exception: the same.
    guids.push_back(kVault);
    openVault = [](const char*) { throw std::runtime_error("the vault broke"); };
    auto block = std::make_unique<BackupJobConfig>();
    block->backupJobType.value = bjtBlock;
    EXPECT_THROW(manager->AddBackupJob(bucket.GetBucketID(), std::move(block)), std::runtime_error);
    EXPECT_EQ(bucket.GetBucketConfig()->backupJobs.Count(), 0);
    EXPECT_EQ(bucket.GetBackupJobTasks().Count(), 0);
    EXPECT_EQ(sink_.changed.load(), changed);
}

TEST_F(ConfigEditsOnDisks, TheBackupSwitchesReachEveryJobOfEveryRunningDisk) {
    opcontrol::FakeJob* first = AddJob(StartDisk("disk-a"), 11);
    opcontrol::FakeJob* second = AddJob(StartDisk("disk-b"), 12);
    EXPECT_TRUE(manager->IsAllBackupsEnabled());
    // One disabled job on one disk is enough to turn the overall answer to false.
    second->Enable(false);
    EXPECT_FALSE(manager->IsAllBackupsEnabled());
    manager->EnableAllBackups(true);
    EXPECT_TRUE(first->IsEnabled());
    EXPECT_TRUE(second->IsEnabled());
    EXPECT_TRUE(manager->IsAllBackupsEnabled());
    manager->EnableAllBackups(false);
    EXPECT_FALSE(first->IsEnabled());
    EXPECT_FALSE(second->IsEnabled());
    // Switching jobs on and off is not announced as a configuration change.
    EXPECT_EQ(sink_.changed.load(), 0);
}

TEST_F(ConfigEditsOnDisks, TheSyncSwitchIsSavedAndReachesEveryRunningDisk) {
    StartDisk("disk-a");
    AddDisk("stopped");
    StartDisk("disk-b");
    lines.Clear();
    manager->EnableSync(false);
    // Two and not three, because the stopped disk has no sync manager. For the same reason
    // syncs[0] belongs to disk-a and syncs[1] to disk-b.
    EXPECT_EQ(lines.Count("sync disable"), 2);
    EXPECT_FALSE(syncs[0]->SyncEnabled());
    EXPECT_FALSE(syncs[1]->SyncEnabled());
    std::unique_ptr<GlobalConfig> saved = SavedSettings(folders);
    ASSERT_NE(saved, nullptr);
    EXPECT_FALSE(saved->enableSync.value);

    manager->EnableSync(true);
    EXPECT_EQ(lines.Count("sync enable and resync"), 2);
    EXPECT_TRUE(syncs[0]->SyncEnabled());
    EXPECT_TRUE(syncs[1]->SyncEnabled());
    saved = SavedSettings(folders);
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->enableSync.value);
}

TEST_F(ConfigEditsOnDisks, RemovingARunningDiskExpiresItsCachesStopsItThenDeletesItsSyncDatabases) {
    BucketConfig* disk = AddDisk("disk-a");
    Start(disk);
    const int bucketID = disk->bucketID.value;
    const std::string database = SyncFolderWithDatabase(disk, "synced");
    lines.Clear();
    const int changed = sink_.changed.load();
    manager->RemoveBucket(bucketID);
    // The expiry queues a whole-folder sync, which the shut-down drops.
    const std::vector<std::string> seen = lines.Lines();
    // Must stop the test when lines are missing, since the range below reads four elements. Lines
    // after the fourth are left open.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"expire directories", "expire files", "sync all", "sync shutdown"}));
    EXPECT_FALSE(std::filesystem::exists(database));
    EXPECT_EQ(manager->CountBucketManagers(), 0);
    EXPECT_TRUE(ConfiguredIds().empty());
    EXPECT_EQ(sink_.changed.load(), changed + 1);
}

TEST_F(ConfigEditsOnDisks, RemovingAStoppedDiskKeepsItsSyncDatabases) {
    BucketConfig* disk = AddDisk("stopped");
    const int bucketID = disk->bucketID.value;
    const std::string database = SyncFolderWithDatabase(disk, "synced");
    manager->RemoveBucket(bucketID);
    // A stopped disk loses only its settings; the database file is deleted only when a running
    // disk is removed.
    EXPECT_TRUE(std::filesystem::exists(database));
    EXPECT_TRUE(ConfiguredIds().empty());
    EXPECT_TRUE(lines.Lines().empty());
}

TEST_F(ConfigEditsOnDisks, ADiskWhoseCachesCannotBeExpiredIsStillRemoved) {
    BucketConfig* disk = AddDisk("disk-a");
    Start(disk);
    const int bucketID = disk->bucketID.value;
    // Makes the expiry step of the removal fail. RemoveBucket has to swallow that and still stop
    // the disk and drop its settings.
    controlDisks[0]->failExpiry = true;
    EXPECT_NO_THROW(manager->RemoveBucket(bucketID));
    EXPECT_EQ(manager->CountBucketManagers(), 0);
    EXPECT_TRUE(ConfiguredIds().empty());
}
