/*
 * Runs one vault deletion on its own thread, in a retry loop that ends on success, an abort,
 * invalid input, a stop or the last try. The constructor only stores what it is given; nothing
 * runs until Start. The outcome reaches other threads through the atomics deleted_ and attempts_.
 */
#include "manager/DeleteBackupVaultTask.h"

#include <exception>

#include "blockbackup/VaultGUID.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

DeleteBackupVaultTask::DeleteBackupVaultTask(KelvorDiskBase* disk, const char* guid, std::shared_ptr<KDClock> clock)
    : AsyncThread("DeleteBackupVaultTask"),
      disk_(disk),
      guid_(guid ? guid : ""),
      clock_(clock ? std::move(clock) : KDClock::System()),
      operationID_(int(ActiveOperation::AllocateOperationID())) {}

void DeleteBackupVaultTask::Start() {
    if (const int error = StartAsyncThread(); error != 0 && kelvorDebugLevel.load() > 2)
        ExternDebugPrint("Error occurred while deleting backup vault: no thread (%d)", error);
}

// Joined here, while the members that ExecuteAsyncThread reads still exist; a base destructor
// would run after they are gone.
DeleteBackupVaultTask::~DeleteBackupVaultTask() { ShutdownAndWait(); }

void DeleteBackupVaultTask::ExecuteAsyncThread() {
    const auto stop = [this] { return ShutdownRequested(); };
    for (int retry = 0;; ++retry) {
        try {
            if (disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "kelvorDisk != NULL");
            // Checked before the count, so a GUID refused here leaves Attempts at 0.
            RequireVaultGUID(guid_.GetString());
            ++attempts_;
            disk_->DeleteEntireBackup(guid_.GetString(), 0);
            deleted_ = true;
            return;
        } catch (KDException& e) {
            const bool aborted = e.HasNestedException(xOperationAborted);
            // These two codes end the task without a retry, but are still reported.
            const bool invalid = e.code == xInvalidSettingsData || e.code == xAssertFailed;
            if (aborted || invalid || retry >= MaxRetries) {
                if (!aborted && kelvorDebugLevel.load() > 2)
                    ExternDebugPrintException(etError, e, "Error occurred while deleting backup vault");
                return;
            }
        } catch (const std::exception& e) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrint("Error occurred while deleting backup vault: %s", e.what());
            return;
        }
        // Failures at retry 0 to 9 pause 1 to 10 s, 55 s in all; the eleventh failure has returned
        // above.
        if (!clock_->SleepMs(int64_t(retry + 1) * 1000, stop)) return;
    }
}
