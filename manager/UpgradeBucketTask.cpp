/*
 * Converts an old online disk into a new one on a worker thread and leaves the result for the
 * manager's tick. UpgradeBucket checks the settings, builds both disks and starts the thread;
 * Convert checks, copies and stores an outcome; Think later takes that outcome and changes the
 * manager's configuration. The two sides meet in outcome_, which is atomic, and in the disks,
 * which taskLock_ protects against progress reports and cancellation. Shutdown may cut in at any
 * stage and discards an outcome not yet taken.
 */
#include "manager/UpgradeBucketTask.h"

#include "configuration/BucketConfig.h"
#include "configuration/BucketNames.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/OperationReport.h"
#include "diskformats/IConverterDestination.h"
#include "diskformats/IConverterSource.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "manager/KelvorDiskManager.h"

namespace {

// Failures caught in this task end here, and they are printed only when the debug level is above
// 2.
void Report(const KDException& e, const char* text) {
    if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "%s", text);
}

}  // namespace

UpgradeBucketTask::UpgradeBucketTask(Parts parts)
    : AsyncThread("UpgradeBucketTask"),
      clock_(parts.clock ? std::move(parts.clock) : KDClock::System()),
      onlineCheck_(parts.onlineCheck),
      formatDisk_(std::move(parts.formatDisk)),
      operationID_(int(ActiveOperation::AllocateOperationID())),
      converter_(clock_, onlineCheck_) {}

// Joins the thread while the members it uses still exist; they are destroyed before the
// AsyncThread base.
UpgradeBucketTask::~UpgradeBucketTask() { Shutdown(); }

std::unique_ptr<KelvorDiskBase> UpgradeBucketTask::NewDisk(BucketType type) const {
    return formatDisk_ ? formatDisk_(type) : OnlineDiskStack::CreateFormatDisk(type, clock_, onlineCheck_);
}

void UpgradeBucketTask::UpgradeBucket(KelvorDiskManager* manager, std::unique_ptr<GlobalConfig> conversion,
                                      BucketConfig* oldBucket, BucketConfig* newBucket, bool deleteOld) {
    manager_ = manager;
    // Ownership is taken before the checks, so oldBucket_ and newBucket_ point into a
    // configuration that lives as long as the task, even when a check throws.
    conversion_ = std::move(conversion);
    oldBucket_ = oldBucket;
    newBucket_ = newBucket;
    deleteOld_ = deleteOld;
    if (manager_ == nullptr || !conversion_ || oldBucket_ == nullptr || newBucket_ == nullptr)
        KD_THROW_MSG(xAssertFailed, "conversion settings");
    if (GetBucketTypeFromName(oldBucket_->bucketName.value, oldBucket_->accessKey.value, atAmazonPersonal) != btLegacy)
        KD_THROW_MSG(xAssertFailed,
                     "GetBucketTypeFromName(oldBucketConfig->bucketName.value, oldBucketConfig->accessKey.value, "
                     "atAmazonPersonal) == btLegacy");
    if (GetBucketTypeFromName(newBucket_->bucketName.value, newBucket_->accessKey.value, atAmazonPersonal) != btAdv)
        KD_THROW_MSG(xAssertFailed,
                     "GetBucketTypeFromName(newBucketConfig->bucketName.value, newBucketConfig->accessKey.value, "
                     "atAmazonPersonal) == btAdv");
    {
        // The lock's block must end before the code below, because ShutdownConversionBuckets takes
        // the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(taskLock_);
        displayName_ = oldBucket_->GetDisplayName();
        try {
            // If creating or configuring either disk throws, both are dropped, so no half-built
            // pair stays behind. Dismiss keeps them once both are configured.
            KScopeGuard release([this] {
                source_.reset();
                destination_.reset();
            });
            source_ = NewDisk(btLegacy);
            destination_ = NewDisk(btAdv);
            source_->SetInitialConfiguration(oldBucket_, nullptr, nullptr);
            destination_->SetInitialConfiguration(newBucket_, nullptr, nullptr);
            release.Dismiss();
        } catch (KDException& e) {
            KD_RETHROW(e);
        }
    }
    auto* from = dynamic_cast<IConverterSource*>(source_.get());
    auto* to = dynamic_cast<IConverterDestination*>(destination_.get());
    if (from == nullptr || to == nullptr) {
        ShutdownConversionBuckets();
        KD_THROW_MSG(xAssertFailed, "converter disks");
    }
    converter_.Init(from, to);
    // Set before the thread starts so that a progress row never computes its elapsed time from
    // zero.
    startTime_ = clock_->WallTime();
    if (const int error = StartAsyncThread()) {
        ShutdownConversionBuckets();
        KD_THROW(xFailed, "Failed to start the online disk upgrade (%d)", error);
    }
}

void UpgradeBucketTask::ShutdownConversionBuckets() {
    std::lock_guard<std::mutex> guard(taskLock_);
    // The converter was given plain pointers to the disks, so it has to let go of them before they
    // are deleted. Disks already gone are skipped, which lets the thread's end and Shutdown both
    // call this method.
    converter_.ClearDisks();
    for (std::unique_ptr<KelvorDiskBase>* disk : {&source_, &destination_}) {
        if (!*disk) continue;
        try {
            (*disk)->Shutdown();
        } catch (KDException& e) {
            Report(e, "Error");
        }
        // Reached after a reported shutdown failure too, so one failing disk neither survives nor
        // keeps the other from being closed.
        disk->reset();
    }
}

bool UpgradeBucketTask::IsActive() {
    // The thread stores its outcome before it ends, so reading the thread state first leaves no
    // gap in which a finished upgrade looks idle.
    return AsyncThreadRunning() || outcome_.load() == kAddNew || outcome_.load() == kAddOldBack;
}

void UpgradeBucketTask::GetActiveOperation(OperationReport* report) {
    if (report == nullptr || !AsyncThreadRunning()) return;
    // Keeps the disks from being deleted while they write their rows. Elapsed time counts from the
    // current phase: started at 1000 and read at 1090, the row shows 90 seconds.
    std::lock_guard<std::mutex> guard(taskLock_);
    report->AddEntry(OperationType::UpgradeBucket, operationID_, displayName_.GetString(), converter_.GetFilesTotal(),
                     int32_t(clock_->WallTime() - startTime_.load()), converter_.GetFilesDone());
    if (source_) source_->GetOperationReport(report);
    if (destination_) destination_->GetOperationReport(report);
}

// The order matters. Abort and cancel make the thread's work stop; the lock is released before the
// join because the thread needs it to close the disks; the outcome is dropped only after the join,
// since Convert could otherwise store a new one over it.
void UpgradeBucketTask::Shutdown() {
    converter_.Abort();
    {
        std::lock_guard<std::mutex> guard(taskLock_);
        for (KelvorDiskBase* disk : {source_.get(), destination_.get()})
            if (disk != nullptr) disk->CancelActiveOperation(-1);
    }
    ShutdownAndWait();
    outcome_ = kDropped;
    ShutdownConversionBuckets();
}

void UpgradeBucketTask::ExecuteAsyncThread() {
    Convert();
    ShutdownConversionBuckets();
}

void UpgradeBucketTask::Convert() {
    int unfixed = 0, fixed = 0, files = 0, directories = 0;
    try {
        source_->RunConsistencyCheck(unfixed, fixed, files, directories);
    } catch (KDException& e) {
        // A failed check does not stop the upgrade; files keeps whatever the check had written, or
        // 0, and serves as the expected total for the conversion.
        Report(e, "Consistency check on old online disk failed");
    }
    if (ShutdownRequested()) {
        outcome_ = kAddOldBack;
        return;
    }
    startTime_ = clock_->WallTime();
    try {
        converter_.Convert(files);
        destination_->ExpireDirectoryCache();
    } catch (KDException& e) {
        Report(e, "Online disk conversion failed");
    }
    // The converter's completion state decides here, not whether an exception was caught above. A
    // requested shutdown also counts as not converted.
    if (!converter_.IsCompleted() || ShutdownRequested()) {
        outcome_ = kAddOldBack;
        return;
    }
    try {
        // The counts are discarded, and a failure is only reported: the outcome is the new disk
        // either way.
        int a = 0, b = 0, c = 0, d = 0;
        destination_->RunConsistencyCheck(a, b, c, d);
    } catch (KDException& e) {
        Report(e, "The consistency check on the new online disk failed");
    }
    outcome_ = kAddNew;
}

void UpgradeBucketTask::Think(long) {
    // Waiting for the thread's end also means that its disks are closed before the manager opens
    // or deletes the same ones.
    if (AsyncThreadRunning()) return;
    int outcome = outcome_.load();
    if (outcome != kAddNew && outcome != kAddOldBack) return;
    // Claims the outcome before applying it, so a later tick finds kDropped and cannot add or
    // delete a disk twice.
    if (!outcome_.compare_exchange_strong(outcome, kDropped)) return;
    ApplyOutcome(static_cast<Outcome>(outcome));
}

void UpgradeBucketTask::ApplyOutcome(Outcome outcome) {
    bool added = false;
    if (outcome == kAddNew) {
        try {
            // The manager gets a copy, since the original still belongs to conversion_. Only a
            // successful add permits deleting the old disk; a failed one falls through to adding
            // the old settings back.
            manager_->AddBucket(std::make_unique<BucketConfig>(*newBucket_, false));
            added = true;
        } catch (KDException& e) {
            Report(e, "An error occurred while adding tje converted online disk to the configuration");
        }
    }
    if (added && deleteOld_) DeleteOldDisk();
    if (!added) AddOldBack();
    manager_->SaveConfig(AllowUserInteraction);
}

void UpgradeBucketTask::DeleteOldDisk() {
    // A single failed file is enough to keep the old disk, because it may hold the only copy. The
    // exception object is built just to be reported and is never thrown.
    if (converter_.GetFilesFailed() > 0) {
        const KDException kept(xUpgradeErrorsOccurred, __FILE__, __LINE__, "", "xUpgradeErrorsOccurred",
                               static_cast<const KDException*>(nullptr), "Old online disk not deleted");
        Report(kept, "One or more errors occurred during the upgrade process");
        return;
    }
    try {
        manager_->DeleteBucket(atAmazonPersonal, oldBucket_->bucketName.value, oldBucket_->accessKey.value);
    } catch (KDException& e) {
        Report(e, "An error occurred while deleting the old online disk after conversion");
    }
}

void UpgradeBucketTask::AddOldBack() {
    try {
        manager_->AddBucket(std::make_unique<BucketConfig>(*oldBucket_, false));
    } catch (KDException& e) {
        Report(e, "Failed to re-add the old online disk configuration after conversion failure");
    }
}
