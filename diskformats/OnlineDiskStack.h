#pragma once
// OnlineDiskStack: the format disk of one online disk and the write-behind
// queue over it, assembled from the disk's settings in one order and taken
// apart in one order. The disk manager's bucket managers and the test stack
// build their disks through it, so both run the same assembly.
//
// Building: the format disk of the bucket type (CreateFormatDisk, or the
// factory given), its SetInitialConfiguration, then the queue (its
// "FailedUploads" under the service's "cacheDirectory"), Init (its thread
// starts and reloads the queued operations) and SetWatcher. A failing step
// releases what was built before it and passes the failure on.
// Releasing: the queue's thread stops (what it still holds stays in the cache
// database), the disk's operations and caches stop, the watcher is dropped,
// then the queue and the disk are deleted.
//
// Ownership: owns the disk and the queue; the settings, signer, reporter,
// watcher and online check are borrowed and outlive Release.
// Thread safety: Build and Release belong to one thread at a time; the disk
// and the queue are as thread-safe as they are.
// Failures: KDException: 90 "xAssertFailed" "Invalid online disk type" for an
// unknown type, 90 "kelvorDisk == NULL && kelvorDiskAsync == NULL" when built
// twice, and whatever the disk's set-up and the queue's start throw.

#include <functional>
#include <memory>

#include "configuration/BucketTypes.h"
#include "foundation/KDClock.h"

class BandwidthReporter;
class BucketConfig;
class KelvorDiskAsync;
class KelvorDiskAsyncWatcher;
class KelvorDiskBase;
class KelvorOnlineCheck;
class S3RequestSigner;

class OnlineDiskStack {
public:
    // Makes the (not yet configured) format disk of a bucket type.
    using FormatDiskFactory = std::function<std::unique_ptr<KelvorDiskBase>(BucketType)>;

    // What the disk and the queue are made with.
    struct Parts {
        std::shared_ptr<KDClock> clock = KDClock::System();  // every wait of the disk and the queue
        KelvorOnlineCheck* onlineCheck = nullptr;            // null: the process's one
        FormatDiskFactory formatDisk;                        // null: CreateFormatDisk
    };

    // compatible 0 KelvorDiskCompatS3, legacy 1 KelvorDiskLegacyS3, advanced 2
    // KelvorDiskAdvS3, 3 KelvorDiskAdvOV, 4 KelvorDiskAdvGS3.
    static std::unique_ptr<KelvorDiskBase> CreateFormatDisk(BucketType type, std::shared_ptr<KDClock> clock,
                                                            KelvorOnlineCheck* onlineCheck);

    OnlineDiskStack();
    explicit OnlineDiskStack(Parts parts);
    // Releases what is still built.
    ~OnlineDiskStack();
    OnlineDiskStack(const OnlineDiskStack&) = delete;
    OnlineDiskStack& operator=(const OnlineDiskStack&) = delete;

    // signer, reporter and watcher may be null.
    void Build(BucketType type, BucketConfig* settings, S3RequestSigner* signer, BandwidthReporter* reporter,
               KelvorDiskAsyncWatcher* watcher);
    // Takes apart what is built; nothing when nothing is. Never throws: a
    // failing step is reported and the later steps still run.
    void Release();

    bool Built() const { return disk_ != nullptr; }
    KelvorDiskBase* FormatDisk() const { return disk_.get(); }
    KelvorDiskAsync* Queue() const { return queue_.get(); }

private:
    Parts parts_;                             // what the disk and the queue are made with
    std::unique_ptr<KelvorDiskBase> disk_;    // the format disk, or null
    std::unique_ptr<KelvorDiskAsync> queue_;  // the queue over disk_, or null
};
