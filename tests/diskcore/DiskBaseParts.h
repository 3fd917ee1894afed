#pragma once
// What every test of a disk needs whichever format and store are behind it:
// a real cache folder and database in a temporary folder, a real operation
// logger whose lines the test reads back, a fake clock, an online check on a
// scripted host whose probes the test counts, and helpers that write, read
// and look at the disk's caches. The fixture says which disk through AnyDisk.

#include <dirent.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "configuration/BucketConfig.h"
#include "diskcore/CacheDB.h"
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/FileCache.h"
#include "diskcore/FileChangeEvent.h"
#include "diskcore/KelvorDiskBulk.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/IObserver.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

// One line of the operation log as read back from the logger's files.
struct LoggedLine {
    int type = 0;
    std::string bucket, path, result, details;
    int64_t size = 0, bytes = 0;
};

// Every notice a disk posted, in order.
class NoticeRecorder : public IObserver<FileChangeEvent, int> {
public:
    struct Notice {
        std::string path;
        int entity = 0;
        int operation = 0;
        std::string sourcePath;
        bool operator==(const Notice&) const = default;
    };
    void OnEvent(int, FileChangeEvent* event) override {
        std::lock_guard<std::mutex> guard(lock_);
        notices_.push_back({event->path.GetString(), event->entity, event->operation, event->sourcePath.GetString()});
        delete event;
    }
    std::vector<Notice> Take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(notices_, {});
    }

private:
    std::mutex lock_;
    std::vector<Notice> notices_;
};

inline std::ostream& operator<<(std::ostream& out, const NoticeRecorder::Notice& n) {
    return out << "{" << n.path << " " << n.entity << " " << n.operation << " " << n.sourcePath << "}";
}

// n bytes of a repeating pattern starting at seed.
inline std::string SampleBytes(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 23);
    return s;
}

// A data callback that runs a test's function on every block.
struct BlockHook {
    std::string data;
    int blocks = 0;
    std::function<void(BlockHook&, int length)> onBlock;

    static void Call(const char* bytes, int length, const HTTPDataReceivedContext& context) {
        auto* hook = static_cast<BlockHook*>(context.userData);
        hook->data.append(bytes, size_t(length));
        ++hook->blocks;
        if (hook->onBlock) hook->onBlock(*hook, length);
    }
};

// The in-memory store's object names under prefix, sorted.
inline std::vector<std::string> ObjectNames(MemoryStorageRequest& store, const std::string& prefix = "") {
    std::vector<std::string> names;
    auto list = store.GetObjectList(prefix.c_str(), nullptr, 0, nullptr);
    for (KFoundFile* file : list->Walk()) names.push_back(file->fileName);
    return names;
}

class DiskBaseParts {
public:
    // A data callback appending to the std::string user pointer.
    static void Collect(const char* data, int length, const HTTPDataReceivedContext& context) {
        static_cast<std::string*>(context.userData)->append(data, size_t(length));
    }

protected:
    DiskBaseParts() {
        settings.bucketName.Set("readpath-bucket");
        settings.cacheCheckInterval.Set(120);
        settings.maxCacheSize.Set(100);
        onlineCheck.IsOnlineNow();
        logger.SetLogDirectory(dir.File("logs").c_str());
    }
    virtual ~DiskBaseParts() = default;

    // The disk under test, built and set up on first use.
    virtual KelvorDiskBulk& AnyDisk() = 0;

    // Reads path through the disk into a string.
    std::string Read(const char* path, bool noCache = false, bool noTrack = false) {
        std::string out;
        AnyDisk().ReadFile(path, Collect, &out, noTrack, noCache, 0);
        return out;
    }

    void Put(const char* path, const std::string& text, int logId = 0, BackupJobConfig* job = nullptr,
             bool noCache = false) {
        StringSource source{text};
        AnyDisk().WriteFile(path, int64_t(text.size()), StringSource::Get, &source, noCache, false, nullptr, nullptr,
                            nullptr, logId, job);
    }

    CacheEntryPtr Row(const char* path) {
        return OwnCacheEntry(AnyDisk().GetCacheDB(), AnyDisk().GetCacheDB()->GetCacheEntry(path));
    }

    // Rows of one type in the disk's database.
    size_t RowsOfType(CacheEntryType type) {
        auto list = OwnCacheEntryList(AnyDisk().GetCacheDB(), AnyDisk().GetCacheDB()->GetCacheEntriesByType(type));
        return list ? size_t(list->Count()) : 0;
    }
    // Files "cf-*.tmp" in the cache folder.
    size_t CacheFiles() {
        size_t n = 0;
        for (const auto& item : std::filesystem::directory_iterator(cacheFolder))
            if (item.path().filename().string().rfind("cf-", 0) == 0) ++n;
        return n;
    }
    // The local file of path's cached copy ("" when there is none).
    std::string CacheFileOf(const char* path) {
        CacheEntryPtr row = Row(path);
        return row ? AnyDisk().GetFileCache()->GetPathForCachedFile(row->cacheid).GetString() : std::string();
    }

    // Every line the logger wrote so far, oldest first.
    std::vector<LoggedLine> Logged() {
        logger.FlushLogs();
        std::vector<LoggedLine> lines;
        auto files = logger.EnumerateOperationLogFiles();
        for (KFoundFile* file : files->Walk()) {
            auto log = logger.LoadOperationLog(file->fileName);
            for (_OperationInfo* info : log->Walk())
                lines.push_back({info->opType, info->bucket, info->remotePath, info->result, info->details,
                                 info->fileSize, info->amountTransferred});
        }
        return lines;
    }

    size_t Probes() { return script->CallCount(); }

    KDTestTempDir dir;
    std::string cacheFolder = dir.Path() + "/cache/";
    std::shared_ptr<KDFakeClock> clock = std::make_shared<KDFakeClock>();
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    BucketConfig settings;
    KelvorLogger logger{KelvorLogger::kNeverExpire, clock};
};
