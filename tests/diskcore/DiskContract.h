#pragma once
// The read and write suites of the disk base, run against every format so
// that the format double cannot drift from the real formats: the suites are
// value-parameterised by a DiskMaker; tests/diskcore instantiates them over
// the double on the in-memory store, tests/diskformats/objectstore over the
// advanced format on the local object store.
//
// A test reaches the store only through its maker. Checks that need the
// in-memory store's request log or its object names run only where the
// maker has that store (Store() not null).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/diskcore/DiskBaseParts.h"
#include "tests/support/shared/MemoryStorageRequest.h"

// Builds disks of one format over one bucket that lives as long as the maker.
class DiskMaker {
public:
    virtual ~DiskMaker() = default;
    // A set-up disk whose cache lives in cacheFolder. settings, logger, clock
    // and onlineCheck are the fixture's and outlive the disk; the maker may
    // adjust settings before set-up (a real store ignores the fake clock).
    virtual std::unique_ptr<KelvorDiskBulk> Make(BucketConfig& settings, const std::string& cacheFolder,
                                                 KelvorLogger& logger, std::shared_ptr<KDFakeClock> clock,
                                                 KelvorOnlineCheck& onlineCheck) = 0;
    // Stores a file as another client would, behind the disk's back; parent
    // directories are made as needed. Done before the disk lists the parent.
    virtual void Seed(const std::string& path, const std::string& data) = 0;
    // The cache folder the disks of this maker use below root.
    virtual std::string CacheFolder(const std::string& root) { return root + "/cache/"; }
    // Writes path through disk as a client would, making its parents first.
    static void WriteWithParents(KelvorDiskBulk& disk, const std::string& path, const std::string& data) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string parent = path.substr(0, slash);
            if (!disk.PathExists(parent.c_str())) disk.CreateDirectory(parent.c_str(), 0);
        }
        StringSource source{data};
        disk.WriteFile(path.c_str(), int64_t(data.size()), StringSource::Get, &source, true, true, nullptr, nullptr,
                       nullptr, 0, nullptr);
    }
    // The in-memory store of the format double, with its request log and
    // object names as paths; null for any other store.
    virtual MemoryStorageRequest* Store() { return nullptr; }
};

// One format of the suites: its name in test names and how to make its maker.
struct DiskFormat {
    const char* name;
    std::function<std::unique_ptr<DiskMaker>()> make;
};

inline void PrintTo(const DiskFormat& format, std::ostream* out) { *out << format.name; }

inline std::string DiskFormatName(const ::testing::TestParamInfo<DiskFormat>& info) { return info.param.name; }

class DiskContractTest : public ::testing::TestWithParam<DiskFormat>, public DiskBaseParts {
protected:
    void SetUp() override {
        settings.archiveFlag.Set(0);  // archiving has tests of its own
        maker_ = GetParam().make();
        cacheFolder = maker_->CacheFolder(dir.Path());
    }
    // Changes may leave dirty listings that shutdown writes back and then
    // waits for: let that wait cost no time.
    void TearDown() override {
        if (disk_) {
            disk_->RemoveObserver(&notices);
            clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
            disk_.reset();
        }
        maker_.reset();
    }

    // Builds and sets up the disk (the settings may be changed before).
    KelvorDiskBulk& Disk() {
        if (!disk_) disk_ = maker_->Make(settings, cacheFolder, logger, clock, onlineCheck);
        return *disk_;
    }
    KelvorDiskBulk& AnyDisk() override { return Disk(); }
    // The disk with the notice recorder registered.
    KelvorDiskBulk& Watched() {
        KelvorDiskBulk& d = Disk();
        d.AddObserver(&notices, 0);
        return d;
    }

    void Seed(const std::string& path, const std::string& data) { maker_->Seed(path, data); }
    MemoryStorageRequest* Store() { return maker_->Store(); }

    // The in-memory store's requests of one verb since its last ClearLog.
    size_t Requests(const char* verb = nullptr) {
        size_t n = 0;
        for (const auto& call : Store()->Log())
            if (!verb || call.verb == verb) ++n;
        return n;
    }
    void ClearLog() {
        if (Store()) Store()->ClearLog();
    }

    NoticeRecorder notices;

private:
    std::unique_ptr<DiskMaker> maker_;      // made per test; owns the bucket
    std::unique_ptr<KelvorDiskBulk> disk_;  // built on first use
};

using DiskReadTest = DiskContractTest;
using DiskWriteTest = DiskContractTest;
