#include "backup/BackupJobBase.h"

#include "backup/DeletedFileList.h"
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

bool BackupJobBase::StartThreadedBackupSearch(BackupJobEvents* /*events*/, int /*notifyParam*/) { return false; }

bool BackupJobBase::StartThreadedBackup() { return false; }

bool BackupJobBase::StartThreadedCleanup(std::unique_ptr<DeletedFileList> /*list*/) { return false; }

void BackupJobBase::Enable(bool on) {
    if (config_ != nullptr) config_->enabled.value = on;
}

bool BackupJobBase::IsEnabled() const { return config_ != nullptr && config_->enabled.value; }

CStr BackupJobBase::GetBackupJobName() const { return config_ ? config_->jobName.Get() : CStr(); }
