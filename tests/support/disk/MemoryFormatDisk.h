#pragma once
// A format disk over the one in-memory store, for tests of what a format
// writes: MemoryFormatDisk<Format> binds Format to a MemoryStorageRequest and
// a counting stand-in of the plus server (server copies happen in the store;
// delta updates and resumes are declined with 88 after being counted), with a
// real cache folder. MemoryDiskFixture<Disk> adds a temporary folder, a fake
// clock, an operation logger and helpers that read the store's request log.
// Format keeps its own SetupKeyManager; the advanced disk replaces it
// (formats/AdvDiskFixture.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorLogger.h"
#include "network/KelvorOnlineCheck.h"
#include "network/StorageListing.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/shared/FakeServerRequest.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

// Counts the delta updates and resumes asked for, then declines them as a
// server without those features does (88).
class CountingServerRequest : public FakeServerRequest {
public:
    using FakeServerRequest::FakeServerRequest;
    CStr GetStartUpdatePostData(const char* objectName) override {
        ++startUpdates;
        return FakeServerRequest::GetStartUpdatePostData(objectName);
    }
    CStr GetStartResumePostData(const char* resumeKey, int64_t fileSize) override {
        ++startResumes;
        return FakeServerRequest::GetStartResumePostData(resumeKey, fileSize);
    }
    std::atomic<int> startUpdates{0};
    std::atomic<int> startResumes{0};
};

template <class Format>
class MemoryFormatDisk : public Format {
public:
    MemoryFormatDisk(MemoryStorageRequest& store, std::string cacheFolder, std::shared_ptr<KDClock> clock,
                     KelvorOnlineCheck* onlineCheck)
        : Format(std::move(clock), onlineCheck), store_(store), server_(store), cacheFolder_(cacheFolder) {
        this->SetRequestObjects(&store_, &server_);
    }
    ~MemoryFormatDisk() override { this->Shutdown(); }

    void SetInitialConfiguration(BucketConfig* settings, S3RequestSigner*, BandwidthReporter*) override {
        this->runningConfiguration_ = settings;
        FileCache::PrepareCacheFolder(cacheFolder_.c_str());
        this->cacheDB_.Open((cacheFolder_ + "cache.db").c_str());
        const int check = settings->cacheCheckInterval.Get();
        this->directoryCache_->Init(this, &this->cacheDB_, check, check == -1 ? -1 : 10);
        this->fileCache_->Init(this, &this->cacheDB_, cacheFolder_.c_str(), check,
                               FileCache::MaxCacheBytesFromSetting(settings->maxCacheSize.Get()));
        this->SetupKeyManager();
        this->configured_ = true;
    }
    const char* GetMetadataPrefix() override { return "X-Object-Meta-"; }
    CountingServerRequest& Server() { return server_; }
    const std::string& CacheFolder() const { return cacheFolder_; }

private:
    MemoryStorageRequest& store_;    // the bucket; the test's
    CountingServerRequest server_;   // copies inside store_
    const std::string cacheFolder_;  // ends with '/'
};

template <class Disk>
class MemoryDiskFixture : public ::testing::Test {
protected:
    MemoryDiskFixture() {
        service.loginTicket.Set("ticket");
        service.configGUID.Set("0123456789abcdef0123456789abcdef");
        settings.owner = &service;
        settings.bucketName.Set("memory-bucket");
        // -1: no flush thread, whose rewrites would come at any time.
        settings.cacheCheckInterval.Set(-1);
        settings.maxCacheSize.Set(100);
        settings.archiveFlag.Set(0);  // cases that archive turn it on
        onlineCheck.IsOnlineNow();
    }

    // The disk under test, set up on first use.
    Disk& TheDisk() {
        if (!disk) disk = MakeDisk("cache" + std::to_string(generation));
        return *disk;
    }
    // Another disk object over the same store with an empty cache.
    std::unique_ptr<Disk> MakeDisk(const std::string& folder) {
        auto made = std::make_unique<Disk>(store, dir.Path() + "/" + folder + "/", clock, &onlineCheck);
        PrepareDisk(*made);
        made->SetKelvorLogger(&logger);
        made->SetInitialConfiguration(&settings, nullptr, nullptr);
        return made;
    }
    // Called before each disk's set-up.
    virtual void PrepareDisk(Disk&) {}

    void Write(const char* path, const std::string& data, CStr* attributes = nullptr, int logId = 0) {
        StringSource source{data};
        TheDisk().WriteFile(path, int64_t(data.size()), StringSource::Get, &source, false, false, attributes, nullptr,
                            nullptr, logId, nullptr);
    }
    static void Collect(const char* data, int length, const HTTPDataReceivedContext& context) {
        static_cast<std::string*>(context.userData)->append(data, size_t(length));
    }
    static std::string ReadWith(Disk& from, const char* path) {
        std::string out;
        from.ReadFile(path, Collect, &out, false, true, 0);
        return out;
    }
    std::unique_ptr<DirectoryEntry> Entry(Disk& from, const char* path) {
        return std::unique_ptr<DirectoryEntry>(from.GetDirectoryEntry(path));
    }

    // The changing requests (PUT, COPY, DELETE) since the last ClearLog, as "VERB name".
    std::vector<std::string> Changes() {
        std::vector<std::string> out;
        for (const auto& call : store.Log())
            if (call.verb == "PUT" || call.verb == "COPY" || call.verb == "DELETE")
                out.push_back(call.verb + " " + call.name);
        return out;
    }
    // Names of stored objects that begin with prefix.
    std::vector<std::string> Objects(const std::string& prefix = {}) {
        std::vector<std::string> out;
        store.GetObjectListCB(prefix.c_str(), AddName, &out, nullptr, 0, nullptr);
        return out;
    }

    static bool AddName(FoundObjectType, const char* name, int64_t, int64_t, const char*, void* out) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(name);
        return true;
    }

    KDTestTempDir dir;
    // Advancing: the directory flush on shutdown waits on it.
    std::shared_ptr<KDFakeClock> clock = KDFakeClock::AdvancingFrom(1600000000);
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    MemoryStorageRequest store;
    GlobalConfig service;
    BucketConfig settings;
    KelvorLogger logger{KelvorLogger::kNeverExpire, clock};
    int generation = 0;  // names the cache folder of TheDisk()
    std::unique_ptr<Disk> disk;
};
