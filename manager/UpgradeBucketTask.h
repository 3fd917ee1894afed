#pragma once
// UpgradeBucketTask: converts a legacy online disk of a personal Amazon
// account into an advanced one on its own thread ("UpgradeBucketTask"). The
// disk manager's UpgradeBucket has taken the old disk out of the running
// configuration; the task owns a conversion configuration holding the old
// and the new settings, builds both disks from them and copies the tree.
//
// The thread: the old disk's consistency check (its file count is the
// progress maximum), the conversion, the new disk's consistency check, both
// disks shut down. It never calls the disk manager: its outcome (add the new
// disk, and delete the old one when asked and error-free; or add the old disk
// back) is handed to the manager's tick, which applies it in Think under the
// manager lock and saves the settings. So the manager's Shutdown, which holds
// the manager lock and the task list's lock while it joins this thread, never
// waits for a thread that waits for those locks; a task shut down before the
// tick applied its outcome changes nothing more (the settings file stays as
// last saved).
//
// Ownership: owns the conversion configuration, both disks while the
// conversion runs and the converter; the manager is borrowed.
// Lock order: the task's own lock (taken while the disks are made and shut
// down and while the progress row is written) comes after the task list's
// lock; the thread takes only it.
// Failures: UpgradeBucket passes the preparation's failures on (90 for a
// source that is not legacy or a destination that is not advanced, the
// disks' set-up); the thread reports its failures and never throws.

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "backup/ManagerTask.h"
#include "diskformats/KelvorDiskConverter.h"
#include "diskformats/OnlineDiskStack.h"
#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"

class BucketConfig;
class GlobalConfig;
class KelvorDiskBase;
class KelvorDiskManager;
class KelvorOnlineCheck;

class UpgradeBucketTask : public ManagerTask, public AsyncThread {
public:
    // What the task is built with; tests replace single parts.
    struct Parts {
        std::shared_ptr<KDClock> clock = KDClock::System();  // every wait of the disks and the converter
        KelvorOnlineCheck* onlineCheck = nullptr;            // null: the process's one
        OnlineDiskStack::FormatDiskFactory formatDisk;       // null: by bucket type
    };

    explicit UpgradeBucketTask(Parts parts);
    // Shuts down (the outcome not applied) and frees the conversion configuration.
    ~UpgradeBucketTask() override;
    UpgradeBucketTask(const UpgradeBucketTask&) = delete;
    UpgradeBucketTask& operator=(const UpgradeBucketTask&) = delete;

    // Takes the conversion configuration (oldBucket and newBucket belong to
    // it), checks both formats, builds both disks and starts the thread.
    void UpgradeBucket(KelvorDiskManager* manager, std::unique_ptr<GlobalConfig> conversion, BucketConfig* oldBucket,
                       BucketConfig* newBucket, bool deleteOld);
    // Shuts down and deletes both disks.
    void ShutdownConversionBuckets();

    // ManagerTask.
    // Aborts the converter (and the old disk's running operations).
    void CancelCurrentOperation() override { converter_.Abort(); }
    // The thread runs, or its outcome waits for the tick.
    bool IsActive() override;
    // While the thread runs: one row of type 22 (files handled of expected),
    // then the rows of each conversion disk still there.
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override { return operationID_; }
    // Aborts, cancels both disks' operations, joins, drops the outcome and
    // shuts the disks down.
    void Shutdown() override;
    // On the manager's tick, under the manager lock: applies a finished
    // thread's outcome once.
    void Think(long now) override;
    int GetTaskType() override { return mttUpgradeBucket; }

    const KelvorDiskConverter& GetConverter() const { return converter_; }

protected:
    void ExecuteAsyncThread() override;

private:
    enum Outcome : int { kPending = 0, kAddNew = 1, kAddOldBack = 2, kDropped = 3 };

    void Convert();
    void ApplyOutcome(Outcome outcome);
    // The old settings added back; a failure is reported.
    void AddOldBack();
    void DeleteOldDisk();
    std::unique_ptr<KelvorDiskBase> NewDisk(BucketType type) const;

    const std::shared_ptr<KDClock> clock_;                 // the disks' and the converter's waits
    KelvorOnlineCheck* const onlineCheck_;                 // not owned; null: the process's one
    const OnlineDiskStack::FormatDiskFactory formatDisk_;  // null: by bucket type
    const int operationID_;                                // the progress row's id
    KelvorDiskManager* manager_ = nullptr;                 // not owned; set by UpgradeBucket
    std::unique_ptr<GlobalConfig> conversion_;             // holds both settings
    BucketConfig* oldBucket_ = nullptr;                    // legacy settings, in conversion_
    BucketConfig* newBucket_ = nullptr;                    // advanced settings, in conversion_
    bool deleteOld_ = false;                               // delete the old disk after an error-free upgrade
    CStr displayName_;                                     // the old disk's, the progress row's path
    std::atomic<time_t> startTime_{0};                     // of the current phase
    std::mutex taskLock_;                                  // guards source_ and destination_
    std::unique_ptr<KelvorDiskBase> source_;               // the legacy disk, or null
    std::unique_ptr<KelvorDiskBase> destination_;          // the advanced disk, or null
    KelvorDiskConverter converter_;                        // the copy; its counters are atomic
    std::atomic<int> outcome_{kPending};                   // set by the thread at its end, taken by Think
};
