// The cleanup's crash child: opens a vault on the real stack's disk and runs
// one cleanup on the client side with the vault's clock at the wall time
// given. The test arms a crash point (KD_CRASH_POINT) in its environment;
// unarmed, it prints "done" and ends with 0 after the run.
// Usage: gc_crash_child SETTINGS_FILE TEMP_FOLDER SOURCE_FOLDER VAULT WALL_TIME
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/GarbageCollector.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskformats/KelvorDiskAdv.h"
#include "network/ServerSideSettings.h"
#include "tests/blockbackup/VaultOpenWait.h"
#include "tests/support/KDTestCrashChild.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

void RunOneCleanup(const std::vector<std::string>& arguments) {
    KDTestStack stack(arguments[0], arguments[1]);
    auto* disk = dynamic_cast<KelvorDiskAdv*>(&stack.FormatDisk());
    ASSERT_TRUE(disk);
    auto clock = KDFakeClock::AdvancingFrom(static_cast<time_t>(std::stoll(arguments[4])));
    auto optionsClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    auto script = std::make_shared<HostScript>(*optionsClock);
    script->SetFallback([](const HostCall&) {
        return HostReply::Answer(
            200, "<options><serversidegc>0</serversidegc><chunkvalidation>0</chunkvalidation></options>");
    });
    ServerSideSettings options([script] { return script->MakeHost(script); }, optionsClock);
    disk->SetServerSideSettings(&options);
    disk->SetGarbageCollector(std::make_unique<GarbageCollector>(clock));
    BlockBackupManager vault(clock);
    vault.OpenBackup(disk, arguments[3].c_str(), obmOpen);
    ASSERT_EQ(WaitForVaultOpen(vault, std::chrono::seconds(60)), 100);
    auto job = std::make_unique<BackupJobConfig>();
    job->backupJobGUID.Set("gc-crash-job");
    job->reportSummaries.Set(false);
    job->archiveCleanupConfig.archiveDuration.Set(30);
    auto folder = std::make_unique<BackupDirectoryConfig>();
    folder->directoryName.Set(arguments[2].c_str());
    job->backupDirectories.PutRear(folder.release());
    auto jobs = std::make_unique<BackupJobConfigList>("backupJobs");
    jobs->PutRear(job.release());
    BackupOperationGarbageCollection op(std::move(jobs), false, clock);
    vault.ExecuteGarbageCollection(op);
    vault.Shutdown();
    std::printf("\ndone\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    return RunCrashChildMain(argc, argv, 5, "gc_crash_child SETTINGS_FILE TEMP_FOLDER SOURCE_FOLDER VAULT WALL_TIME",
                             RunOneCleanup);
}
