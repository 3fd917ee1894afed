#pragma once
// One disk's caches as the disk holds them: a cache folder with its database,
// the file cache and the directory cache over a scripted bucket, on the given
// fake clock. The online check has a clock of its own whose pauses cost
// nothing, and it starts with a good answer once Open has run.

#include <memory>
#include <string>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/FileCache.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/FakeDirectoryProvider.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

struct DiskCachesParts {
    explicit DiskCachesParts(std::shared_ptr<KDFakeClock> cachesClock) : clock(std::move(cachesClock)) {}

    // Prepares the folder, opens the database and sets the file cache up.
    void Open(int checkInterval, int64_t maxCacheSize) {
        onlineCheck.IsOnlineNow();
        FileCache::PrepareCacheFolder(folder.c_str());
        db.Open((folder + "cache.db").c_str());
        files.Init(&provider, &db, folder.c_str(), checkInterval, maxCacheSize);
    }

    CacheEntryPtr Row(const char* path) { return OwnCacheEntry(&db, db.GetCacheEntry(path)); }

    KDTestTempDir dir;
    std::string folder = dir.Path() + "/bucket/";
    std::shared_ptr<KDFakeClock> clock;
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    FakeDirectoryProvider provider;
    CacheDB db{clock};
    FileCache files{clock};
    DirectoryCache dirs{clock, &onlineCheck};
};
