// The vault manager's event reports: one JSON report per start and outcome of
// an operation, posted on the worker thread (BackupEventReport.h).

#include "blockbackup/BackupEventReport.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDebugLog.h"
#include "foundation/KMachineKey.h"
#include "network/BackupUtil.h"

void BlockBackupManager::SendEventNotification(BackupOperation& operation, const char* eventName, const char* status,
                                               const CStr& resultText) {
    BackupEventSource source;
    CStr proxy;
    const BucketConfig* bucket = disk_ ? disk_->GetRunningConfiguration() : nullptr;
    if (bucket != nullptr) {
        source.bucketName = bucket->bucketName.Get();
        if (const GlobalConfig* service = bucket->owner) {
            source.loginTicket = service->loginTicket.Get();
            source.computerName = service->computerName.Get();
            proxy = service->proxyServer.GetPackedString();
        }
    }
    source.vaultGUID = guid_;
    source.machineID = GetMachineKey();
    source.now = static_cast<int64_t>(clock_->WallTime());
    const CStr report = BuildBackupEventReport(operation, source, eventName, resultText);
    // The report holds the login ticket: only its event and status are printed.
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Backup vault event: %s %s", eventName, status);
    BackupUtil::ReportBackupEvent(proxy, CStr(eventName), CStr(status), report);
}
