#pragma once
// The write-behind queue over a scripted format disk: the test format over
// the in-memory store, whose changing calls are recorded first and can be
// made to fail from a script (a call that does not fail goes on to the store).
// Real "cache.db" and cache folder in a temporary folder; the queue waits on
// its own fake clock, which the test moves; the online check answers from a
// scripted host whose clock nobody moves.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "configuration/BucketConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/CacheDB.h"
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/FileCache.h"
#include "diskformats/KelvorDiskAsync.h"
#include "foundation/KDException.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

// The fixture's own types live in a namespace: other suites in the same binary
// have their own disks and calls.
namespace queuetest {

// One changing call that reached the format disk.
struct FormatCall {
    FormatCall(OperationType t, std::string p, std::string s = {})
        : type(t), path(std::move(p)), source(std::move(s)) {}
    OperationType type = None;
    std::string path, source, data, attributes;
    bool hasAttributes = false;
    bool move = false;
    int days = 0;
};

// How one scripted call fails: the code, after sending some bytes; with an
// HTTP status, as the store's answer of that status.
struct ScriptedFailure {
    KDExceptionCode code = xFailed;
    int64_t sentBeforeFailing = 0;
    int httpStatus = 0;
};

class ScriptedDisk : public TestFormatDisk {
public:
    using TestFormatDisk::RunConsistencyCheck;
    using TestFormatDisk::TestFormatDisk;

    // The next calls fail in this order (one entry per call).
    void FailNext(ScriptedFailure failure) {
        std::lock_guard<std::mutex> lock(m_);
        failures_.push_back(failure);
    }
    // Every later call fails like this (until cleared).
    void FailAlways(std::optional<ScriptedFailure> failure) {
        std::lock_guard<std::mutex> lock(m_);
        always_ = failure;
    }
    // Runs inside WriteFile with its active operation, before the outcome.
    void SetWriteHook(std::function<void(ActiveOperation&)> hook) {
        std::lock_guard<std::mutex> lock(m_);
        writeHook_ = std::move(hook);
    }
    std::vector<FormatCall> Calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    size_t CallCount() { return Calls().size(); }

    void WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache, bool noTrack,
                   CStr* attributes, int64_t* sent, CStr* etag, int logId, BackupJobConfig* job) override {
        if (forwarding_)
            return TestFormatDisk::WriteFile(path, size, getData, user, noCache, noTrack, attributes, sent, etag, logId,
                                             job);
        FormatCall call{Write, path};
        std::vector<char> buffer(65536);
        int length = 0;
        while (int64_t(call.data.size()) < size && getData(buffer.data(), &length, int(buffer.size()), user))
            call.data.append(buffer.data(), size_t(length));
        call.hasAttributes = attributes != nullptr;
        if (attributes) call.attributes.assign(attributes->GetString(), attributes->GetLength());
        ActiveOperation operation(ActiveOperations(noTrack), Write, path);
        std::function<void(ActiveOperation&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_);
            hook = writeHook_;
        }
        if (hook) hook(operation);
        const std::optional<ScriptedFailure> failure = Record(call);
        if (failure) {
            if (sent) *sent = failure->sentBeforeFailing;
            Throw(*failure);
        }
        if (operation.cancelled) KD_THROW_MSG(xOperationAborted, "cancelled");
        // The upload itself, into the store.
        StringSource replay{call.data, 0};
        Forwarding guard;
        TestFormatDisk::WriteFile(path, size, StringSource::Get, &replay, true, noTrack, attributes, sent, etag, 0,
                                  nullptr);
    }
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int logId) override {
        if (forwarding_) return TestFormatDisk::CopyMovePath(source, destination, overwrite, move, noCache, logId);
        FormatCall call{move ? MoveFile : CopyFile, destination, source};
        call.move = move;
        Outcome(call);
        Forwarding guard;
        TestFormatDisk::CopyMovePath(source, destination, overwrite, move, noCache, logId);
    }
    void Delete(const char* path, int logId, BackupJobConfig* job) override {
        if (forwarding_) return TestFormatDisk::Delete(path, logId, job);
        Outcome(FormatCall(OperationType::DeleteFile, path));
        Forwarding guard;
        TestFormatDisk::Delete(path, logId, job);
    }
    void CreateDirectory(const char* path, int logId) override {
        if (forwarding_) return TestFormatDisk::CreateDirectory(path, logId);
        Outcome(FormatCall(CreateDir, path));
        Forwarding guard;
        TestFormatDisk::CreateDirectory(path, logId);
    }
    void SetFileAttributes(const char* path, CStr& attributes, int logId) override {
        if (forwarding_) return TestFormatDisk::SetFileAttributes(path, attributes, logId);
        FormatCall call{SetAttr, path};
        call.hasAttributes = true;
        call.attributes.assign(attributes.GetString(), attributes.GetLength());
        Outcome(call);
        Forwarding guard;
        TestFormatDisk::SetFileAttributes(path, attributes, logId);
    }
    // Recorded with the number of changing calls made before it.
    void RemoveInterruptedWriteLeftovers(const char* path, int64_t size, const char* md5) override {
        std::lock_guard<std::mutex> lock(m_);
        leftoverChecks_.push_back({path, size, md5, calls_.size()});
        if (leftoverFailure_) {
            const ScriptedFailure failure = *leftoverFailure_;
            leftoverFailure_.reset();
            Throw(failure);
        }
    }
    struct LeftoverCheck {
        std::string path;
        int64_t size = 0;
        std::string md5;
        size_t callsBefore = 0;
    };
    std::vector<LeftoverCheck> LeftoverChecks() {
        std::lock_guard<std::mutex> lock(m_);
        return leftoverChecks_;
    }
    // The next leftover check fails like this.
    void FailNextLeftoverCheck(ScriptedFailure failure) {
        std::lock_guard<std::mutex> lock(m_);
        leftoverFailure_ = failure;
    }
    void RunArchiveCleanup(int days) override {
        FormatCall call{ArchiveCleanup, ""};
        call.days = days;
        Outcome(call);
    }
    void RunConsistencyCheck() override { Outcome(FormatCall(ChkDsk, "")); }

private:
    // Calls the disk makes of itself while carrying one out are not recorded.
    static inline thread_local bool forwarding_ = false;
    struct Forwarding {
        Forwarding() { forwarding_ = true; }
        ~Forwarding() { forwarding_ = false; }
    };
    std::optional<ScriptedFailure> Record(const FormatCall& call) {
        std::lock_guard<std::mutex> lock(m_);
        calls_.push_back(call);
        if (!failures_.empty()) {
            const ScriptedFailure failure = failures_.front();
            failures_.pop_front();
            return failure;
        }
        return always_;
    }
    void Outcome(const FormatCall& call) {
        if (const auto failure = Record(call)) Throw(*failure);
    }
    [[noreturn]] static void Throw(const ScriptedFailure& failure) {
        if (failure.httpStatus != 0)
            throw KDException(failure.code, __FILE__, __LINE__, "", KDExceptionCodeName(failure.code),
                              "scripted answer", failure.httpStatus, "", "");
        throw KDException(failure.code, __FILE__, __LINE__, "", KDExceptionCodeName(failure.code),
                          static_cast<const KDException*>(nullptr), "scripted failure");
    }

    std::mutex m_;                                     // guards the fields below
    std::deque<ScriptedFailure> failures_;             // for the next calls, in order
    std::optional<ScriptedFailure> always_;            // for every later call
    std::function<void(ActiveOperation&)> writeHook_;  // inside WriteFile
    std::vector<FormatCall> calls_;                    // every changing call
    std::vector<LeftoverCheck> leftoverChecks_;        // RemoveInterruptedWriteLeftovers calls
    std::optional<ScriptedFailure> leftoverFailure_;   // for the next of them
};

class QueueFixture : public ::testing::Test {
protected:
    QueueFixture() {
        settings.bucketName.Set("queue-bucket");
        settings.cacheCheckInterval.Set(120);
        settings.maxCacheSize.Set(100);
        settings.retryCount.Set(2);
        onlineCheck.IsOnlineNow();
        disk.SetInitialConfiguration(&settings, nullptr, nullptr);
    }
    ~QueueFixture() override {
        if (async) async->Shutdown();
        async.reset();
        // The disk's shutdown waits out its notice delay for dirty listings.
        diskClock->SetSleepMode(KDFakeClock::SleepMode::Advance);
    }

    // A queue bound to the disk (thread not started).
    KelvorDiskAsync& Queue() {
        if (!async) {
            async = std::make_unique<KelvorDiskAsync>(queueClock, &onlineCheck);
            async->SetCacheDirectory(serviceCache.c_str());
            async->Load(&disk);
        }
        return *async;
    }
    // Shuts the queue down and binds a new one to the same disk.
    KelvorDiskAsync& Restart() {
        async->Shutdown();
        async.reset();
        return Queue();
    }

    void Put(const char* path, const std::string& data, const CStr* attributes = nullptr) {
        StringSource source{data, 0};
        CStr attrs = attributes ? *attributes : CStr();
        Queue().WriteFile(path, int64_t(data.size()), StringSource::Get, &source, false, false,
                          attributes ? &attrs : nullptr, nullptr, nullptr, 0, nullptr);
    }
    // Attribute text of one name/value pair.
    static CStr Attrs(const char* name, const char* value) {
        CStr text;
        text.SetKV(name, value);
        return text;
    }
    static std::string Text(const CStr& attributes) {
        return std::string(attributes.GetString(), attributes.GetLength());
    }
    std::string Read(const char* path) {
        std::string out;
        Queue().ReadFile(path, Collect, &out, false, false, 0);
        return out;
    }
    static void Collect(const char* data, int length, const HTTPDataReceivedContext& context) {
        static_cast<std::string*>(context.userData)->append(data, size_t(length));
    }

    // Moves the queue's clock one step at a time, each after the queue
    // thread went to sleep, until done answers true.
    bool RunUntil(const std::function<bool()>& done, int64_t stepMs = 1000, int maxSteps = 50000) {
        for (int i = 0; i < maxSteps; ++i) {
            if (done()) return true;
            if (!queueClock->WaitForSleepers(1)) return done();
            if (done()) return true;
            queueClock->AdvanceMs(stepMs);
        }
        return done();
    }
    bool RunUntilFinished(int64_t count) {
        return RunUntil([&] { return async->FinishedOperationCount() >= count; });
    }
    void GoOffline() {
        script->SetFallback([](const HostCall&) { return HostReply::Answer(503, "down"); });
        onlineCheck.IsOnlineNow();
    }
    void GoOnline() {
        script->SetFallback([](const HostCall&) { return HostReply::Answer(200, "OK\n"); });
        onlineCheck.IsOnlineNow();
    }

    // The stored rows, oldest first.
    std::vector<QueuedOperation> Rows() {
        QueuedOperationList list;
        QueuedOperationPool pool(10, 25);
        disk.GetCacheDB()->GetQueuedOperations(list, pool);
        std::vector<QueuedOperation> rows;
        while (QueuedOperation* op = list.RemoveFirst()) {
            QueuedOperation copy;
            copy.operationid = op->operationid;
            copy.type = op->type;
            copy.path = op->path;
            copy.srcpath = op->srcpath;
            copy.filesize = op->filesize;
            copy.attributes = op->attributes;
            copy.attrset = op->attrset;
            rows.push_back(copy);
            pool.Release(op);
        }
        return rows;
    }
    size_t CacheEntries(CacheEntryType type) {
        CacheEntryListPtr list = OwnCacheEntryList(disk.GetCacheDB(), disk.GetCacheDB()->GetCacheEntriesByType(type));
        return list ? size_t(list->Count()) : 0;
    }
    // Names in the failed-upload folder, sorted.
    std::vector<std::string> FailedUploads() {
        std::vector<std::string> names;
        if (DIR* folder = opendir((serviceCache + "/FailedUploads").c_str())) {
            while (dirent* item = readdir(folder))
                if (item->d_name[0] != '.') names.push_back(item->d_name);
            closedir(folder);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    KDTestTempDir dir;
    std::string cacheFolder = dir.Path() + "/cache/";
    std::string serviceCache = dir.Path() + "/service";
    std::shared_ptr<KDFakeClock> diskClock = std::make_shared<KDFakeClock>();
    std::shared_ptr<KDFakeClock> queueClock = std::make_shared<KDFakeClock>();
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    MemoryStorageRequest store;
    BucketConfig settings;
    ScriptedDisk disk{store, cacheFolder, diskClock, &onlineCheck};
    std::unique_ptr<KelvorDiskAsync> async;
};

}  // namespace queuetest
