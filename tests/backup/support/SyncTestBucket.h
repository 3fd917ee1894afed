#pragma once
// A bucket manager for the sync tests: one online disk's settings (inside a
// global configuration) with its sync folders, recording every call the sync
// manager, the monitors and the proxy make of it. Safe from several threads.

#include <mutex>
#include <string>
#include <vector>

#include "backup/IBucketManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"

class SyncTestBucket : public IBucketManager {
public:
    explicit SyncTestBucket(int bucketID, const char* bucketName = "sync-bucket") {
        config_ = new BucketConfig;
        config_->bucketID.value = bucketID;
        config_->bucketName.Set(bucketName);
        config_->accessKey.Set("AKIDEXAMPLE");
        config_->owner = &global_;
        global_.buckets.PutRear(config_);
    }

    BackupDirectoryConfig* AddFolder(const std::string& local, const std::string& remote) {
        auto* folder = new BackupDirectoryConfig;
        folder->directoryName.Set(local.c_str());
        folder->basePath.Set(remote.c_str());
        config_->syncConfig.PutRear(folder);
        return folder;
    }

    BucketConfig* GetBucketConfig() const override { return config_; }
    GlobalConfig& Global() { return global_; }
    KelvorDiskAPI* GetKelvorDisk() const override { return nullptr; }
    void ExpireClearCacheForDir(const char* path) override { Note(std::string("expire ") + path); }
    void AddObserver(IObserver<FileChangeEvent, int>*, int tag) override { Note("add " + std::to_string(tag)); }
    void RemoveObserver(IObserver<FileChangeEvent, int>*) override { Note("remove"); }
    void AddDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>*, int tag) override {
        Note("add flushed " + std::to_string(tag));
    }
    void RemoveDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>*) override { Note("remove flushed"); }
    void PostRefreshSyncFolderIcon(const char* path) override { Note(std::string("icon ") + path); }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }

private:
    void Note(std::string call) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(call));
    }

    GlobalConfig global_;             // owns config_
    BucketConfig* config_;            // the online disk
    std::mutex lock_;                 // guards calls_
    std::vector<std::string> calls_;  // every call, in order
};
