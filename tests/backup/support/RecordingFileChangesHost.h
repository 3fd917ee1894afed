#pragma once
// A disk manager for the remote-change proxy's tests: a list of running
// online disks with their channels, recording every change, cancel and
// resync the proxy asks for. Safe from several threads.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "backup/IFileChangesHost.h"

class RecordingFileChangesHost : public IFileChangesHost {
public:
    void AddBucket(int bucketID, const CStr& channel) {
        std::lock_guard<std::mutex> guard(lock_);
        buckets_.push_back({bucketID, channel});
    }

    std::vector<FileChangesBucket> FileChangesBuckets() override {
        std::lock_guard<std::mutex> guard(lock_);
        return buckets_;
    }
    bool PostRemoteFileChange(int bucketID, const FileChangeEvent& event) override {
        return Note(bucketID, "change " + std::to_string(bucketID) + " " + event.path.GetString() + " " +
                                  std::to_string(event.entity) + std::to_string(event.operation) +
                                  std::to_string(event.source));
    }
    bool CancelBucketSync(int bucketID) override { return Note(bucketID, "cancel " + std::to_string(bucketID)); }
    bool ResyncBucket(int bucketID) override { return Note(bucketID, "resync " + std::to_string(bucketID)); }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }
    // Waits (20 s at most) until at least count calls were made.
    bool WaitForCalls(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return calls_.size() >= count; });
    }

private:
    bool Note(int bucketID, std::string call) {
        std::lock_guard<std::mutex> guard(lock_);
        bool known = false;
        for (const FileChangesBucket& bucket : buckets_) known = known || bucket.bucketID == bucketID;
        if (known) calls_.push_back(std::move(call));
        changed_.notify_all();
        return known;
    }

    std::mutex lock_;                         // guards everything below
    std::condition_variable changed_;         // signalled at each call
    std::vector<FileChangesBucket> buckets_;  // the running disks
    std::vector<std::string> calls_;          // the calls on running disks, in order
};
