/*
 * Makes a configured format disk with a write-behind queue working on it, and takes the pair apart
 * again. Build fills disk_ before queue_, because Init hands the queue a bare pointer to the disk,
 * and Release stops and deletes the queue first for the same reason. A failing Build, an explicit
 * call and the destructor share Release, which tests each pointer and so copes with a half-built
 * pair.
 */
#include "diskformats/OnlineDiskStack.h"

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "diskformats/KelvorDiskAsync.h"
#include "diskformats/KelvorDiskSimpleProviders.h"
#include "diskformats/ProviderSetup.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

// Runs one release step; a failure is reported and the release goes on.
template <class Step>
void ReleaseStep(const char* what, Step&& step) {
    try {
        step();
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "%s", what);
    }
}

}  // namespace

std::unique_ptr<KelvorDiskBase> OnlineDiskStack::CreateFormatDisk(BucketType type, std::shared_ptr<KDClock> clock,
                                                                  KelvorOnlineCheck* onlineCheck) {
    switch (type) {
        case btCompatible:
            return std::make_unique<KelvorDiskCompatS3>(std::move(clock), onlineCheck);
        case btLegacy:
            return std::make_unique<KelvorDiskLegacyS3>(std::move(clock), onlineCheck);
        case btAdv:
            return std::make_unique<KelvorDiskAdvS3>(std::move(clock), onlineCheck);
        case btAdvOV:
            return std::make_unique<KelvorDiskAdvOV>(std::move(clock), onlineCheck);
        case btAdvGS3:
            return std::make_unique<KelvorDiskAdvGS3>(std::move(clock), onlineCheck);
    }
    // Reached by a value outside the cases above, such as a cast number. Without a default label a
    // compiler can warn about a BucketType that has no case.
    KD_THROW_MSG(xAssertFailed, "Invalid online disk type");
}

OnlineDiskStack::OnlineDiskStack() : OnlineDiskStack(Parts{}) {}

OnlineDiskStack::OnlineDiskStack(Parts parts) : parts_(std::move(parts)) {
    // A caller may pass Parts with clock set to null, which the member's default does not cover.
    if (!parts_.clock) parts_.clock = KDClock::System();
}

OnlineDiskStack::~OnlineDiskStack() { Release(); }

void OnlineDiskStack::Build(BucketType type, BucketConfig* settings, S3RequestSigner* signer,
                            BandwidthReporter* reporter, KelvorDiskAsyncWatcher* watcher) {
    if (disk_ || queue_) KD_THROW_MSG(xAssertFailed, "kelvorDisk == NULL && kelvorDiskAsync == NULL");
    if (settings == nullptr) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    disk_ = parts_.formatDisk ? parts_.formatDisk(type) : CreateFormatDisk(type, parts_.clock, parts_.onlineCheck);
    // A factory from parts_ may answer null; CreateFormatDisk throws instead.
    if (!disk_) KD_THROW_MSG(xAssertFailed, "Invalid online disk type");
    try {
        disk_->SetInitialConfiguration(settings, signer, reporter);
        queue_ = std::make_unique<KelvorDiskAsync>(parts_.clock, parts_.onlineCheck);
        // The directory must be known before Init, whose thread reloads the queued operations.
        queue_->SetCacheDirectory(ServiceOf(*settings).cacheDirectory.Get().GetString());
        queue_->Init(disk_.get());
        queue_->SetWatcher(watcher);
    } catch (KDException& e) {
        Release();
        KD_RETHROW(e);
    }
}

void OnlineDiskStack::Release() {
    if (queue_) ReleaseStep("Failed to stop the write-behind queue", [&] { queue_->Shutdown(); });
    if (disk_) ReleaseStep("Failed to stop the online disk", [&] { disk_->Shutdown(); });
    // The watcher stays set while both Shutdown calls run.
    if (queue_) queue_->SetWatcher(nullptr);
    queue_.reset();
    disk_.reset();
}
