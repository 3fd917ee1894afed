#pragma once
// DeleteBucketTask: deletes one online disk of a personal Amazon account
// object by object on its own thread ("DeleteBucketTask"), then the bucket.
// The disk manager keeps it in its own task list; the list's tick deletes it
// once the thread has ended. Deletion is on purpose and final, so the task
// deletes exactly what its bucket text names: "bucket" lists and deletes the
// whole bucket and then the empty bucket; "bucket/folder" (an online disk
// inside a shared advanced bucket) lists and deletes only the keys below
// "folder/" and leaves the bucket and its other folders alone.
//
// The thread: a counting pass (the progress maximum), a deleting pass, then
// the bucket with up to BucketDeleteAttempts tries (pauses of 1 to 10 s).
// Before each object it waits for the network; an object whose delete fails
// is tried again up to ObjectDeleteAttempts in all (pauses of 1 to 10 s, a
// fresh probe before each retry) and then skipped. A listing page that fails
// on the connection is asked again once the network is back (up to
// ObjectDeleteAttempts in all, from the last key handed out). Any other
// failure ends the task with "Error occurred while deleting online disk".
//
// Stop: a stop request is polled before each object, in every network wait
// and in every pause (also the request's own pauses between attempts), so
// Shutdown returns without waiting out a retry ladder.
// Ownership: owns its storage request; the online check and the clock are
// shared or borrowed and outlive the task.
// Thread safety: DeleteBucket once, before anything else; the rest from any
// thread. The thread never takes the manager lock or the task list's lock.
// Failures: DeleteBucket passes the preparation's failure on (KDException:
// the region query of a bucket that cannot be reached, a bad bucket text);
// the thread reports its failures and never throws.

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "backup/ManagerTask.h"
#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "network/StorageListing.h"

class BaseStorageRequest;
class ConfigProxyServer;
class KelvorOnlineCheck;

class DeleteBucketTask : public ManagerTask, public AsyncThread {
public:
    static constexpr int ObjectDeleteAttempts = 11;  // tries per object and per listing page
    static constexpr int BucketDeleteAttempts = 11;  // tries of the empty bucket's delete
    static constexpr int64_t OnlinePollMs = 1000;    // between looks at the online answer while offline

    // What the task is built with; tests replace single parts.
    struct Parts {
        std::shared_ptr<KDClock> clock = KDClock::System();  // every pause and wait
        KelvorOnlineCheck* onlineCheck = nullptr;            // null: the process's one
        // The request of the bucket, addressed by the task (SetBucket); null:
        // an S3Request over HTTPS with the account's keys and the proxy.
        std::function<std::unique_ptr<BaseStorageRequest>()> storage;
    };

    explicit DeleteBucketTask(Parts parts);
    // Stops and joins the thread.
    ~DeleteBucketTask() override;
    DeleteBucketTask(const DeleteBucketTask&) = delete;
    DeleteBucketTask& operator=(const DeleteBucketTask&) = delete;

    // Prepares the request (proxy may be null), addresses the bucket in its
    // region and starts the thread. Throws when that fails (nothing started).
    void DeleteBucket(const char* accessKey, const char* secretKey, const char* bucketName,
                      const ConfigProxyServer* proxy);
    const CStr& GetBucketName() const { return bucketName_; }

    // ManagerTask.
    void CancelCurrentOperation() override { ShutdownAsyncThread(); }
    bool IsActive() override { return AsyncThreadRunning(); }
    // While the thread runs: one row of type 21 (deleted of counted).
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override { return operationID_; }
    void Shutdown() override { ShutdownAndWait(); }
    int GetTaskType() override { return mttDeleteBucket; }

    // For the front end's monitor and tests.
    int GetObjectsCounted() const { return counted_.load(); }
    int GetObjectsDeleted() const { return deleted_.load(); }
    // The thread ended with "Error occurred while deleting online disk".
    bool Failed() const { return failed_.load(); }
    // The thread deleted the bucket (or, for a folder disk, every object of it).
    bool Completed() const { return completed_.load(); }

protected:
    void ExecuteAsyncThread() override;

private:
    // One pass over every object; false when a stop ended it.
    bool Pass(bool counting);
    static bool OnListedObject(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag,
                               void* self);
    bool HandleObject(const char* name);
    bool DeleteObject(const char* name);
    // False when a stop ended it (nothing deleted then).
    bool DeleteEmptyBucket();
    // True once the online check answers online; false when stopped.
    bool WaitForOnline(bool freshProbe);
    // Pauses seconds of the clock; false when stopped.
    bool Pause(int seconds);
    bool Stopped() const { return ShutdownRequested(); }
    KelvorOnlineCheck& OnlineCheck() const;
    time_t Now() const { return clock_->WallTime(); }

    const std::shared_ptr<KDClock> clock_;                              // every pause and wait
    KelvorOnlineCheck* const onlineCheck_;                              // not owned; null: the process's one
    std::unique_ptr<BaseStorageRequest> storage_;                       // the bucket's request; set by DeleteBucket
    std::function<std::unique_ptr<BaseStorageRequest>()> makeStorage_;  // null: S3Request
    const int operationID_;                                             // the progress row's id
    CStr bucketName_;                                                   // the bucket text, constant once started
    CStr displayName_;                                                  // the progress row's path
    bool folderDisk_ = false;             // the text names a folder of a bucket; constant once started
    std::atomic<time_t> startTime_{0};    // of the current pass
    std::atomic<bool> counting_{true};    // the first pass runs
    std::atomic<int> counted_{0};         // objects counted
    std::atomic<int> deleted_{0};         // objects deleted
    std::atomic<bool> failed_{false};     // the thread ended with a failure
    std::atomic<bool> completed_{false};  // everything named was deleted
};
