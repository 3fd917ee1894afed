#pragma once
// QueuedSyncOperation: one request to sync one folder pair, waiting in the
// sync manager's queue or being run. It holds the folder's settings as they
// were when it was queued (a shared copy nobody changes, so a later
// reconfiguration never reaches it), the change that caused it (or none for
// a whole-folder sync) and the progress of its run.
//
// Thread safety: the run's thread writes the counters; other threads read
// them for reports and set abortRequested. Counters and the flag are atomic;
// everything else is fixed at construction.
// Failures: IsLike refuses a file event (90 "evt->fse != fseFile").

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "backup/SyncFileSystemEvent.h"
#include "diskcore/OperationType.h"

class BackupDirectoryConfig;
class KDClock;
class KelvorDiskBase;

class QueuedSyncOperation {
public:
    // folder: the settings copy (never null); disk: not owned; event: the
    // change, or null for a whole-folder sync; clock: for the elapsed time.
    QueuedSyncOperation(std::shared_ptr<const BackupDirectoryConfig> folder, KelvorDiskBase* disk,
                        std::unique_ptr<SyncFileSystemEvent> event, bool fullResync, std::shared_ptr<KDClock> clock);
    virtual ~QueuedSyncOperation() = default;
    QueuedSyncOperation(const QueuedSyncOperation&) = delete;
    QueuedSyncOperation& operator=(const QueuedSyncOperation&) = delete;

    // Bytes planned for transfer.
    virtual int64_t GetMaxProgress() const { return maxProgress.load(); }
    // Bytes uploaded or settled plus bytes downloaded.
    virtual int64_t GetTotalProgress() const { return transferredBytes.load() + downloadedBytes.load(); }
    // Seconds since it was queued (not since its run began).
    virtual int32_t GetElapsedTime() const;

    // Whether the queued change equals event (IsEqualTo); false for a
    // whole-folder sync or a null event.
    bool IsLike(const SyncFileSystemEvent* event) const;
    void IncrementDownloadFileSize(int64_t bytes) { downloadedBytes += bytes; }
    void IncrementSyncCount(int delta) { syncCount += delta; }

    const BackupDirectoryConfig& Folder() const { return *dirConfig; }
    const SyncFileSystemEvent* Event() const { return fileSystemEvent.get(); }

    const std::shared_ptr<const BackupDirectoryConfig> dirConfig;  // the folder as queued
    KelvorDiskBase* const disk;                                    // the format disk; not owned
    const OperationType operationType = SyncFiles;                 // always 27
    const std::unique_ptr<SyncFileSystemEvent> fileSystemEvent;    // the change, or null
    const bool fullResync;                                         // the run drops the folder's database first
    const time_t queuedTime;                                       // seconds since 1970 when queued
    std::atomic<bool> abortRequested{false};                       // set by a cancel; the run tests it
    std::atomic<int64_t> downloadedBytes{0};                       // raised by the restore of the run
    std::atomic<int64_t> transferredBytes{0};                      // uploaded or otherwise settled
    std::atomic<int64_t> maxProgress{0};                           // planned for transfer
    std::atomic<int> syncCount{0};                                 // items worked on

private:
    const std::shared_ptr<KDClock> clock_;  // the manager's clock
};
