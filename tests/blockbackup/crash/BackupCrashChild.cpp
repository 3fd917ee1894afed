// The block backup's crash child: creates a vault on the real stack's disk
// and runs one backup of a folder. The test arms a crash point
// (KD_CRASH_POINT) in its environment; unarmed, it prints "done" and ends
// with 0 after the run.
// Usage: blockbackup_crash_child SETTINGS_FILE TEMP_FOLDER SOURCE_FOLDER VAULT
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "blockbackup/BlockBackupManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "tests/support/KDTestCrashChild.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

void RunOneBackup(const std::vector<std::string>& arguments) {
    KDTestStack stack(arguments[0], arguments[1]);
    auto* disk = dynamic_cast<KelvorDiskBase*>(&stack.FormatDisk());
    ASSERT_TRUE(disk);
    mkdir(disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString(), 0700);
    BlockBackupManager vault;
    vault.OpenBackup(disk, arguments[3].c_str(), obmCreate);
    for (int i = 0; i < 6000 && !(vault.GetOpenProgress() == 100 && !vault.IsActive()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(vault.GetOpenProgress(), 100);
    auto job = std::make_unique<BackupJobConfig>();
    job->backupJobGUID.Set("crash-job");
    job->reportSummaries.Set(false);
    auto folder = std::make_unique<BackupDirectoryConfig>();
    folder->directoryName.Set(arguments[2].c_str());
    job->backupDirectories.PutRear(folder.release());
    BackupOperationRunBackup op(std::move(job), KDClock::System());
    vault.ExecuteBackup(op);
    EXPECT_EQ(op.errorCount, 0);
    std::printf("\ndone\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    return RunCrashChildMain(argc, argv, 4, "blockbackup_crash_child SETTINGS_FILE TEMP_FOLDER SOURCE_FOLDER VAULT",
                             RunOneBackup);
}
