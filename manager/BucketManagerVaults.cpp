// BucketManager: the tick, and the backup vault managers of the online disk.
#include <cstring>

#include "blockbackup/VaultGUID.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAsync.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"
#include "manager/BucketManager.h"
#include "manager/KelvorDiskManager.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Counted in characters without the terminating zero; NewVaultGUID adds one for it.
constexpr size_t kVaultGUIDLength = 32;

// Used where a vault failure ends at the catch: it is logged at debug level 3 or higher and not
// thrown on.
void ReportVaultFailure(KDException& e, const char* text) {
    e.AddStackTrace(__FILE__, __LINE__, "");
    if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "%s", text);
}

void ReportValidation(const char* title, const char* message) {
    if (kelvorDebugLevel.load() <= 2) return;
    // The exception is created only to carry the message into the log; it is never thrown.
    const KDException report = CreateKDException(xBackupVaultValidationFailed, "%s", "xBackupVaultValidationFailed",
                                                 __FILE__, __LINE__, "", message);
    ExternDebugPrintException(etWarning, report, "%s", title);
}

// These two codes alone justify dropping the configured GUID. Any other failure, such as a lost
// connection, leaves the setting in place.
bool IsVaultGone(const KDException& e) { return e.code == xBackupVaultMismatch || e.code == xMissingBackupVault; }

}  // namespace

// Vault opening comes before the vault managers, so a vault opened in this tick is already
// examined in the same tick.
void BucketManager::Think(long now) {
    backupJobTasks_.Think(now);
    restoreTasks_.Think(now);
    vaultDeletionTasks_.Think(now);
    ThinkArchiveCleanup(now);
    ThinkVaultOpening(now);
    ThinkVaultManagers();
}

bool BucketManager::IsActive() {
    return RequireDisk().IsActive() || backupJobTasks_.IsActive() || restoreTasks_.IsActive() ||
           vaultDeletionTasks_.IsActive() || vaultManagers_.IsActive();
}

void BucketManager::ThinkArchiveCleanup(long now) {
    // Zero means nothing is scheduled. With a due time of 5000, a tick at 4999 returns and a tick
    // at 5000 goes on.
    if (nextArchiveCleanupTime_ <= 0 || nextArchiveCleanupTime_ > now) return;
    KelvorDiskAsync* queue = stack_.Queue();
    if (queue == nullptr) return;
    KelvorOnlineCheck& online = parts_.onlineCheck ? *parts_.onlineCheck : KelvorOnlineCheck::Instance();
    // Offline: it stays due and the next tick asks again.
    if (!online.IsOnlineNow()) return;
    // The next date is set before the cleanup is queued, so an exception from the queue does not
    // bring the cleanup back on every tick.
    nextArchiveCleanupTime_ = Now() + kArchiveCleanupInterval;
    queue->RunArchiveCleanup(-1);
}

void BucketManager::ThinkVaultOpening(long now) {
    // Unlike the archive cleanup, this waits until the due time has passed: with 5000, a tick at
    // 5000 still returns and one at 5001 opens the vault.
    if (vaultOpenTime_ <= 0 || vaultOpenTime_ >= now) return;
    vaultOpenTime_ = 0;  // one attempt per start
    const CStr guid = config_->blockBackupGUID.Get();
    if (guid.IsEmpty()) return;
    try {
        OpenBlockBackupManagerByGUID(guid.GetString(), true);
        // The stored result is handled only once the vault is open, because a repair is queued on
        // a listed manager. If opening throws, the result is not reset and stays stored.
        HandleBlockBackupValidationResult(
            static_cast<BlockBackupValidationResult>(config_->lastBackupValidationResult.Get()));
        config_->lastBackupValidationResult.Set(bvrNone);
    } catch (KDException& e) {
        ReportVaultFailure(e, "Failed to open Backup Vault");
    }
}

// Removes managers whose opening failed, queues due maintenance on the configured vault, and
// closes other vaults after they have been idle for longer than kVaultIdleLimit. The configured
// vault is never closed for being idle.
void BucketManager::ThinkVaultManagers() {
    const CStr configured = config_->blockBackupGUID.Get();
    // Entries are shut down during the loop, hence RemovalWalk and not the plain Walk used for
    // lookups.
    for (BlockBackupManager* vault : vaultManagers_.RemovalWalk()) {
        if (vault->GetOpenProgress() == BlockBackupManager::kOpenFailed) {
            vaultManagers_.ShutdownTask(vault);
        } else if (configured.NotEmpty() && vault->GetBackupGUID() == configured) {
            if (vault->CheckCleanupChunkValidationNeeded())
                vault->QueueCleanupChunkValidationOperation(configured.GetString());
            if (vault->CheckGarbageCollectionNeeded())
                vault->QueueGarbageCollectionOperation(
                    std::make_unique<BackupJobConfigList>(config_->backupJobs, false));
        } else if (vault->GetIdleTime() > kVaultIdleLimit) {
            vaultManagers_.ShutdownTask(vault);
        }
    }
}

// The manager returned still belongs to vaultManagers_, and the tick may shut it down later, so
// callers should not keep the pointer.
BlockBackupManager* BucketManager::GetBlockBackupManagerByGUID(const char* guid) {
    if (guid == nullptr) return nullptr;
    for (BlockBackupManager* vault : vaultManagers_.Walk())
        if (vault->GetBackupGUID() == guid) return vault;
    return nullptr;
}

std::unique_ptr<BlockBackupManager> BucketManager::NewVaultManager() {
    if (parts_.vaultManager) return parts_.vaultManager();
    return std::make_unique<BlockBackupManager>(clock_);
}

// Returns the listed manager if there is one, otherwise opens the vault and lists it. With
// openIfMissing false the result may be null; with true it is a manager or an exception, also for
// an empty GUID. A manager that fails to open is destroyed here and never listed.
BlockBackupManager* BucketManager::OpenBlockBackupManagerByGUID(const char* guid, bool openIfMissing) {
    if (guid != nullptr && *guid != '\0') {
        if (BlockBackupManager* open = GetBlockBackupManagerByGUID(guid)) return open;
    }
    if (!openIfMissing) return nullptr;
    if (guid == nullptr || *guid == '\0')
        KD_THROW_MSG(xNoBackupVaultConfigured, "No Backup Vault is currently configured for this Online Disk");
    RequireVaultGUID(guid);
    KelvorDiskBase& disk = RequireDisk();
    std::unique_ptr<BlockBackupManager> vault = NewVaultManager();
    // Decides both the open mode and whether a failure may clear the setting, so it is worked out
    // before the opening, which can change things.
    const bool configured = config_->blockBackupGUID.Get() == guid;
    try {
        vault->OpenBackup(&disk, guid, configured ? obmOpen : obmOpenUnchecked);
    } catch (KDException& e) {
        // Only the configured vault's setting goes: a foreign vault that is
        // missing leaves the disk's own vault configured.
        if (configured && IsVaultGone(e)) ClearConfiguredVault();
        KD_RETHROW(e);
    }
    BlockBackupManager* opened = vault.release();
    vaultManagers_.PutRear(opened);
    return opened;
}

// Does nothing for an empty GUID or for a vault without a listed manager, so callers need not
// check first.
void BucketManager::ShutdownBackupManager(const char* guid) {
    if (guid == nullptr || *guid == '\0') return;
    RequireVaultGUID(guid);
    if (BlockBackupManager* vault = GetBlockBackupManagerByGUID(guid)) vaultManagers_.ShutdownTask(vault);
}

// An empty new GUID just closes the old vault. The new vault is listed only after it has opened; a
// KDException is reported and leaves it unlisted.
void BucketManager::SwitchBackupVault(const char* oldGUID, const char* newGUID) {
    try {
        // The new vault may already be open as a foreign one. That manager is closed first, so
        // that the vault is opened afresh with obmTakeOver and has one manager.
        ShutdownBackupManager(newGUID);
        ShutdownBackupManager(oldGUID);
        if (newGUID == nullptr || *newGUID == '\0') return;
        RequireVaultGUID(newGUID);
        KelvorDiskBase& disk = RequireDisk();
        std::unique_ptr<BlockBackupManager> vault = NewVaultManager();
        vault->OpenBackup(&disk, newGUID, obmTakeOver);
        vaultManagers_.PutRear(vault.release());
    } catch (KDException& e) {
        ReportVaultFailure(e, "Failed to open Backup Vault");
    }
}

CStr BucketManager::NewVaultGUID() {
    if (parts_.newVaultGUID) return parts_.newVaultGUID();
    char buffer[kVaultGUIDLength + 1];
    GetRandomHexString(buffer, int(kVaultGUIDLength));
    return CStr(buffer);
}

// Does nothing when a vault is already configured. The GUID is stored and saved only after the
// vault has been created, so a failed creation leaves none configured.
void BucketManager::CreateBackupVault() {
    if (config_->blockBackupGUID.Get().NotEmpty()) return;
    KelvorDiskBase& disk = RequireDisk();
    std::unique_ptr<BackupVaultList> listed(disk.GetBackupVaultList());
    const auto taken = [&](const CStr& guid) {
        // Without a list from the disk, no GUID counts as taken.
        if (!listed) return false;
        for (BackupVaultInfo* vault : listed->Walk())
            if (vault->vaultGUID == guid) return true;
        return false;
    };
    // Drawn again until it is not in the list: if A is listed and the draws give A and then B, B
    // is used.
    CStr guid = NewVaultGUID();
    while (taken(guid)) guid = NewVaultGUID();
    if (listed) listed->Clear(true);
    RequireVaultGUID(guid.GetString());
    BlockBackupManager* vault = NewVaultManager().release();
    // Stays listed on failure: the tick removes a manager whose opening failed.
    vaultManagers_.PutRear(vault);
    try {
        vault->OpenBackup(&disk, guid.GetString(), obmCreate);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    config_->blockBackupGUID.Set(guid);
    SaveSettings();
}

void BucketManager::DeleteBackupVault(const char* guid) {
    RequireVaultGUID(guid);
    KelvorDiskBase& disk = RequireDisk();
    // The manager closes before the deletion starts, so it does not work on a vault that is being
    // removed.
    ShutdownBackupManager(guid);
    // The setting is saved without the GUID before the deletion begins; a later start then
    // schedules no opening for this vault.
    if (config_->blockBackupGUID.Get() == guid) {
        config_->blockBackupGUID.Set("");
        SaveSettings();
    }
    auto* deletion = new DeleteBackupVaultTask(&disk, guid, clock_);
    // Listed before it starts, so the tick and Shutdown can reach the task from its first moment.
    vaultDeletionTasks_.PutRear(deletion);
    deletion->Start();
}

// True means that the vault is open and the ownership check passed. No configured vault gives
// false, as does a KDException, which is logged and not passed on.
bool BucketManager::CheckBackupVaultOwnership() {
    const CStr guid = config_->blockBackupGUID.Get();
    if (guid.IsEmpty()) return false;
    try {
        // The result can be used without a null check: with a GUID and openIfMissing true, the
        // call returns a manager or throws.
        OpenBlockBackupManagerByGUID(guid.GetString(), true)->CheckVaultOwnership(false);
        return true;
    } catch (KDException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "");
        // A failed opening has already cleared the setting for these codes; this also covers the
        // ownership check itself throwing one.
        if (IsVaultGone(e)) config_->blockBackupGUID.Set("");
        CStr text("Failed to open backup vault.");
        if (e.IsConnectionException()) {
            KelvorOnlineCheck& online = parts_.onlineCheck ? *parts_.onlineCheck : KelvorOnlineCheck::Instance();
            if (!online.IsOnlineNow()) text += " No Internet connection detected.";
        }
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "%s", text.GetString());
        return false;
    }
}

// Results other than these two need no action and pass silently.
void BucketManager::HandleBlockBackupValidationResult(BlockBackupValidationResult result) {
    if (result == bvrRepairable) {
        ReportValidation("Backup vault integrity check failed",
                         "Kelvor Disk Vantrel discovered a minor problem with your backup vault. A cleanup and "
                         "optimization operation has been scheduled to repair the problem.");
        StartBackupOptimization();
    } else if (result == bvrNeedsSupport) {
        ReportValidation("Please contact support concerning your backup vault",
                         "Kelvor Disk Vantrel discovered a problem with your backup vault that cannot be repaired "
                         "automatically. Please contact support at your earliest convenience.");
    }
}

// Nothing runs when no vault is configured or its manager is not listed, so a vault that is still
// waiting to be opened is passed over.
void BucketManager::ForConfiguredVault(const std::function<void(BlockBackupManager&)>& operation) {
    const CStr configured = config_->blockBackupGUID.Get();
    if (configured.IsEmpty()) return;
    for (BlockBackupManager* vault : vaultManagers_.Walk())
        if (vault->GetBackupGUID() == configured) operation(*vault);
}

bool BucketManager::StartBackupOptimization() {
    ForConfiguredVault([&](BlockBackupManager& vault) {
        // Each call builds a new list object and hands it to the operation, which owns it from
        // then on.
        vault.QueueOptimizationOperation(std::make_unique<BackupJobConfigList>(config_->backupJobs, false));
    });
    return true;
}

void BucketManager::ClearConfiguredVault() {
    config_->blockBackupGUID.Set("");
    SaveSettings();
}

void BucketManager::SaveSettings() {
    // Without a manager the change stays in config_ alone.
    if (manager_ != nullptr) manager_->SaveConfig(AllowUserInteraction);
}
