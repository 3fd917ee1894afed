#pragma once
// A cache database on a real file in a private folder, with a fake clock and
// a record of the displaced rows it reports.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "diskcore/BaseDB.h"
#include "diskcore/CacheDB.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/KDFakeClock.h"

class CacheDBFixture : public ::testing::Test {
protected:
    struct Displaced {
        int64_t cacheid;
        std::string path;
        CacheEntryType type;
        int64_t size;
    };

    static constexpr time_t kNow = 1700000000;

    void SetUp() override { OpenDatabase(); }

    void OpenDatabase() {
        db->Open(path.c_str());
        db->SetDisplacedEntryHandler([this](const CacheEntry& e) {
            displaced.push_back({e.cacheid, e.path.GetString(), e.type, e.size});
        });
    }
    void Reopen() {
        db->Close();
        db = std::make_unique<CacheDB>(clock);
        OpenDatabase();
    }

    static bool Exists(const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0;
    }

    // One column of a query's rows, read through the database's own connection.
    std::vector<std::string> Column(const std::string& sql) {
        int rows = 0, columns = 0;
        char** table = db->GetTable(sql.c_str(), rows, columns);
        std::vector<std::string> out;
        for (int r = 1; r <= rows; ++r) out.emplace_back(table[r * columns] ? table[r * columns] : "(null)");
        BaseDB::FreeTable(table);
        return out;
    }

    // Every cacheentries path, sorted.
    std::vector<std::string> Paths() { return Column("select path from cacheentries order by path;"); }

    int64_t AddFile(const char* p, int64_t size = 10, CacheEntryType type = CacheEntryTypeFile) {
        return db->AddFile(p, type, kNow, "etag", size);
    }

    KDTestTempDir dir;
    std::string path = dir.File("cache.db");
    std::shared_ptr<KDFakeClock> clock = [] {
        auto c = std::make_shared<KDFakeClock>();
        c->SetWallTime(kNow);
        return c;
    }();
    std::unique_ptr<CacheDB> db = std::make_unique<CacheDB>(clock);
    std::vector<Displaced> displaced;
};

// Owns a pool entry or list for the length of a test.
struct EntryHolder {
    CacheDB& db;
    CacheEntry* entry;
    ~EntryHolder() { db.ReleaseCacheEntry(entry); }
    CacheEntry* operator->() const { return entry; }
    explicit operator bool() const { return entry != nullptr; }
};

struct ListHolder {
    CacheDB& db;
    CacheEntryList* list;
    ~ListHolder() { db.DeleteCacheEntryList(list); }
    std::vector<std::string> Paths() const {
        std::vector<std::string> out;
        if (list)
            for (CacheEntry* e = list->GetFirst(); e; e = e->next[0]) out.emplace_back(e->path.GetString());
        std::sort(out.begin(), out.end());
        return out;
    }
};
