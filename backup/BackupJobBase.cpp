#include "backup/BackupJobBase.h"

#include "configuration/BackupJobConfig.h"
#include "foundation/KDException.h"

BackupJobBase::BackupJobBase(KelvorDiskBase* disk, BackupJobConfig* config) : disk_(disk), config_(config) {}

void BackupJobBase::Startup() {
    if (config_ == nullptr) KD_THROW_MSG(xAssertFailed, "jobConfig != NULL");
}

void BackupJobBase::Reconfigure(BackupJobConfig* config) {
    if (config == nullptr) KD_THROW_MSG(xAssertFailed, "jobConfig != NULL");
    config_ = config;
}

int BackupJobBase::GetBackupJobID() const { return config_ ? config_->backupJobID.value : 0; }
