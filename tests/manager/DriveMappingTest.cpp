// Drive mapping through the disk manager's worker, with the mount layer
// scripted: which disks are mounted, the events and the order of the jobs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "foundation/KPathUtil.h"
#include "manager/DriveMountLayer.h"
#include "tests/manager/DiskManagerFixture.h"

namespace {

// Records each mount and unmount; mounts of a spec in failing throw 53.
class ScriptedMounts : public DriveMountLayer {
public:
    void Mount(const char* mountSpec, const char*, KelvorDiskAPI*, void** handle, bool) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (failing == mountSpec) KD_THROW_MSG(xDriveMapFailed, "scripted mount failure");
        journal_.push_back(std::string("mount ") + mountSpec);
        *handle = this;
    }
    void Unmount(void* handle) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (handle != nullptr) journal_.push_back("unmount");
    }
    std::vector<std::string> Journal() {
        std::lock_guard<std::mutex> guard(lock_);
        return journal_;
    }
    std::string failing;

private:
    std::mutex lock_;
    std::vector<std::string> journal_;
};

class DriveMapping : public ::testing::Test {
protected:
    DriveMapping() {
        manager_->fakeLogin = [](bool) {};
        manager_->mountLayer = mounts_;
    }

    // One started disk with the mount path (empty: none) and disabled features.
    BucketManager* StartDisk(const char* mountPath, int disabledFeatures = 0, bool proxyOn = false) {
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(1);
        config->listenPort.value = 2667;
        config->proxyServer.enabled.value = proxyOn;
        BucketConfig* disk = config->buckets.GetFirst();
        disk->networkDrive.Set(PlatformVersionLinux, mountPath);
        disk->bucketDisabledFeatures.value = disabledFeatures;
        id_ = disk->bucketID.value;
        manager_->SetConfig(std::move(config));
        KAutoMutex guard(&manager_->GetManagerLock());
        manager_->StartBucket(disk, false, false);
        return manager_->GetBucketByID(id_);
    }
    void Drain() {
        EXPECT_TRUE(manager_->GetDriveMapper().PauseAndDrain());
        manager_->GetDriveMapper().UnpauseQueue();
    }

    TempSystemFolders folders_;
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    RecordingSink sink_;
    std::shared_ptr<ScriptedMounts> mounts_ = std::make_shared<ScriptedMounts>();
    std::unique_ptr<RecordingDiskManager> manager_ = std::make_unique<RecordingDiskManager>(&sink_, clock_);
    int id_ = 0;
};

}  // namespace

TEST_F(DriveMapping, AMapJobMountsAndRaisesMapDriveAndAnUnmapJobUndoesIt) {
    BucketManager* disk = StartDisk("/mnt/disk-0");
    manager_->MapDriveAsync(disk);
    Drain();
    EXPECT_TRUE(disk->IsDriveMapped());
    manager_->UnmapDriveAsync(disk);
    Drain();
    EXPECT_FALSE(disk->IsDriveMapped());
    EXPECT_EQ(mounts_->Journal(), (std::vector<std::string>{"mount /mnt/disk-0", "unmount"}));
    EXPECT_EQ(sink_.DriveEvents(),
              (std::vector<std::string>{"mapDrive '' 2667 /mnt/disk-0 0", "unmapDrive /mnt/disk-0"}));
}

struct MapCase {
    const char* name;
    const char* mountPath;
    int disabledFeatures;
    bool proxyOn;
    std::string failing;
    std::vector<std::string> mounts;
    std::vector<std::string> events;
};

class DriveMappingCases : public DriveMapping, public ::testing::WithParamInterface<MapCase> {};

TEST_P(DriveMappingCases, MapJob) {
    const MapCase& c = GetParam();
    mounts_->failing = c.failing;
    BucketManager* disk = StartDisk(c.mountPath, c.disabledFeatures, c.proxyOn);
    manager_->MapDriveAsync(disk);
    Drain();
    EXPECT_EQ(mounts_->Journal(), c.mounts);
    EXPECT_EQ(sink_.DriveEvents(), c.events);
    EXPECT_EQ(disk->IsDriveMapped(), !c.mounts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    DriveMapping, DriveMappingCases,
    ::testing::Values(
        MapCase{"EmptyMountPathMountsNothingAndRaisesNothing", "", 0, false, "", {}, {}},
        MapCase{"ForbiddenMappingMountsNothing", "/mnt/d", bfDriveMapping, false, "", {}, {}},
        MapCase{
            "ProxyOnReportsLocalhostMapping", "/mnt/d", 0, true, "", {"mount /mnt/d"}, {"mapDrive '' 2667 /mnt/d 1"}},
        MapCase{"AFailedMountStillRaisesMapDrive", "/mnt/d", 0, false, "/mnt/d", {}, {"mapDrive '' 2667 /mnt/d 0"}}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

TEST_F(DriveMapping, UnmappingADiskNeverMountedStillRaisesUnmapDrive) {
    BucketManager* disk = StartDisk("/mnt/disk-0");
    manager_->UnmapDriveAsync(disk);
    Drain();
    EXPECT_TRUE(mounts_->Journal().empty());
    EXPECT_EQ(sink_.DriveEvents(), (std::vector<std::string>{"unmapDrive /mnt/disk-0"}));
}

TEST_F(DriveMapping, RemapUnmountsThenMountsAndIgnoresUnknownDisks) {
    BucketManager* disk = StartDisk("/mnt/disk-0");
    manager_->RemapDrive(id_ + 1000);
    Drain();
    EXPECT_TRUE(mounts_->Journal().empty());
    manager_->MapDriveAsync(disk);
    for (int i = 0; i < 50; ++i) manager_->RemapDrive(id_);
    Drain();
    const std::vector<std::string> journal = mounts_->Journal();
    ASSERT_EQ(journal.size(), 101u);  // one map, then fifty unmap-and-map pairs
    for (size_t i = 0; i < journal.size(); ++i) EXPECT_EQ(journal[i], i % 2 == 0 ? "mount /mnt/disk-0" : "unmount");
    EXPECT_TRUE(disk->IsDriveMapped());
}

TEST_F(DriveMapping, UpdateNetworkDrivesRaisesMapDriveAndMountsNothing) {
    StartDisk("/mnt/disk-0");
    manager_->UpdateNetworkDrives();
    EXPECT_TRUE(mounts_->Journal().empty());
    EXPECT_EQ(sink_.DriveEvents(), (std::vector<std::string>{"mapDrive '' 2667 /mnt/disk-0 0"}));
}

TEST_F(DriveMapping, ShuttingADiskDownUnmountsItFirst) {
    BucketManager* disk = StartDisk("/mnt/disk-0");
    manager_->MapDriveAsync(disk);
    {
        KAutoMutex guard(&manager_->GetManagerLock());
        manager_->ShutdownBucket(disk);
    }
    EXPECT_EQ(mounts_->Journal(), (std::vector<std::string>{"mount /mnt/disk-0", "unmount"}));
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
}
