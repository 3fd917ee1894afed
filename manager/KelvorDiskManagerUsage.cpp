// KelvorDiskManager: the usage bits every login reports.
#include "configuration/GlobalConfig.h"
#include "manager/KelvorDiskManager.h"

namespace {

// Condenses a configuration into a bit mask, one bit per feature in use. GetConfigUsageFlags walks
// the disks once, setting per-disk and per-job bits on the way and counting jobs, then adds the
// bits that depend on totals or global settings. A null configuration gives 0.
enum UsageFlag : int64_t {
    ufBackupJob = 0x1,
    ufNetworkDrive = 0x2,
    ufDriveWithBackup = 0x4,
    ufSeveralDisks = 0x8,
    ufProxy = 0x10,
    ufEncryptionKey = 0x20,
    ufTransferLimit = 0x40,
    ufSeveralBackupJobs = 0x80,
    ufNetworkShare = 0x100,
    ufSyncFolder = 0x200,
    ufBlockBackup = 0x400,
    ufFileByFileBackup = 0x800,
};

}  // namespace

int64_t KelvorDiskManager::GetConfigUsageFlags(const GlobalConfig* config) {
    if (config == nullptr) return 0;
    int64_t flags = 0;
    int jobs = 0;
    for (BucketConfig* disk : config->buckets.Walk()) {
        const int diskJobs = disk->backupJobs.Count();
        // Jobs are summed over all disks, so two disks with one job each set ufBackupJob,
        // ufSeveralBackupJobs and ufSeveralDisks: 0x1 + 0x80 + 0x8 = 0x89.
        jobs += diskJobs;
        const bool drive = disk->networkDrive.IsEnabled(PlatformVersionLinux);
        if (drive) flags |= ufNetworkDrive;
        // Drive and job must be on the same disk; a drive on one and a job on another do not set
        // this bit.
        if (drive && diskJobs > 0) flags |= ufDriveWithBackup;
        if (disk->encryptionKey.value.NotEmpty()) flags |= ufEncryptionKey;
        if (disk->syncConfig.Count() > 0) flags |= ufSyncFolder;
        for (BackupJobConfig* job : disk->backupJobs.Walk()) {
            if (job->networkShares.Count() > 0) flags |= ufNetworkShare;
            if (job->backupJobType.value == bjtBlock) flags |= ufBlockBackup;
            if (job->backupJobType.value == bjtFileByFile) flags |= ufFileByFileBackup;
        }
    }
    if (jobs > 0) flags |= ufBackupJob;
    if (jobs > 1) flags |= ufSeveralBackupJobs;
    if (config->buckets.Count() > 1) flags |= ufSeveralDisks;
    if (config->proxyServer.enabled.value) flags |= ufProxy;
    if (config->uploadLimit.enableLimit.value || config->downloadLimit.enableLimit.value) flags |= ufTransferLimit;
    return flags;
}
