// The block restore's crash child: opens the vault that the test backed up on
// the real stack's disk and restores a folder of it over a local folder. The
// test arms a crash point (KD_CRASH_POINT) in its environment; unarmed, it
// prints "done" and ends with 0 after the restore.
// Usage: blockbackup_restore_crash_child SETTINGS_FILE TEMP_FOLDER SOURCE_FOLDER VAULT TARGET_FOLDER WRITERS
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backup/RestoreFileList.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "tests/blockbackup/VaultOpenWait.h"
#include "tests/support/KDTestCrashChild.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

void RunOneRestore(const std::vector<std::string>& arguments) {
    KDTestStack stack(arguments[0], arguments[1]);
    auto* disk = dynamic_cast<KelvorDiskBase*>(&stack.FormatDisk());
    ASSERT_TRUE(disk);
    mkdir(disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString(), 0700);
    BlockBackupManager vault;
    vault.OpenBackup(disk, arguments[3].c_str(), obmOpen);
    ASSERT_EQ(WaitForVaultOpen(vault, std::chrono::seconds(60)), 100);
    vault.SetRestoreWriterThreads(std::stoi(arguments[5]));
    auto list = std::make_unique<RestoreFileList>();
    list->AddRestoreFile(arguments[2].c_str(), arguments[4].c_str(), true, false, 1, true, 0, nullptr, false);
    BackupOperationRestore op(std::move(list), KDClock::System());
    vault.ExecuteRestore(op);
    EXPECT_EQ(op.errorCount, 0);
    vault.Shutdown();
    std::printf("\ndone\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    return RunCrashChildMain(argc, argv, 6,
                             "blockbackup_restore_crash_child SETTINGS_FILE TEMP_FOLDER SOURCE_FOLDER VAULT "
                             "TARGET_FOLDER WRITERS",
                             RunOneRestore);
}
