// Drive mapping through the disk manager's worker, with the mount layer
// scripted: which disks are mounted, the events and the order of the jobs.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "foundation/KPathUtil.h"
#include "manager/DriveMountLayer.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/manager/ScriptedMounts.h"

namespace {

// The manager is never started as a whole here. A test starts one disk directly, queues map and
// unmap jobs for the worker, waits for them with Drain, and then reads the mount journal and the
// drive events.
class DriveMapping : public ::testing::Test {
protected:
    DriveMapping() {
        manager_->fakeLogin = [](bool) {};
        // The fixture and the manager share the scripted mounts, so a test can read the journal
        // and set failures while the manager uses the same object.
        manager_->mountLayer = mounts_;
    }

    // One started disk with the mount path (empty: none) and disabled features.
    BucketManager* StartDisk(const char* mountPath, int disabledFeatures = 0, bool proxyOn = false) {
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(1);
        // This port comes back in each mapDrive event, which is why the expected texts contain
        // 2667.
        config->listenPort.value = 2667;
        config->proxyServer.enabled.value = proxyOn;
        BucketConfig* disk = config->buckets.GetFirst();
        disk->networkDrive.Set(PlatformVersionLinux, mountPath);
        disk->bucketDisabledFeatures.value = disabledFeatures;
        id_ = disk->bucketID.value;
        manager_->SetConfig(std::move(config));
        // The manager lock is held around StartBucket, as it is around ShutdownBucket further
        // down. The disk pointer is still good after the move above, because moving the unique_ptr
        // changes the owner and not the address.
        KAutoMutex guard(&manager_->GetManagerLock());
        manager_->StartBucket(disk, false, false);
        return manager_->GetBucketByID(id_);
    }
    // Map and unmap jobs run on the worker, so a test that looked at the results without this wait
    // would race with it. The queue is opened again afterwards, or later jobs would stay waiting.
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
    // The drive counts as mapped only after the job has run, not when MapDriveAsync returns.
    EXPECT_TRUE(disk->IsDriveMapped());
    manager_->UnmapDriveAsync(disk);
    Drain();
    EXPECT_FALSE(disk->IsDriveMapped());
    EXPECT_EQ(mounts_->Journal(), (std::vector<std::string>{"mount /mnt/disk-0", "unmount"}));
    EXPECT_EQ(sink_.DriveEvents(),
              (std::vector<std::string>{"mapDrive '' 2667 /mnt/disk-0 0", "unmapDrive /mnt/disk-0"}));
}

// One row of the table below. The field failing holds the mount path that is to fail, empty for
// none; mounts and events are the exact journal and event list expected after one map job.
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
    // Set before the job is queued, so that the worker finds the failure already in place.
    mounts_->failing = c.failing;
    BucketManager* disk = StartDisk(c.mountPath, c.disabledFeatures, c.proxyOn);
    manager_->MapDriveAsync(disk);
    Drain();
    EXPECT_EQ(mounts_->Journal(), c.mounts);
    EXPECT_EQ(sink_.DriveEvents(), c.events);
    // Only a successful mount is journalled, so an empty list also means that the drive must not
    // count as mapped.
    EXPECT_EQ(disk->IsDriveMapped(), !c.mounts.empty());
}

// The last number in a mapDrive event is 1 with the proxy on and 0 without it. A disk with no path
// or with mapping forbidden raises no event at all, whereas a failed mount still raises one, so
// the event does not prove that a drive is mounted. The row names become test names and may hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    DriveMapping, DriveMappingCases,
    ::testing::Values(
        MapCase{"EmptyMountPathMountsNothingAndRaisesNothing", "", 0, false, "", {}, {}},
        MapCase{"ForbiddenMappingMountsNothing", "/mnt/d", bfDriveMapping, false, "", {}, {}},
        MapCase{
            "ProxyOnReportsLocalhostMapping", "/mnt/d", 0, true, "", {"mount /mnt/d"}, {"mapDrive '' 2667 /mnt/d 1"}},
        MapCase{"AFailedMountStillRaisesMapDrive", "/mnt/d", 0, false, "/mnt/d", {}, {"mapDrive '' 2667 /mnt/d 0"}}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// Unmapping is announced even when there was nothing to unmount, so a listener must accept
// unmapDrive without an earlier mapDrive.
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
    // The remaps are queued without waiting in between, to show that the worker keeps each pair
    // together and in order.
    for (int i = 0; i < 50; ++i) manager_->RemapDrive(id_);
    Drain();
    const std::vector<std::string> journal = mounts_->Journal();
    ASSERT_EQ(journal.size(), 101u);  // one map, then fifty unmap-and-map pairs
    // Even places are mounts and odd ones unmounts: 0 is the first map, 1 and 2 are the first
    // remap, and place 100 is a mount, which is why the disk ends up mapped.
    for (size_t i = 0; i < journal.size(); ++i) EXPECT_EQ(journal[i], i % 2 == 0 ? "mount /mnt/disk-0" : "unmount");
    EXPECT_TRUE(disk->IsDriveMapped());
}

TEST_F(DriveMapping, UpdateNetworkDrivesRaisesMapDriveAndMountsNothing) {
    StartDisk("/mnt/disk-0");
    // There is no Drain here: the event has to be there as soon as the call returns.
    manager_->UpdateNetworkDrives();
    EXPECT_TRUE(mounts_->Journal().empty());
    EXPECT_EQ(sink_.DriveEvents(), (std::vector<std::string>{"mapDrive '' 2667 /mnt/disk-0 0"}));
}

TEST_F(DriveMapping, ShuttingADiskDownUnmountsItFirst) {
    BucketManager* disk = StartDisk("/mnt/disk-0");
    // The map job is not waited for, so the shutdown may find it still queued. It must let the
    // mount happen and then undo it before the disk goes. The disk pointer must not be used after
    // ShutdownBucket.
    manager_->MapDriveAsync(disk);
    {
        KAutoMutex guard(&manager_->GetManagerLock());
        manager_->ShutdownBucket(disk);
    }
    EXPECT_EQ(mounts_->Journal(), (std::vector<std::string>{"mount /mnt/disk-0", "unmount"}));
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
}

// A changed setting the drive is mounted with remounts it around the change:
// unmounted before the disk takes its new settings, mounted after. Other
// changes leave the mount alone.
TEST_F(DriveMapping, ReconfiguringADriveSettingRemountsAroundTheChange) {
    BucketManager* disk = StartDisk("/mnt/disk-0");
    // The hook writes into the mount journal, so one list shows where the new settings fall
    // between unmount and mount. It can only be set after StartDisk, which is what fills
    // lastStarted.
    manager_->lastStarted->onReconfigure = [this](BucketConfig*) { mounts_->Note("reconfigure"); };
    manager_->MapDriveAsync(disk);
    Drain();
    struct Change {
        const char* name;
        std::function<void(BucketConfig&, GlobalConfig&)> apply;
        bool remount;
    };
    // The remount column says whether the setting affects the mount. The last row changes nothing
    // and shows that the fresh global settings alone cause no remount.
    const std::vector<Change> changes = {
        {"networkDrive", [](BucketConfig& c, GlobalConfig&) { c.networkDrive.Set(PlatformVersionLinux, "/mnt/d1"); },
         true},
        {"linuxAllowOthers", [](BucketConfig& c, GlobalConfig&) { c.linuxAllowOthers.Set(true); }, true},
        {"asyncOperations", [](BucketConfig& c, GlobalConfig&) { c.asyncOperations.Set(false); }, true},
        {"localhostDriveMapping", [](BucketConfig& c, GlobalConfig&) { c.localhostDriveMapping.Set(true); }, true},
        {"useFileSystemDriver", [](BucketConfig&, GlobalConfig& g) { g.useFileSystemDriver.Set(false); }, true},
        {"useFileSystemNetworkRedirector",
         [](BucketConfig&, GlobalConfig& g) { g.useFileSystemNetworkRedirector.Set(false); }, true},
        {"retryCount", [](BucketConfig& c, GlobalConfig&) { c.retryCount.Set(7); }, false},
        {"nothing", [](BucketConfig&, GlobalConfig&) {}, false},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        GlobalConfig global;
        BucketConfig next(*disk->GetBucketConfig(), false);
        // Two of the settings live in the global configuration and are reached through owner. It
        // is declared before next, so it is also destroyed after it.
        next.owner = &global;
        change.apply(next, global);
        const size_t before = mounts_->Journal().size();
        manager_->ReconfigureBucket(disk, &next);
        Drain();
        const std::vector<std::string> journal = mounts_->Journal();
        const std::vector<std::string> added(journal.begin() + long(before), journal.end());
        // The path is the old one even when networkDrive changes, because the hook only makes a
        // note and the disk keeps its settings. Each row therefore starts from the same state.
        EXPECT_EQ(added, change.remount ? (std::vector<std::string>{"unmount", "reconfigure", "mount /mnt/disk-0"})
                                        : (std::vector<std::string>{"reconfigure"}));
        EXPECT_TRUE(disk->IsDriveMapped());
    }
}

// The disk refuses its new settings: the failure passes on, the drive stays
// unmounted and the worker runs the next job.
TEST_F(DriveMapping, AReconfigureThatFailsLeavesTheDriveUnmountedAndTheWorkerRunning) {
    BucketManager* disk = StartDisk("/mnt/disk-0");
    manager_->lastStarted->onReconfigure = [](BucketConfig*) { KD_THROW_MSG(xFailed, "refused"); };
    manager_->MapDriveAsync(disk);
    Drain();
    BucketConfig next(*disk->GetBucketConfig(), false);
    next.networkDrive.Set(PlatformVersionLinux, "/mnt/d1");
    // The drive is unmounted before the disk sees the new settings, so a refusal comes too late to
    // keep the mount. Nothing mounts it again until a caller asks for it, as the end of this test
    // does.
    EXPECT_THROW(manager_->ReconfigureBucket(disk, &next), KDException);
    Drain();
    EXPECT_FALSE(disk->IsDriveMapped());
    EXPECT_EQ(mounts_->Journal(), (std::vector<std::string>{"mount /mnt/disk-0", "unmount"}));
    manager_->MapDriveAsync(disk);
    Drain();
    EXPECT_TRUE(disk->IsDriveMapped());
}
