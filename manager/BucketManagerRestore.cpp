// BucketManager: file-by-file restores of the online disk.
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "manager/BucketManager.h"
#include "network/KelvorOnlineCheck.h"

void BucketManager::StartLegacyRestore(std::unique_ptr<RestoreFileList> list) {
    KelvorDiskBase& disk = RequireDisk();
    RestoreTaskSettings settings;
    settings.disk = &disk;
    settings.bucketName = config_->bucketName.Get().GetString();
    settings.retryCount = config_->retryCount.value;
    settings.logger = disk.GetLogger();
    settings.onlineCheck = parts_.onlineCheck ? parts_.onlineCheck : &KelvorOnlineCheck::Instance();
    settings.clock = clock_;
    auto task = std::make_unique<RestoreTask>(std::move(settings));
    // A refused start deletes the list and the task here.
    if (task->StartThreadedRestore(list)) restoreTasks_.PutRear(task.release());
}
