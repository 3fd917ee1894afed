// KelvorDiskManager: starting the upgrade of a legacy online disk and the
// deletion of a backup vault (the work runs on the tasks' threads).
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "manager/KelvorDiskManager.h"
#include "manager/UpgradeBucketTask.h"
#include "service/KelvorDiskManagerEvents.h"

// Starts the conversion of an online disk into a new one and passes vault deletions to the bucket
// concerned. UpgradeBucket creates the target, sets its password, takes the old disk out of
// service and gives a task private copies of the configuration and of both disks. The steps run in
// that order under lock_, and the old settings stay alive until no bucket manager uses them. An
// unknown bucket id is ignored, while a missing configuration throws.
void KelvorDiskManager::UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                                      bool encryptFilenames, bool deleteOld) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* running = GetBucketByID(bucketID);
    if (running == nullptr) return;
    BucketConfig* old = running->GetBucketConfig();
    const CStr newName(name ? name : "");
    const CStr accessKey = old->accessKey.value;
    CreateBucket(btAdv, atAmazonPersonal, newName.GetString(), blUS, accessKey.GetString());
    CStr newPassword(password ? password : "");
    // Without high security the password and the file name setting passed in are discarded, so the
    // new disk gets an empty password.
    if (!highSecurity) {
        newPassword.Empty();
        encryptFilenames = false;
    }
    // The current key joins the decryption keys before they are passed on and before the disk is
    // copied, because newCopy's encryptionKey is overwritten with the new password.
    if (old->encryptionKey.value.NotEmpty()) {
        KelvorStringArray keys(old->decryptionKeys.strings);
        keys.Append(old->encryptionKey.value);
        old->decryptionKeys.Set(keys);
    }
    ChangeBucketPasswordOnDisconnected(accessKey.GetString(), config_->GetSecretKey(accessKey.GetString()).GetString(),
                                       newName.GetString(), newPassword.GetString(), newPassword.GetString(),
                                       encryptFilenames, &old->decryptionKeys.strings, &config_->proxyServer);
    // The old settings leave the configuration; copies of them go on.
    ShutdownBucket(running);
    config_->buckets.Remove(old);
    // The removed disk is put into a configuration of its own, so that RetireConfig can keep it
    // while a bucket manager still points to it.
    auto retired = std::make_unique<GlobalConfig>();
    retired->buckets.PutRear(old);
    for (BucketConfig* disk : config_->buckets.Walk()) {
        if (disk->bucketName.value != newName) continue;
        RemoveBucket(disk->bucketID.value, false);
        break;
    }
    if (events_) events_->OnConfigurationChanged();
    auto conversion = std::make_unique<GlobalConfig>(*config_, false);
    auto* oldCopy = new BucketConfig(*old, false);
    auto* newCopy = new BucketConfig(*old, false);
    newCopy->bucketName.Set(newName);
    newCopy->encryptionKey.Set(newPassword);
    conversion->AddBucketConfig(oldCopy);
    conversion->AddBucketConfig(newCopy);
    auto task = std::make_unique<UpgradeBucketTask>(
        UpgradeBucketTask::Parts{clock_, bucketParts_.onlineCheck, bucketParts_.formatDisk});
    try {
        // The old disk comes back as it was.
        KScopeGuard putBack([&] {
            task.reset();
            // The guard runs while another exception is under way, and a second one escaping from
            // it would end the process, so it is caught and logged.
            try {
                AddBucket(std::make_unique<BucketConfig>(*old, false));
            } catch (...) {
                if (kelvorDebugLevel.load() > 2)
                    ExternDebugPrintCurrentException(etError, "re-adding an online disk",
                                                     "Failed to re-add the old online disk configuration");
            }
            // Comes last, because it may free the configuration that owns old, which was copied
            // just above.
            RetireConfig(std::move(retired));
        });
        task->UpgradeBucket(this, std::move(conversion), oldCopy, newCopy, deleteOld);
        putBack.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // From here managerTasks_ holds the task, and putBack no longer applies.
    managerTasks_.PutRear(task.release());
    RetireConfig(std::move(retired));
}

void KelvorDiskManager::DeleteBackupVault(int bucketID, const char* backupGUID) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->DeleteBackupVault(backupGUID);
}
