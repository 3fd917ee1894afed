#include "manager/DeleteBackupVaultTask.h"

#include <exception>

#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

DeleteBackupVaultTask::DeleteBackupVaultTask(KelvorDiskBase* disk, const char* guid)
    : disk_(disk), guid_(guid ? guid : "") {
    thread_ = std::thread([this] { Run(); });
}

DeleteBackupVaultTask::~DeleteBackupVaultTask() { Shutdown(); }

void DeleteBackupVaultTask::Shutdown() {
    if (thread_.joinable()) thread_.join();
}

void DeleteBackupVaultTask::Run() {
    try {
        if (disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "kelvorDisk != NULL");
        disk_->DeleteEntireBackup(guid_.GetString(), 0);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "Failed to delete backup vault");
    } catch (const std::exception& e) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Failed to delete backup vault: %s", e.what());
    }
    done_ = true;
}
