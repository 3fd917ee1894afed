#include "backup/BucketFileChangesProxy.h"

#include "backup/DirectoriesChangedEvent.h"
#include "backup/IBucketManager.h"
#include "configuration/BucketConfig.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorStringArray.h"
#include "network/KelvorOnlineCheck.h"
#include "network/PinwickClientSingleton.h"
#include "network/PinwickNoticePath.h"

namespace {

void Trace(const char* text) {
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("%s", text);
}

const FileChangesBucket* FindBucket(const std::vector<FileChangesBucket>& buckets, int bucketID) {
    for (const FileChangesBucket& bucket : buckets)
        if (bucket.bucketID == bucketID) return &bucket;
    return nullptr;
}

constexpr const char* kNotPosted =
    "Sync: Remote file change notification not posted to bucket. The Bucket or channel was not found.";

void ReportBucketGone() {
    if (kelvorDebugLevel.load() > 2)
        ExternDebugPrint("%s", "Sync: Remote directory change notification not posted to bucket (bucket not found).");
    Trace(kNotPosted);
}

}  // namespace

BucketFileChangesProxy::BucketFileChangesProxy(IFileChangesHost* host, BucketFileChangesProxyParts parts)
    : AsyncThread("BucketFileChangesProxy"),
      host_(host),
      clock_(parts.clock ? std::move(parts.clock) : KDClock::System()),
      onlineCheck_(parts.onlineCheck),
      pinwick_(parts.pinwick) {
    if (host_ == nullptr) KD_THROW_MSG(xAssertFailed, "kelvorDiskManager != NULL");
}

BucketFileChangesProxy::~BucketFileChangesProxy() {
    ShutdownAndWait();
    std::map<IBucketManager*, CStr> observed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        observed.swap(observed_);
    }
    for (const auto& [bucket, channel] : observed) {
        try {
            bucket->RemoveDirectoriesFlushedObserver(this);
            Pinwick().RemoveObserver(this, channel);
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
        }
    }
}

KelvorOnlineCheck& BucketFileChangesProxy::OnlineCheck() const {
    return onlineCheck_ ? *onlineCheck_ : KelvorOnlineCheck::Instance();
}

PinwickClientSingleton& BucketFileChangesProxy::Pinwick() const {
    return pinwick_ ? *pinwick_ : PinwickClientSingleton::Instance();
}

void BucketFileChangesProxy::StartObserving(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket");
    const BucketConfig* config = bucket->GetBucketConfig();
    if (config == nullptr) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    const CStr channel = FileChangesChannelName(config->bucketName.Get(), config->accessKey.Get());
    bucket->AddDirectoriesFlushedObserver(this, config->bucketID.value);
    Pinwick().AddObserver(this, channel);
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        observed_[bucket] = channel;
        start = !started_;
        started_ = true;
    }
    if (start) StartAsyncThread();
}

void BucketFileChangesProxy::StopObserving(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket");
    CStr channel;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = observed_.find(bucket);
        if (found != observed_.end()) {
            channel = found->second;
            observed_.erase(found);
        }
    }
    bucket->RemoveDirectoriesFlushedObserver(this);
    if (channel.NotEmpty()) Pinwick().RemoveObserver(this, channel);
}

bool BucketFileChangesProxy::IsObserving(IBucketManager* bucket) {
    std::lock_guard<std::mutex> guard(lock_);
    return observed_.count(bucket) != 0;
}

void BucketFileChangesProxy::OnEvent(int bucketID, KelvorStringArray* paths) {
    const std::unique_ptr<KelvorStringArray> owned(paths);
    try {
        const std::vector<FileChangesBucket> buckets = host_->FileChangesBuckets();
        const FileChangesBucket* bucket = FindBucket(buckets, bucketID);
        if (bucket == nullptr || !owned) {
            Trace("Sync: Broadcasting FAILED for file change notification. Bucket not found.");
            return;
        }
        const CStr message = DirectoriesChangedEvent::CreateSerialized(bucket->channel, *owned);
        if (kelvorDebugLevel.load() > 4)
            ExternDebugPrint("Sync: Broadcasting %d directory change notification(s)", owned->Count());
        try {
            Pinwick().Post(message, bucket->channel);
        } catch (KDException& e) {
            if (!OnlineCheck().IsOnline(true)) OnConnectionLost();
            if (kelvorDebugLevel.load() > 3)
                ExternDebugPrintException(etWarning, e, "Sync: Could not send file change notification.");
        }
        if (disconnected_ && OnlineCheck().IsOnline(true)) OnConnected();
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
}

void BucketFileChangesProxy::OnPinwickMessage(const CStr& message, const CStr& channel) {
    try {
        ProcessMessage(message, host_->FileChangesBuckets(), channel);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
}

void BucketFileChangesProxy::ProcessMessage(const CStr& message, const std::vector<FileChangesBucket>& buckets,
                                            const CStr& channel) {
    const FileChangesBucket* bucket = nullptr;
    for (const FileChangesBucket& candidate : buckets) {
        if (candidate.channel != channel) continue;
        bucket = &candidate;
        break;
    }
    if (bucket == nullptr) {
        Trace(kNotPosted);
        return;
    }
    const std::unique_ptr<DirectoriesChangedEvent> notice = DirectoriesChangedEvent::Deserialize(message);
    if (!notice) {
        if (!message.StartsWith('\n')) {
            if (kelvorDebugLevel.load() > 1)
                ExternDebugPrint("%s",
                                 "Sync: Received an incorrectly-formatted remote file change notification. Please "
                                 "update all your clients to the latest version.");
        } else if (kelvorDebugLevel.load() > 2) {
            ExternDebugPrint(
                "Sync: Received an incorrectly-formatted file change notification from the gateway: \"%s\"",
                message.GetString());
        }
        return;
    }
    for (int i = 0; i < notice->paths.Count(); ++i) {
        const CStr* path = notice->paths.GetAt(i);
        CStr canonical;
        if (path == nullptr || !NormalizeNoticePath(path->GetString(), "/", canonical)) {
            if (kelvorDebugLevel.load() > 4)
                ExternDebugPrint("Sync: Remote directory change notification with an unusable path dropped");
            continue;
        }
        if (!host_->PostRemoteFileChange(bucket->bucketID,
                                         FileChangeEvent(canonical.GetString(), fseFolder, fsoModified, fcsRemote))) {
            ReportBucketGone();
            return;
        }
        if (kelvorDebugLevel.load() > 4)
            ExternDebugPrint("Sync: Remote directory change notification posted to bucket for \"%s\"",
                             canonical.GetString());
    }
}

void BucketFileChangesProxy::ExecuteAsyncThread() {
    while (clock_->SleepMs(kWatchIntervalMs, [this] { return ShutdownRequested(); })) {
        try {
            if (!OnlineCheck().IsOnline(true))
                OnConnectionLost();
            else if (disconnected_)
                OnConnected();
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
        }
    }
}

void BucketFileChangesProxy::OnConnectionLost() {
    disconnected_ = true;
    for (const FileChangesBucket& bucket : host_->FileChangesBuckets()) host_->CancelBucketSync(bucket.bucketID);
}

void BucketFileChangesProxy::OnConnected() {
    if (!disconnected_.exchange(false)) return;
    for (const FileChangesBucket& bucket : host_->FileChangesBuckets()) host_->ResyncBucket(bucket.bucketID);
}
