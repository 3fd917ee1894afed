#pragma once
// The vault manager over the advanced disk on the in-memory store: a cache
// folder for the working database, the service's identity, helpers that
// name and plant stored versions, and a file seam that reports chosen sizes
// (a database of 2 GiB, a nearly full drive) without writing them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/GarbageCollector.h"
#include "foundation/FileSystemCalls.h"
#include "tests/blockbackup/VaultOpenWait.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/formats/AdvDiskFixture.h"

inline constexpr const char* kVaultGuid = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Stat of a path ending in suffix answers size; Statvfs answers free bytes.
class SizedFileSystem : public FileSystemCalls {
public:
    std::string suffix = "-backup.db";
    std::atomic<int64_t> size{-1};  // -1: the real size
    std::atomic<int64_t> free{-1};  // -1: the real free space

    int Stat(const char* path, struct stat* result) override {
        const int status = FileSystemCalls::Stat(path, result);
        const std::string text(path);
        if (status == 0 && size.load() >= 0 && text.size() >= suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
            result->st_size = size.load();
        return status;
    }
    int Statvfs(const char* path, struct statvfs* result) override {
        const int status = FileSystemCalls::Statvfs(path, result);
        if (status == 0 && free.load() >= 0) {
            result->f_frsize = 1;
            result->f_bavail = static_cast<fsblkcnt_t>(free.load());
        }
        return status;
    }
};

class VaultFixture : public AdvDiskFixture {
protected:
    VaultFixture() {
        service.cacheDirectory.Set((dir.Path() + "/cache/").c_str());
        service.computerName.Set("test-host");
        mkdir((dir.Path() + "/cache").c_str(), 0700);
        mkdir(CacheFolder().c_str(), 0700);
    }

    // Every disk gets the engine's collector, as the bucket manager gives it.
    void PrepareDisk(MemoryAdvDisk& made) override {
        AdvDiskFixture::PrepareDisk(made);
        made.SetGarbageCollector(std::make_unique<GarbageCollector>(clock, &onlineCheck));
    }

    std::string CacheFolder() const { return dir.Path() + "/cache/adv-bucket"; }
    std::string DatabasePath() const { return CacheFolder() + "/" + kVaultGuid + "-backup.db"; }
    static std::string VersionName(int id) {
        char name[96];
        std::snprintf(name, sizeof name, "BACKUPS/%s/DB/%010d", kVaultGuid, id);
        return name;
    }
    static std::string JournalName(int id) {
        char name[96];
        std::snprintf(name, sizeof name, "BACKUPS/%s/GC/%010d", kVaultGuid, id);
        return name;
    }
    std::unique_ptr<BlockBackupManager> MakeVault() {
        return std::make_unique<BlockBackupManager>(clock, &onlineCheck);
    }
    static int OpenResult(BlockBackupManager& vault) { return WaitForVaultOpen(vault); }
    int Deletes() {
        int count = 0;
        for (const auto& call : store.Log())
            if (call.verb == "DELETE") ++count;
        return count;
    }
};
