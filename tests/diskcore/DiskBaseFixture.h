#pragma once
// A configured TestFormatDisk over the one in-memory store, with a real
// cache folder and database in a temporary folder, a real operation logger
// whose lines the test reads back, a fake clock, and an online check on a
// scripted host whose probes the test counts.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "diskcore/CacheDB.h"
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorLogger.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/diskcore/TestFormatDisk.h"
#include "tests/support/KDTestTempDir.h"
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

class DiskBaseFixture : public ::testing::Test {
public:
    // A data callback appending to the std::string user pointer.
    static void Collect(const char* data, int length, const HTTPDataReceivedContext& context) {
        static_cast<std::string*>(context.userData)->append(data, size_t(length));
    }

protected:
    DiskBaseFixture() {
        settings.bucketName.Set("readpath-bucket");
        settings.cacheCheckInterval.Set(120);
        settings.maxCacheSize.Set(100);
        onlineCheck.IsOnlineNow();
        logger.SetLogDirectory(dir.File("logs").c_str());
    }

    // Builds and sets up the disk (the settings may be changed before).
    TestFormatDisk& Disk() {
        if (!disk) {
            disk = std::make_unique<TestFormatDisk>(store, cacheFolder, clock, &onlineCheck);
            disk->SetKelvorLogger(&logger);
            disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        }
        return *disk;
    }

    // Reads path through the disk into a string.
    std::string Read(const char* path, bool noCache = false, bool noTrack = false) {
        std::string out;
        Disk().ReadFile(path, Collect, &out, noTrack, noCache, 0);
        return out;
    }
    // The store's requests of one verb since the last ClearLog.
    size_t Requests(const char* verb = nullptr) {
        size_t n = 0;
        for (const auto& call : store.Log())
            if (!verb || call.verb == verb) ++n;
        return n;
    }

    CacheEntryPtr Row(const char* path) {
        return OwnCacheEntry(Disk().GetCacheDB(), Disk().GetCacheDB()->GetCacheEntry(path));
    }

    // Rows of one type in the disk's database.
    size_t RowsOfType(CacheEntryType type) {
        auto list = OwnCacheEntryList(Disk().GetCacheDB(), Disk().GetCacheDB()->GetCacheEntriesByType(type));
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
        return row ? Disk().GetFileCache()->GetPathForCachedFile(row->cacheid).GetString() : std::string();
    }

    // Every line the logger wrote so far, oldest first.
    std::vector<LoggedLine> Logged() {
        logger.FlushLogs();
        std::vector<LoggedLine> lines;
        auto files = logger.EnumerateOperationLogFiles();
        for (KelvorListWalker walk(*files); KFoundFile* file = walk.Current(); walk.Advance()) {
            auto log = logger.LoadOperationLog(file->fileName);
            for (KelvorListWalker lw(*log); _OperationInfo* info = lw.Current(); lw.Advance())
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
    MemoryStorageRequest store;
    BucketConfig settings;
    KelvorLogger logger{KelvorLogger::kNeverExpire, clock};
    std::unique_ptr<TestFormatDisk> disk;
};
