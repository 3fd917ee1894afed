/*
 * Strips from a configuration what its feature checks do not allow, working down from the global
 * settings to each disk and then to that disk's jobs. Changes are made in place, and disallowed
 * jobs are deleted for good.
 */
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"

void KelvorConfigFile::CleanConfigurationOptions(GlobalConfig* config) {
    // Writing value directly bypasses Set, so this does not mark the setting as modified.
    if (!config->SyncFoldersAllowed()) config->enableSync.value = false;
    config->securityFlags.value = 0;
    for (BucketConfig* disk : config->buckets.Walk()) {
        CleanConfigurationOptions(disk);
    }
}

void KelvorConfigFile::CleanConfigurationOptions(BucketConfig* disk) {
    if (!disk->DriveMappingAllowed()) {
        disk->networkDrive.Clear(static_cast<PlatformVersion>(1));
        disk->networkDrive.Clear(PlatformVersionDriveLetter);
        disk->networkDrive.Clear(PlatformVersionLinux);
    }
    if (!disk->SyncFoldersAllowed()) disk->syncConfig.Clear(true);
    // File-by-file jobs need both permissions, whereas block jobs need only BackupAllowed.
    bool removeFileByFile = !disk->SimpleBackupAllowed() || !disk->BackupAllowed();
    bool removeBlock = !disk->BackupAllowed();
    // The iteration keeps its place in saved, which lets the body unlink and delete the current
    // job.
    BackupJobConfig* saved = nullptr;
    for (BackupJobConfig* job = disk->backupJobs.BeginRemovalIteration(saved); job != nullptr;
         job = disk->backupJobs.NextRemovalIteration(saved)) {
        BackupJobType type = job->backupJobType.value;
        if ((type == bjtFileByFile && removeFileByFile) || (type == bjtBlock && removeBlock)) {
            disk->backupJobs.Remove(job);
            delete job;
        } else {
            CleanConfigurationOptions(job);
        }
    }
}

void KelvorConfigFile::CleanConfigurationOptions(BackupJobConfig* /*job*/) {
    // Nothing of a job depends on the features of its online disk beyond its kind.
}
