// Upkeep of a vault's database: old stored versions, the revert rule, free
// space before a backup, optimisation and the file-block audit.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "blockbackup/BlockBackupManager.h"
#include "foundation/KTextUtil.h"
#include "tests/blockbackup/VaultTestSupport.h"

namespace {

class VaultMaintenanceTest : public VaultFixture {
protected:
    // Waits until the open has succeeded, then removes stored version 0, so that the stored
    // versions are the ones a test puts there itself.
    void SetUp() override {
        vault = MakeVault();
        vault->OpenBackup(&Disk(), kVaultGuid, obmCreate);
        ASSERT_EQ(OpenResult(*vault), 100);
        store.DeleteFile(VersionName(0).c_str());
    }
    void PutVersions(int first, int last) {
        for (int id = first; id <= last; ++id) store.PutObject(VersionName(id), "version " + std::to_string(id));
    }
    // Probes ids 0 to 30 one by one; a version stored above 30 would go unnoticed here.
    std::set<int> StoredIds() {
        std::set<int> ids;
        for (int id = 0; id <= 30; ++id)
            if (store.HasObject(VersionName(id))) ids.insert(id);
        return ids;
    }

    std::unique_ptr<BlockBackupManager> vault;
};

TEST_F(VaultMaintenanceTest, OldVersionsGoByBackupIdOnlyWhenMoreThanKeepAreStored) {
    PutVersions(9, 20);  // 12 versions
    // With 10 to keep and id 20, versions below 20 - 10 = 10 go. Only 9 does, which leaves 11
    // versions: the limit is an id, not a count.
    vault->DeleteOldBackupDatabases(10, kVaultGuid, 20, 0);
    EXPECT_EQ(StoredIds(), (std::set<int>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    store.DeleteFile(VersionName(10).c_str());  // 10 versions left
    store.ClearLog();
    // By id the limit would now be 15 and versions 11 to 14 would go, but 10 stored versions are
    // not more than the 10 to keep, so nothing is deleted.
    vault->DeleteOldBackupDatabases(10, kVaultGuid, 25, 0);
    EXPECT_EQ(Deletes(), 0);
}

struct RevertCase {
    const char* name;
    bool emptyZero;  // versions 0 (size 0) and 5; otherwise 4 and 5
    int journal;     // -1: none
    bool expected;
};

class VaultRevertTest : public VaultMaintenanceTest, public ::testing::WithParamInterface<RevertCase> {};

// With versions 4 and 5 stored the journal decides: none, or one of id 5 itself, refuses the
// revert, while one of id 4 allows it. An empty version 0 beside version 5 allows it without a
// journal.
TEST_P(VaultRevertTest, CanRevertBackupTable) {
    const RevertCase& c = GetParam();
    if (c.emptyZero)
        store.PutObject(VersionName(0), "");
    else
        store.PutObject(VersionName(4), "older");
    store.PutObject(VersionName(5), "newest");
    if (c.journal >= 0) store.PutObject(JournalName(c.journal), "journal");
    EXPECT_EQ(vault->CanRevertBackup(kVaultGuid, 5), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, VaultRevertTest,
                         ::testing::Values(RevertCase{"TwoVersionsWithAnEmptyZero", true, -1, true},
                                           RevertCase{"NoJournal", false, -1, false},
                                           RevertCase{"JournalOfThisId", false, 5, false},
                                           RevertCase{"JournalOfAnotherId", false, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VaultMaintenanceTest, FreeSpaceForATwoGigabyteDatabase) {
    constexpr int64_t kMiB = 1048576;
    SizedFileSystem sized;
    sized.size = int64_t{2} << 30;
    // While this lives, the file size and free space come from the values set in sized, so the
    // limits can be tested to the byte on any machine.
    ScopedFileSystemCalls scope(sized);
    // One byte less than the 1 GiB + 100 MiB needed for a database of this size. The message has
    // to name the needed amount; exactly that amount passes further down.
    sized.free = (int64_t{1} << 30) + 100 * kMiB - 1;
    try {
        vault->VerifyFreeDiskSpace();
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xLowDiskSpace);
        EXPECT_NE(
            std::string(e.message.GetString()).find(FormatFileSize((int64_t{1} << 30) + 100 * kMiB, false).GetString()),
            std::string::npos)
            << e.message.GetString();
    }
    sized.free = (int64_t{1} << 30) + 100 * kMiB;
    EXPECT_NO_THROW(vault->VerifyFreeDiskSpace());  // with the warning below 1 GiB + 750 MiB
    sized.free = (int64_t{1} << 30) + 750 * kMiB;
    EXPECT_NO_THROW(vault->VerifyFreeDiskSpace());
    sized.free = -1;
    sized.size = 0;  // no size: nothing to check
    EXPECT_NO_THROW(vault->VerifyFreeDiskSpace());
}

TEST_F(VaultMaintenanceTest, CollectionIsNeededOnceTheWeekHasTurned) {
    vault->SetGarbageCollectionFlag();
    EXPECT_FALSE(vault->CheckGarbageCollectionNeeded());  // collected (as created) this week
    // 604800 seconds are a full week, so the clock enters another week from whatever moment it
    // started. The need shows after the flag is set again, and queueing a collection clears it.
    clock->AdvanceMs(int64_t{604800} * 1000);
    vault->SetGarbageCollectionFlag();
    EXPECT_TRUE(vault->CheckGarbageCollectionNeeded());
    vault->QueueGarbageCollectionOperation(nullptr);
    EXPECT_FALSE(vault->CheckGarbageCollectionNeeded());
    vault->QueueCleanupChunkValidationOperation(kVaultGuid);
    EXPECT_FALSE(vault->CheckCleanupChunkValidationNeeded());
}

TEST_F(VaultMaintenanceTest, OptimizeSetsConstantsVersionTwo) {
    // The starting values 3 and -5 differ from the expected 2 and 100, so the call itself must
    // write both, even over a higher constants version.
    vault->Database().SetIntKeyValue("constantsversion", 3);
    std::atomic<int64_t> progress{-5};
    vault->OptimizeBackupDB(progress);
    EXPECT_EQ(progress.load(), 100);
    EXPECT_EQ(vault->Database().GetIntKeyValue("constantsversion", -1), 2);
}

TEST_F(VaultMaintenanceTest, UploadConfirmationNeedsTheListedVersion) {
    PutVersions(3, 4);
    EXPECT_NO_THROW(vault->VerifyBackupDatabaseUploaded(4));
    try {
        vault->VerifyBackupDatabaseUploaded(5);
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xBackupVaultUploadFailed);
        EXPECT_STREQ(e.message.GetString(),
                     "Backup vault upload could not be confirmed. It may have been blocked by a network proxy.");
    }
}

TEST_F(VaultMaintenanceTest, AuditThatFindsNothingRecordsTheJobAndReportsZeros) {
    BackupDB& db = vault->Database();
    auto job = std::make_unique<BackupJobConfig>();
    job->backupJobGUID.Set("audit-job-guid");
    // Read before the move below, which leaves job null.
    const CStr jobGuid = job->backupJobGUID.Get();
    BackupOperationRunBackup run(std::move(job), clock);
    run.backupJobId = db.GetBackupJobIDFromGUID(jobGuid.GetString(), 30);
    // The search database stays attached from before the audit until its report is finished.
    db.AttachBackupSearchDB(vault->GetBackupSearchDBPath().GetString());
    ASSERT_TRUE(db.ShouldRunFileBlockAudit(jobGuid.GetString()));
    vault->RunFileBlockAudit(run);
    EXPECT_TRUE(run.auditRan);
    const std::string report = vault->FinishFileBlockAudit(run).GetString();
    // Compares the report only up to the duration, whose value is not part of the test.
    EXPECT_EQ(report.substr(0, report.find(",\"duration\": ")),
              "\"total_files\": 0,\"updated_files\": 0,\"saved_files\": 0,\"removed_files\": 0");
    // Finishing the audit recorded it for this job, so it is no longer due.
    EXPECT_FALSE(db.ShouldRunFileBlockAudit(jobGuid.GetString()));
    db.DetachBackupSearchDB();
}

}  // namespace
