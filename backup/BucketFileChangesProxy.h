#pragma once
// BucketFileChangesProxy: carries the directories an online disk flushed to
// the other machines that use the disk, and their notices back, on the
// disk's file-change channel (DirectoriesChangedEvent.h). The disk manager
// makes one when its disks start; each bucket manager is observed from its
// start to its shut-down.
//
// Sending (OnEvent, on the directory cache's flush thread): the flushed
// paths go out as one notice; a failed post is printed, not retried.
// Receiving (OnPinwickMessage, on the notification client's thread): a
// notice of a running disk's channel becomes one folder-change notice per
// path (PostRemoteFileChange), which expires the disk's caches and reaches
// its sync. Notices are hints from anyone able to post on the channel: the
// channel attribute inside is ignored, and each path must be canonical
// inside the disk (NormalizeNoticePath) or it is dropped with a debug line;
// the sync confines it again to a folder.
// Watching (thread "BucketFileChangesProxy", every 2 s): while the online
// check answers offline, every disk's running sync is cancelled; when it
// answers online again, every disk is resynced once.
//
// Thread safety: every operation may be called from any thread. lock_
// guards the observed buckets only and is never held while calling out;
// disconnected_ is atomic. The host never waits for the manager lock.
// Failures: 90 for a null host or bucket; OnEvent, OnPinwickMessage and the
// thread never throw (failures are printed).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "backup/IFileChangesHost.h"
#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/IObserver.h"
#include "network/IPinwickObserver.h"

class IBucketManager;
class KDClock;
class KelvorOnlineCheck;
class KelvorStringArray;
class PinwickClientSingleton;

// What a proxy is built with; tests replace single parts.
struct BucketFileChangesProxyParts {
    std::shared_ptr<KDClock> clock;             // null: the system clock
    KelvorOnlineCheck* onlineCheck = nullptr;   // null: the process's one
    PinwickClientSingleton* pinwick = nullptr;  // null: the process's one
};

class BucketFileChangesProxy : public IObserver<KelvorStringArray, int>, public IPinwickObserver, private AsyncThread {
public:
    static constexpr int64_t kWatchIntervalMs = 2000;

    // host: not owned, never null; outlives the proxy.
    explicit BucketFileChangesProxy(IFileChangesHost* host, BucketFileChangesProxyParts parts = {});
    // Ends the thread and every registration still held.
    ~BucketFileChangesProxy() override;
    BucketFileChangesProxy(const BucketFileChangesProxy&) = delete;
    BucketFileChangesProxy& operator=(const BucketFileChangesProxy&) = delete;

    // Observes the bucket's flushes and its channel; the first call starts the thread.
    void StartObserving(IBucketManager* bucket);
    void StopObserving(IBucketManager* bucket);
    bool IsObserving(IBucketManager* bucket);

    // Flushed directories of a bucket (taken): broadcast.
    void OnEvent(int bucketID, KelvorStringArray* paths) override;
    // A notice of a channel: delivered to the running disk of that channel.
    void OnPinwickMessage(const CStr& message, const CStr& channel) override;
    void ProcessMessage(const CStr& message, const std::vector<FileChangesBucket>& buckets, const CStr& channel);
    void OnConnectionLost();
    // Only after OnConnectionLost: resyncs every running disk once.
    void OnConnected();
    bool Disconnected() const { return disconnected_.load(); }

private:
    void ExecuteAsyncThread() override;
    KelvorOnlineCheck& OnlineCheck() const;
    PinwickClientSingleton& Pinwick() const;

    IFileChangesHost* const host_;              // the disk manager; not owned
    const std::shared_ptr<KDClock> clock_;      // the watcher's steps
    KelvorOnlineCheck* const onlineCheck_;      // null: the process's one
    PinwickClientSingleton* const pinwick_;     // null: the process's one
    std::mutex lock_;                           // guards observed_ and started_
    std::map<IBucketManager*, CStr> observed_;  // observed bucket managers and their channels
    bool started_ = false;                      // the thread was started once
    std::atomic<bool> disconnected_{false};     // the connection was found lost
};
