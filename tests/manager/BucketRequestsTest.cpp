// The bucket manager's operations behind the front end's requests: vault
// lists, vault opening for restores, block restores, backup jobs added and
// removed, cleanup lists, passwords, the backup switches and the next backup.
#include <string>
#include <vector>

#include "backup/DeletedFileList.h"
#include "backup/RestoreFileList.h"
#include "diskcore/DirectoryList.h"
#include "tests/manager/OperationControlFixture.h"
#include "tests/support/shared/CaughtException.h"

using namespace opcontrol;

namespace {

const char* const kVault = "00112233445566778899aabbccddeeff";
const char* const kOtherVault = "ffeeddccbbaa99887766554433221100";

// Walks the list through its built-in next[0] links and copies each GUID. The copies matter
// because callers pass a list that lives only for the one expression.
std::vector<std::string> Guids(const BackupVaultList& list) {
    std::vector<std::string> guids;
    for (const BackupVaultInfo* vault = list.GetFirst(); vault; vault = vault->next[0])
        guids.emplace_back(vault->vaultGUID.GetString());
    return guids;
}

// The restore takes the list over, so each attempt needs a new one from here.
std::unique_ptr<RestoreFileList> OneFileList() {
    auto list = std::make_unique<RestoreFileList>();
    list->AddRestoreFile("/remote/a", "/local/a", false, false, 0, true, 10, nullptr, false);
    return list;
}

}  // namespace

TEST_F(OperationControlTest, TheVaultListHidesVaultsBeingDeletedAndIsEmptyForTheOlderFormats) {
    BucketManager& bucket = StartAdvancedDisk("disk-a");
    ASSERT_EQ(bucket.GetBucketType(), btAdvOV);
    // The format disk keeps reporting both vaults throughout. The bucket manager leaves out those
    // that have a deletion task, so adding the task alone shortens the answer.
    controlDisks[0]->listedVaults = {kVault, kOtherVault};
    EXPECT_EQ(Guids(*bucket.GetBackupVaultList()), (std::vector<std::string>{kVault, kOtherVault}));
    bucket.GetVaultDeletionTasks().PutRear(new FakeDeletion(bucket.GetFormatDisk(), kVault, lines, 15));
    EXPECT_EQ(Guids(*bucket.GetBackupVaultList()), std::vector<std::string>{kOtherVault});

    // A legacy name (17 to 32 hexadecimal digits, '-', more).
    BucketManager& legacy = StartDisk("0123456789abcdef01-legacy");
    ASSERT_EQ(legacy.GetBucketType(), btLegacy);
    // The disk does report a vault here, so the empty answer follows from the bucket type. It is
    // an empty list and not a null pointer, as the next line dereferences it.
    controlDisks[1]->listedVaults = {kVault};
    EXPECT_EQ(legacy.GetBackupVaultList()->Count(), 0);
}

TEST_F(OperationControlTest, OpeningAVaultForRestoreAnswersItsProgressOrMinusOneWithAReport) {
    BucketManager& bucket = StartDisk("disk-a");
    // With false the call only looks for a vault that is already open and answers -1. With true it
    // opens the vault first and then answers the progress, here 100.
    EXPECT_EQ(bucket.OpenBackupVaultForRestore(kVault, false), -1);
    EXPECT_EQ(bucket.OpenBackupVaultForRestore(kVault, true), 100);
    openVault = [](const char*) { KD_THROW_MSG(xFailed, "the vault database cannot be read"); };
    // The exception from the opening does not reach the caller; it becomes -1 and a report.
    EXPECT_EQ(bucket.OpenBackupVaultForRestore(kOtherVault, true), -1);
    const std::vector<std::string> texts = ReportTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Failed to open backup vault for restore");
    // A malformed GUID gives -1 here as well, whereas StartBlockBackupRestore throws
    // xInvalidSettingsData for one.
    EXPECT_EQ(bucket.OpenBackupVaultForRestore("../not-a-guid", true), -1);
}

TEST_F(OperationControlTest, ABlockRestoreWithoutAConnectedVaultFailsWith134AndFreesTheList) {
    BucketManager& bucket = StartDisk("disk-a");
    ASSERT_EQ(bucket.OpenBackupVaultForRestore(kVault, true), 100);
    // The manager for this vault still exists, but one whose opening failed counts as not
    // connected, just like a vault that was never opened.
    vaults.back()->progress = BlockBackupManager::kOpenFailed;
    const CaughtKDException thrown = ThrownBy([&] { bucket.StartBlockBackupRestore(kVault, OneFileList()); });
    EXPECT_EQ(thrown.code, xMissingBackupVault);
    EXPECT_EQ(thrown.message, "Backup Vault for requested restore not connected");
    // A GUID that could leave the cache folder never opens anything.
    EXPECT_EQ(ThrownBy([&] { bucket.StartBlockBackupRestore("../x", OneFileList()); }).code, xInvalidSettingsData);
    // Nothing but the progress is changed back, which shows that it alone stood in the way of the
    // restore.
    vaults.back()->progress = 100;
    EXPECT_NO_THROW(bucket.StartBlockBackupRestore(kVault, OneFileList()));
}

TEST_F(OperationControlTest, AddingABlockJobToADiskWithoutAVaultCreatesTheVaultFirst) {
    BucketManager& bucket = StartDisk("disk-a");
    // Supplies the GUID that the vault creation will draw, so the expected lines can name it.
    guids.push_back(kVault);
    auto job = std::make_unique<BackupJobConfig>();
    job->backupJobType.value = bjtBlock;
    // The job is handed over for good. Afterwards it is reached through the returned ID, which
    // names both the running task and the entry in the settings.
    const int id = bucket.AddBackupJob(std::move(job));
    EXPECT_STREQ(bucket.GetBucketConfig()->blockBackupGUID.Get().GetString(), kVault);
    EXPECT_EQ(journal.Count(std::string("vault open ") + kVault + " " + std::to_string(obmCreate)), 1);
    ASSERT_NE(bucket.GetBackupJobByID(id), nullptr);
    EXPECT_EQ(bucket.GetBucketConfig()->backupJobs.Count(), 1);

    // Removal has to undo both halves of the adding: the task is gone and so is the entry in the
    // settings.
    bucket.RemoveBackupJob(id);
    EXPECT_EQ(bucket.GetBackupJobByID(id), nullptr);
    EXPECT_EQ(bucket.GetBucketConfig()->backupJobs.Count(), 0);
    bucket.RemoveBackupJob(id);  // no such job: nothing
}

TEST_F(OperationControlTest, AJobThatFailsToStartIsRemovedFromTheSettingsAgain) {
    BucketManager& bucket = StartDisk("disk-a");
    auto unknownType = std::make_unique<BackupJobConfig>();
    unknownType->backupJobType.value = static_cast<BackupJobType>(7);
    // The value 7 is no known job type, so the job fails when its task is made. The entry written
    // to the settings before that must be taken out again, or the bad job would meet the next
    // start as well.
    EXPECT_EQ(ThrownBy([&] { bucket.AddBackupJob(std::move(unknownType)); }).code, xAssertFailed);
    EXPECT_EQ(bucket.GetBucketConfig()->backupJobs.Count(), 0);

    openVault = [](const char*) { KD_THROW_MSG(xFailed, "no vault"); };
    auto block = std::make_unique<BackupJobConfig>();
    block->backupJobType.value = bjtBlock;
    // Here the step that fails is the creation of the vault that a block job needs. The caller
    // gets the original code, and neither a setting nor a task stays behind.
    EXPECT_EQ(ThrownBy([&] { bucket.AddBackupJob(std::move(block)); }).code, xFailed);
    EXPECT_EQ(bucket.GetBucketConfig()->backupJobs.Count(), 0);
    EXPECT_EQ(bucket.GetBackupJobTasks().Count(), 0);
}

TEST_F(OperationControlTest, ACleanupListReachesOnlyAJobOfThisDisk) {
    BucketManager& bucket = StartDisk("disk-a");
    // No job starts a cleanup in this build; each list is freed (ASan watches).
    const int job = AddJob(bucket, 11)->GetBackupJobID();
    // The pairs name the right job, a job ID that this disk does not have and a foreign bucket ID.
    // The list is moved into the call, so a refusal must free it too.
    for (auto [bucketID, jobID] :
         {std::pair{bucket.GetBucketID(), job}, {bucket.GetBucketID(), job + 100}, {99, job}}) {
        auto list = std::make_unique<DeletedFileList>(bucketID, jobID);
        list->AddDeletedFile("/gone", false);
        EXPECT_FALSE(bucket.StartBackupCleanup(std::move(list)));
    }
    EXPECT_FALSE(bucket.StartBackupCleanup(nullptr));
}

TEST_F(OperationControlTest, ALegacyDiskRefusesAPasswordChange) {
    BucketManager& legacy = StartDisk("0123456789abcdef01-legacy");
    const CaughtKDException thrown = ThrownBy([&] { legacy.ChangeBucketPassword("old", "new", false, nullptr); });
    EXPECT_EQ(thrown.code, xAssertFailed);
    // The message is the text of the failed condition itself, so renaming the variable or
    // reordering the types in that check changes what is expected here.
    EXPECT_EQ(thrown.message, "bt == btAdv || bt == btAdvOV || bt == btAdvGS3");
}

TEST_F(OperationControlTest, TheBackupSwitchesReachEveryJob) {
    BucketManager& bucket = StartDisk("disk-a");
    // Without a single job the answer is true, because it turns false only when some job is
    // disabled.
    EXPECT_TRUE(bucket.IsAllBackupsEnabled());
    FakeJob* first = AddJob(bucket, 11);
    AddJob(bucket, 12);
    EXPECT_TRUE(bucket.IsAllBackupsEnabled());
    // One disabled job among two is enough to make the answer false.
    first->Enable(false);
    EXPECT_FALSE(bucket.IsAllBackupsEnabled());
    bucket.EnableAllBackups(true);
    EXPECT_TRUE(bucket.IsAllBackupsEnabled());
    bucket.EnableAllBackups(false);
    EXPECT_FALSE(first->IsEnabled());
}

TEST_F(OperationControlTest, TheSyncSwitchesReachTheSyncManager) {
    BucketManager& bucket = StartDisk("disk-a");
    // Removes what the start has written, so the exact comparison below covers only the three
    // calls that follow.
    lines.Clear();
    bucket.DisableSync();
    EXPECT_FALSE(syncs[0]->SyncEnabled());
    bucket.EnableAndResync();
    EXPECT_TRUE(syncs[0]->SyncEnabled());
    bucket.Resync();
    EXPECT_EQ(lines.Lines(),
              (std::vector<std::string>{"sync disable", "sync enable and resync", "sync all", "sync all"}));
}

// In times, 0 stands for a job that is not scheduled. Where none is true, time and name2 repeat
// the values set before the call, since the outputs must then stay untouched.
struct NextCase {
    const char* name;
    std::vector<int64_t> times;  // next start of each job, in order
    bool none;
    int64_t time;
    const char* name2;  // the chosen job's name
};

// For {40, 0, 20} the search takes 40, passes over the 0 although it is smaller, and ends with 20,
// so job 3 wins. For {30, 30} the second is not earlier than the first, so job 1 stays.
TEST_F(OperationControlTest, TheNextBackupIsTheEarliestScheduledJobTheFirstOfEquals) {
    const std::vector<NextCase> cases = {
        {"no jobs", {}, true, -5, "unchanged"},
        {"no job scheduled", {0, 0}, true, -5, "unchanged"},
        {"the first unscheduled, a later one scheduled", {0, 50}, false, 50, "job 2"},
        {"the earlier of two", {50, 30}, false, 30, "job 2"},
        {"equal times keep the earlier job", {30, 30}, false, 30, "job 1"},
        {"an unscheduled job never replaces", {40, 0, 20}, false, 20, "job 3"},
    };
    for (const NextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave their disks running, so each case needs a name of its own; a
        // repeated one would be refused at the start.
        BucketConfig* config = AddDisk(("disk-" + std::to_string(disks)).c_str());
        Start(config);
        BucketManager& bucket = Running(config);
        int n = 0;
        for (int64_t time : c.times) {
            FakeJob* job = AddJob(bucket, 0);
            job->next = time;
            job->GetBackupJobConfig()->jobName.Set(("job " + std::to_string(++n)).c_str());
        }
        // Values that no case schedules, so an output written by mistake would show.
        int64_t time = -5;
        CStr name("unchanged");
        // The return value is true when there is no next backup, not when one was found.
        EXPECT_EQ(bucket.GetNextBackupJobInfo(&time, name), c.none);
        EXPECT_EQ(time, c.time);
        EXPECT_STREQ(name.GetString(), c.name2);
    }
}

TEST_F(OperationControlTest, ListingsAndTheKeyRestartNeedARunningDisk) {
    BucketConfig* config = AddDisk("disk-a");
    // Built but never started, so it has settings and no disk. That is why both calls fail on
    // their own conditions, and why the same settings can still be started below.
    BucketManager idle(config);
    EXPECT_EQ(ThrownBy([&] { idle.RestartKeyManager(); }).message, "NULL != kelvorDisk && NULL != bucketConfig");
    EXPECT_EQ(ThrownBy([&] { idle.GetDirectoryListing("/"); }).message, "NULL != kelvorDisk");

    Start(config);
    BucketManager& bucket = Running(config);
    EXPECT_NO_THROW(bucket.RestartKeyManager());
    bucket.GetFormatDisk()->CreateDirectory("/folder", 0);
    std::unique_ptr<DirectoryList> root = bucket.GetDirectoryListing("");
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->FindFilenameInList("folder"), nullptr);
    // A folder that does not exist gives an empty list, neither a null pointer nor an exception,
    // so callers cannot tell it from an empty folder by the count.
    std::unique_ptr<DirectoryList> missing = bucket.GetDirectoryListing("/not/there");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->Count(), 0);
    // A null path is accepted and also yields a list.
    EXPECT_NE(bucket.GetDirectoryListing(nullptr), nullptr);
}
