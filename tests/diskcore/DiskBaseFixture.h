#pragma once
// A configured TestFormatDisk over the one in-memory store, with the common
// parts of a disk test (DiskBaseParts.h): real cache folder and database,
// real operation logger, fake clock, scripted online check.

#include <gtest/gtest.h>

#include <memory>

#include "tests/diskcore/DiskBaseParts.h"
#include "tests/support/disk/TestFormatDisk.h"
#include "tests/support/shared/MemoryStorageRequest.h"

class DiskBaseFixture : public ::testing::Test, public DiskBaseParts {
protected:
    // Builds and sets up the disk (the settings may be changed before).
    TestFormatDisk& Disk() {
        if (!disk) {
            disk = std::make_unique<TestFormatDisk>(store, cacheFolder, clock, &onlineCheck);
            disk->SetKelvorLogger(&logger);
            disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        }
        return *disk;
    }
    KelvorDiskBulk& AnyDisk() override { return Disk(); }

    // The store's requests of one verb since the last ClearLog.
    size_t Requests(const char* verb = nullptr) {
        size_t n = 0;
        for (const auto& call : store.Log())
            if (!verb || call.verb == verb) ++n;
        return n;
    }

    MemoryStorageRequest store;
    std::unique_ptr<TestFormatDisk> disk;
};
