/*
 * Captures one sync request with the time it was queued, then tells its age and whether a new
 * change repeats it.
 */
#include "backup/QueuedSyncOperation.h"

#include "foundation/KDClock.h"
#include "foundation/KDException.h"

// queuedTime is declared before clock_, so the clock is read before it is moved away.
QueuedSyncOperation::QueuedSyncOperation(std::shared_ptr<const BackupDirectoryConfig> folder, KelvorDiskBase* disk,
                                         std::unique_ptr<SyncFileSystemEvent> event, bool fullResync,
                                         std::shared_ptr<KDClock> clock)
    : dirConfig(std::move(folder)),
      disk(disk),
      fileSystemEvent(std::move(event)),
      fullResync(fullResync),
      queuedTime(clock->WallTime()),
      clock_(std::move(clock)) {
    if (!dirConfig) KD_THROW_MSG(xAssertFailed, "dirConfig != NULL");
}

int32_t QueuedSyncOperation::GetElapsedTime() const { return int32_t(clock_->WallTime() - queuedTime); }

bool QueuedSyncOperation::IsLike(const SyncFileSystemEvent* event) const {
    if (!fileSystemEvent || event == nullptr) return false;
    // Reached only when both events exist, so a whole-folder sync answers false even for a file
    // event.
    if (event->entity == fseFile) KD_THROW_MSG(xAssertFailed, "evt->fse != fseFile");
    return fileSystemEvent->IsEqualTo(event);
}
