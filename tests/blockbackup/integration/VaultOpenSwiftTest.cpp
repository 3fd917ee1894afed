// A vault on the advanced disk of the real stack against the local object
// store: created in mode 0, a run uploaded and confirmed by listing, the
// local copy checked in mode 2, replaced by a download when it is behind,
// set aside when unreadable, and another computer's vault refused in mode 2
// and taken over in mode 1 keeping its creation time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/BackupVaultRecords.h"
#include "foundation/KMachineKey.h"
#include "tests/blockbackup/VaultOpenWait.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

// Opens one fixed vault GUID through BlockBackupManager on a disk taken from a running test stack,
// and checks what each open leaves behind. The fixture writes the settings file, builds the stack
// from it and prepares the cache folder; its helpers read the remote side back through the disk's
// vault and database lists. One test reopens the vault after its local database was removed or
// overwritten, the other starts from a vault recorded for another machine. A manager is waited for
// with OpenResult before its database is used.
constexpr const char* kVault = "c0ffee00c0ffee00c0ffee00c0ffee00";

int OpenResult(BlockBackupManager& vault) { return WaitForVaultOpen(vault, std::chrono::seconds(60)); }

class VaultOpenSwiftTest : public ::testing::Test {
protected:
    // The settings file has to be written before the stack is made, because the stack is
    // constructed from its path.
    VaultOpenSwiftTest() {
        KDTestStack::Settings settings;
        settings.bucket = bucket.Name();
        settings.cacheFolder = folder.Path() + "/service/";
        settings.mountPath = folder.Path() + "/mnt";
        KDTestStack::WriteSettingsFile(folder.Path() + "/settings.xml", settings);
        stack = std::make_unique<KDTestStack>(folder.Path() + "/settings.xml", folder.Path() + "/cache");
        // The cast gives null for a disk of another class, so the next line relies on the stack
        // having built a KelvorDiskBase.
        disk = dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk());
        cacheFolder = disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString();
        mkdir(cacheFolder.c_str(), 0700);
    }
    // No separator is added, so this relies on the cache folder ending in a slash.
    std::string DatabasePath() const { return cacheFolder + kVault + "-backup.db"; }
    // Returns once OpenBackup does, which may be before the vault is usable; callers follow with
    // OpenResult. If OpenBackup throws, the manager is freed and the exception reaches the caller.
    std::unique_ptr<BlockBackupManager> Open(OpenBackupMode mode) {
        auto vault = std::make_unique<BlockBackupManager>();
        vault->OpenBackup(disk, kVault, mode);
        return vault;
    }
    // One complete run in the open vault, uploaded as its version.
    int UploadRun(BlockBackupManager& vault) {
        BackupDB& db = vault.Database();
        const int run = db.StartNewBackup(db.GetBackupJobIDFromGUID("swift-job", 30), 2000000000);
        // Marked complete before the upload, so that the database sent out can already show the
        // run as finished.
        db.UpdateBackupState(run, bsComplete);
        vault.UploadBackupDatabase(run, 0);
        return run;
    }
    // A vault missing from the list gives a default record, whose machine id then fails the
    // comparisons in the tests.
    BackupVaultInfo Record() {
        BackupVaultInfo out;
        BackupVaultList* list = disk->GetBackupVaultList();
        for (const BackupVaultInfo* info : list->Walk())
            if (info->vaultGUID == kVault) {
                out.machineId = info->machineId;
                out.timeStamp = info->timeStamp;
            }
        // Both fields are taken before this point, since info points into the list.
        list->Clear(true);
        delete list;
        return out;
    }
    // Ids keep the order of the list and are not sorted, so comparing with {0, run} checks the
    // order too.
    std::vector<int> Versions() {
        std::vector<int> out;
        BackupDatabaseList* list = disk->GetBackupDatabases(kVault);
        for (const BackupDatabaseInfo* info : list->Walk()) out.push_back(info->backupId);
        list->Clear(true);
        delete list;
        return out;
    }

    // Members are destroyed in reverse order, so the stack goes first, while its bucket and folder
    // still exist.
    KDTestTempDir folder;
    KDTestStackBucket bucket{"kd-vaults"};
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskBase* disk = nullptr;
    std::string cacheFolder;
};

TEST_F(VaultOpenSwiftTest, CreateUploadCheckDownloadAndSetAside) {
    int run = 0;
    {
        auto vault = Open(obmCreate);
        ASSERT_EQ(OpenResult(*vault), 100);
        // Creating the vault already leaves version 0; the run's upload adds a second version
        // under the run's own id.
        EXPECT_EQ(Versions(), std::vector<int>{0});
        EXPECT_STREQ(Record().machineId.GetString(), GetMachineKey().GetString());
        run = UploadRun(*vault);
        EXPECT_EQ(Versions(), (std::vector<int>{0, run}));
    }
    {
        auto same = Open(obmOpen);  // the local copy is up to date: checked, not downloaded
        ASSERT_EQ(OpenResult(*same), 100);
        EXPECT_EQ(same->Database().GetLastBackupID(), run);
    }
    // With the local file gone, the run id read after the next open can only come from the
    // uploaded copy.
    std::remove(DatabasePath().c_str());
    {
        auto behind = Open(obmOpen);
        ASSERT_EQ(OpenResult(*behind), 100);
        EXPECT_EQ(behind->Database().GetLastBackupID(), run);
        EXPECT_TRUE(behind->Database().HasBackupHistory());
    }
    {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before Open looks at it.
        std::ofstream(DatabasePath(), std::ios::trunc) << "<html>proxy</html>";
        auto unreadable = Open(obmOpen);
        ASSERT_EQ(OpenResult(*unreadable), 100);
        EXPECT_EQ(unreadable->Database().GetLastBackupID(), run);
    }
    // Three reopenings must not have added a version.
    EXPECT_EQ(Versions(), (std::vector<int>{0, run}));
}

TEST_F(VaultOpenSwiftTest, AnotherComputersVaultIsRefusedOrTakenOver) {
    // Sets up the foreign vault by hand: a version 0 without any bytes, then a record with another
    // machine id and time 1500000000.
    disk->WriteBackupDatabase(kVault, 0, 0, bdtDatabase, 0, nullptr, nullptr, 0);
    disk->WriteBackupInfo(kVault, "0123456789abcdef0123456789abcdef", "another-machine", "other-host", 1500000000,
                          nullptr, nullptr, nullptr);
    auto refused = std::make_unique<BlockBackupManager>();
    try {
        // The mismatch is thrown by the call itself, so there is no wait for a result here.
        refused->OpenBackup(disk, kVault, obmOpen);
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xBackupVaultMismatch);
    }
    auto taker = Open(obmTakeOver);
    ASSERT_EQ(OpenResult(*taker), 100);
    const BackupVaultInfo record = Record();
    EXPECT_STREQ(record.machineId.GetString(), GetMachineKey().GetString());
    EXPECT_EQ(record.timeStamp, 1500000000);
}

}  // namespace
