#pragma once
// The legacy and compatible layouts over the in-memory store
// (MemoryFormatDisk.h), with the store's times on a clock of their own so a
// test can date the objects it puts there.

#include <memory>
#include <string>
#include <vector>

#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskCompat.h"
#include "diskformats/KelvorDiskLegacy.h"
#include "tests/support/disk/MemoryFormatDisk.h"

using MemoryLegacyDisk = MemoryFormatDisk<KelvorDiskLegacy>;
using MemoryCompatDisk = MemoryFormatDisk<KelvorDiskCompat>;

template <class Disk>
class SimpleDiskFixture : public MemoryDiskFixture<Disk> {
protected:
    using ListPtr = std::unique_ptr<DirectoryList, void (*)(DirectoryList*)>;

    SimpleDiskFixture() {
        storeClock->SetWallTime(1600000000);
        this->store.SetClock(storeClock);
    }

    // An object dated at time (seconds since 1970).
    void PutAt(const std::string& name, const std::string& data, int64_t time) {
        storeClock->SetWallTime(time);
        this->store.PutObject(name, data);
    }
    ListPtr List(const char* path) {
        return ListPtr(this->TheDisk().GetDirectoryListing(path, nullptr), DeleteDirectoryList);
    }
    // The paths of a listing, in its order.
    static std::vector<std::string> Paths(DirectoryList* list) {
        std::vector<std::string> out;
        for (DirectoryEntry* entry = list ? list->GetFirst() : nullptr; entry != nullptr; entry = entry->next[0])
            out.emplace_back(entry->path);
        return out;
    }
    static CStr Attributes(const char* name, const char* value) {
        CStr text;
        text.SetKV(name, value);
        return text;
    }
    // The disk without its write bit.
    void ReadOnly() { this->settings.bucketAccess.Set(1); }

    std::shared_ptr<KDFakeClock> storeClock = std::make_shared<KDFakeClock>();
};
