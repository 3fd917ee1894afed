// Drive mapping on real FUSE mounts: online disks on the local store, loaded
// from a settings file, mounted and unmounted by the disk manager's worker;
// what the system log, the events and a second reader of the bucket see.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "manager/BucketManager.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/manager/integration/StoreManager.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestFuse.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/DebugLogFixture.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/KDScaledClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Bytes of every value, so a changed or shifted byte shows.
std::string RandomBytes(size_t size) {
    std::mt19937 generator(44);
    std::string data(size, '\0');
    for (char& c : data) c = char(generator());
    return data;
}

// How long a shut-down may take at most: the drain's deadline and a margin.
constexpr auto kShutdownLimit = std::chrono::seconds(AsyncDriveMapper::kDrainSeconds + 15);

}  // namespace

class DriveMappingStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!FuseMountsPossible(&why)) GTEST_SKIP() << why;
        kelvorDebugLevel = 3;
        previousHooks_ = SetEventHooks(hooks_);
        onlineCheck_.IsOnlineNow();
        BucketManagerParts parts;
        parts.clock = clock_;
        parts.onlineCheck = &onlineCheck_;
        manager_ = std::make_unique<StoreManager>(clock_, parts, &sink_);
        buckets_.push_back(KDTestStackBucket::Advanced());
        KDTestStack::Settings settings;
        settings.bucket = buckets_.back()->Name();
        settings.cacheFolder = dir_.Path() + "/cache";
        settings.mountPath = MountPoint(0);
        KDTestStack::WriteSettingsFile(SettingsFile(), settings);
        ASSERT_TRUE(manager_->LoadConfig("", false, SettingsFile().c_str()));
        KAutoMutex guard(&manager_->GetManagerLock());
        disks_.push_back(manager_->Config()->buckets.GetFirst());
        ASSERT_NE(disks_.back(), nullptr);
        AllowMapping(disks_.back(), MountPoint(0));
    }
    void TearDown() override {
        if (!manager_) return;
        manager_.reset();
        SetEventHooks(previousHooks_);
        kelvorDebugLevel = previousLevel_;
    }

    std::string SettingsFile() const { return dir_.Path() + "/settings.xml"; }
    std::string MountPoint(int n) const { return dir_.Path() + "/mnt-" + std::to_string(n); }

    // Mapping is forbidden by default, so loading the file dropped the mount
    // path; the account type follows from a secret key the disk's entry does not hold.
    static void AllowMapping(BucketConfig* disk, const std::string& mountPath) {
        disk->bucketDisabledFeatures.value = 0;
        disk->accountType.Set(atAmazonPersonal);
        disk->networkDrive.Set(PlatformVersionLinux, mountPath.c_str());
    }
    // A further disk like the first, on a bucket of its own, mounted at MountPoint(n).
    BucketConfig* AddDisk() {
        buckets_.push_back(KDTestStackBucket::Advanced());
        KAutoMutex guard(&manager_->GetManagerLock());
        auto* disk = new BucketConfig(*disks_.front(), false);
        disk->bucketName.Set(buckets_.back()->Name().c_str());
        AllowMapping(disk, MountPoint(int(disks_.size())));
        manager_->Config()->AddBucketConfig(disk);
        disks_.push_back(disk);
        return disk;
    }
    void SetMountPath(const std::string& mountText, int n = 0) {
        KAutoMutex guard(&manager_->GetManagerLock());
        disks_[n]->networkDrive.Set(PlatformVersionLinux, mountText.c_str());
    }

    void Start(bool mapNow, int n = 0) {
        KAutoMutex guard(&manager_->GetManagerLock());
        manager_->StartBucket(disks_[n], mapNow, false);
    }
    void Stop(int n = 0) {
        KAutoMutex guard(&manager_->GetManagerLock());
        manager_->ShutdownBucket(manager_->GetBucketByID(disks_[n]->bucketID.value));
    }
    BucketManager* Running(int n = 0) {
        KAutoMutex guard(&manager_->GetManagerLock());
        return manager_->GetBucketByID(disks_[n]->bucketID.value);
    }
    void Drain() {
        EXPECT_TRUE(manager_->GetDriveMapper().PauseAndDrain());
        manager_->GetDriveMapper().UnpauseQueue();
    }
    // The texts the reports carried ("Failed to mount volume").
    std::vector<std::string> ReportTexts() {
        std::lock_guard<std::mutex> guard(hooks_->mutex);
        std::vector<std::string> texts;
        for (const RecordedException& e : hooks_->events) texts.push_back(e.text);
        return texts;
    }
    bool Printed(const std::string& text) {
        std::lock_guard<std::mutex> guard(hooks_->mutex);
        for (const std::string& line : hooks_->lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // The system-log lines of the mounts and unmounts, in order.
    std::vector<std::string> VolumeLines() {
        std::vector<std::string> lines;
        for (const std::string& line : sysLog_->Lines())
            if (line.find("Kelvor Disk Vantrel volume") == 0) lines.push_back(line);
        return lines;
    }
    // The running disk still answers: a folder made through it is found again.
    void ExpectUsable(const char* folder) {
        BucketManager* bucket = Running();
        ASSERT_NE(bucket, nullptr);
        KelvorDiskAPI* disk = bucket->GetKelvorDisk();
        ASSERT_NE(disk, nullptr);
        EXPECT_NO_THROW(disk->CreateDirectory(folder, 0));
        const std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(folder));
        EXPECT_NE(entry, nullptr) << folder;
    }

    const int previousLevel_ = kelvorDebugLevel.load();
    std::shared_ptr<HookRecorder> hooks_ = std::make_shared<HookRecorder>();
    std::shared_ptr<KEventHooks> previousHooks_;
    ScopedSysLogCapture sysLog_;
    TempSystemFolders folders_;
    KDTestTempDir dir_;
    std::vector<std::unique_ptr<KDTestStackBucket>> buckets_;
    // Pauses between attempts cost little; the store sees real dates.
    std::shared_ptr<KDClock> clock_ = std::make_shared<KDScaledClock>(50);
    std::shared_ptr<KDFakeClock> onlineClock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script_ = std::make_shared<HostScript>(*onlineClock_);
    KelvorOnlineCheck onlineCheck_{script_->MakeHost(script_), onlineClock_};
    RecordingSink sink_;
    std::unique_ptr<StoreManager> manager_;
    std::vector<BucketConfig*> disks_;  // owned by the manager's configuration; disks_[n] mounts at MountPoint(n)
};

// A map job mounts, logs and raises "mapDrive"; a file copied in reaches the
// bucket whole; an unmap job unmounts, logs and raises "unmapDrive", and so
// does an unmap of a disk no longer mounted (without a log line).
TEST_F(DriveMappingStoreTest, AMapJobMountsAndAFileCopiedInReachesTheBucketWhole) {
    const std::string mountPoint = MountPoint(0);
    Start(true);
    Drain();
    ASSERT_TRUE(MountedAt(mountPoint));
    EXPECT_TRUE(sysLog_->Contains("Kelvor Disk Vantrel volume mounted: " + mountPoint));
    EXPECT_EQ(sink_.DriveEvents(), (std::vector<std::string>{"mapDrive '' 2667 " + mountPoint + " 0"}));

    const std::string data = RandomBytes(300 * 1024 + 7);
    const std::string local = dir_.Path() + "/original.bin";
    WriteWhole(local, data);
    std::filesystem::copy_file(local, mountPoint + "/copied.bin");
    // The kernel may hand over the release after close returned: the upload
    // is done once the format disk knows the file and the queue is empty.
    KelvorDiskAsync* queue = Running()->GetQueue();
    KelvorDiskBase* formatDisk = Running()->GetFormatDisk();
    ASSERT_TRUE(Eventually(
        [&] {
            const std::unique_ptr<DirectoryEntry> entry(formatDisk->GetDirectoryEntry("/copied.bin"));
            return entry != nullptr && queue->QueuedOperationCount() == 0;
        },
        std::chrono::minutes(2)));

    // A reader of its own, starting from an empty cache folder.
    KDTestStack::Settings settings;
    settings.bucket = buckets_.front()->Name();
    settings.cacheFolder = dir_.Path() + "/reader-cache";
    settings.mountPath = dir_.Path() + "/reader-mnt";
    KDTestStack::WriteSettingsFile(dir_.Path() + "/reader.xml", settings);
    {
        KDTestStack reader(dir_.Path() + "/reader.xml", dir_.Path() + "/reader-temp");
        reader.Mount();
        EXPECT_TRUE(ReadWhole(settings.mountPath + "/copied.bin") == data);
    }

    manager_->UnmapDriveAsync(Running());
    Drain();
    EXPECT_FALSE(MountedAt(mountPoint));
    EXPECT_TRUE(sysLog_->Contains("Kelvor Disk Vantrel volume unmounted: " + mountPoint));
    manager_->UnmapDriveAsync(Running());
    Drain();
    EXPECT_EQ(sink_.DriveEvents(), (std::vector<std::string>{"mapDrive '' 2667 " + mountPoint + " 0",
                                                             "unmapDrive " + mountPoint, "unmapDrive " + mountPoint}));
    int unmountLines = 0;
    for (const std::string& line : sysLog_->Lines()) unmountLines += line.find("volume unmounted") != std::string::npos;
    EXPECT_EQ(unmountLines, 1);
}

TEST_F(DriveMappingStoreTest, AnEmptyMountPathOrForbiddenMappingMountsNothingAndRaisesNoMapDrive) {
    const std::string mountPoint = MountPoint(0);
    SetMountPath("");
    Start(true);
    Drain();
    EXPECT_FALSE(Running()->IsDriveMapped());
    Stop();
    {
        KAutoMutex guard(&manager_->GetManagerLock());
        disks_[0]->bucketDisabledFeatures.value = bfDriveMapping;
        disks_[0]->networkDrive.Set(PlatformVersionLinux, mountPoint.c_str());
    }
    Start(true);
    Drain();
    EXPECT_FALSE(MountedAt(mountPoint));
    EXPECT_FALSE(Running()->IsDriveMapped());
    const std::string name = disks_[0]->GetDisplayName().GetString();
    EXPECT_TRUE(Printed("Drive mapping failed: Drive mapping not allowed for online disk \"" + name + "\""));
    for (const std::string& event : sink_.DriveEvents()) EXPECT_EQ(event.rfind("mapDrive", 0), std::string::npos);
    EXPECT_TRUE(VolumeLines().empty());
}

// RemapDrive of another id does nothing; of the running disk it unmounts,
// then mounts. UpdateNetworkDrives raises "mapDrive" again and mounts nothing.
TEST_F(DriveMappingStoreTest, RemapUnmountsThenMountsAndUpdateNetworkDrivesOnlyRaisesTheEvent) {
    const std::string mountPoint = MountPoint(0);
    const std::string mapDrive = "mapDrive '' 2667 " + mountPoint + " 0";
    Start(true);
    Drain();
    manager_->RemapDrive(disks_[0]->bucketID.value + 1000);
    Drain();
    EXPECT_EQ(sink_.DriveEvents(), (std::vector<std::string>{mapDrive}));
    manager_->RemapDrive(disks_[0]->bucketID.value);
    Drain();
    EXPECT_TRUE(MountedAt(mountPoint));
    EXPECT_EQ(VolumeLines(), (std::vector<std::string>{"Kelvor Disk Vantrel volume mounted: " + mountPoint,
                                                       "Kelvor Disk Vantrel volume unmounted: " + mountPoint,
                                                       "Kelvor Disk Vantrel volume mounted: " + mountPoint}));
    manager_->UnmapDriveAsync(Running());
    Drain();
    manager_->UpdateNetworkDrives();
    Drain();
    EXPECT_FALSE(MountedAt(mountPoint));
    EXPECT_EQ(sink_.DriveEvents(), (std::vector<std::string>{mapDrive, "unmapDrive " + mountPoint, mapDrive,
                                                             "unmapDrive " + mountPoint, mapDrive}));
}

TEST_F(DriveMappingStoreTest, StartDrivesMountsEveryDiskAndShutdownDrivesUnmountsThemAll) {
    AddDisk();
    AddDisk();
    for (int n = 0; n < 3; ++n) Start(false, n);
    Drain();
    EXPECT_TRUE(sink_.DriveEvents().empty());
    manager_->StartDrives();
    Drain();
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(MountedAt(MountPoint(n))) << n;
    manager_->ShutdownDrives();
    std::vector<std::string> expected;
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(MountedAt(MountPoint(n))) << n;
        expected.push_back("mapDrive '' 2667 " + MountPoint(n) + " 0");
    }
    for (int n = 0; n < 3; ++n) expected.push_back("unmapDrive " + MountPoint(n));
    EXPECT_EQ(sink_.DriveEvents(), expected);
}

// A shell whose working directory is inside the mount keeps it busy: the
// shut-down still returns in time and leaves no mount at the path, and the
// disk mounts again at its next start.
TEST_F(DriveMappingStoreTest, ShuttingDownADiskWhoseMountIsBusyDetachesItAndALaterStartMountsAgain) {
    const std::string mountPoint = MountPoint(0);
    Start(true);
    Drain();
    ASSERT_TRUE(MountedAt(mountPoint));
    KDTestProcess shell({"sh", "-c", "cd \"$0\" && pwd && read line", mountPoint});
    ASSERT_EQ(shell.ReadLine(std::chrono::seconds(30)), mountPoint);

    const auto begin = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kShutdownLimit);
    EXPECT_EQ(Running(), nullptr);
    EXPECT_FALSE(MountedAt(mountPoint));
    EXPECT_EQ(kill(shell.Pid(), 0), 0);  // the shell lives on in its detached folder
    shell.Stop();

    Start(true);
    Drain();
    EXPECT_TRUE(MountedAt(mountPoint));
    EXPECT_TRUE(std::filesystem::is_directory(mountPoint));
}

// Mount paths that cannot serve: the mount fails ("Failed to mount volume"),
// "mapDrive" is still raised, the settings stay as they were and the disk
// keeps working without its drive.
struct BadMountCase {
    const char* name;
    std::string (*mountText)(const std::string& root);  // the mount path text under the test's folder
    bool mountPointMade;                                // the first token exists afterwards
};

class DriveMappingStoreBadPathTest : public DriveMappingStoreTest,
                                     public ::testing::WithParamInterface<BadMountCase> {};

TEST_P(DriveMappingStoreBadPathTest, TheMountFailsAndTheDiskStaysUsable) {
    const std::string root = dir_.Path();
    WriteWhole(root + "/file", "x");
    const std::string mountText = GetParam().mountText(root);
    SetMountPath(mountText);
    Start(true);
    Drain();
    const std::string mountPoint = mountText.substr(0, mountText.find(' '));
    EXPECT_FALSE(MountedAt(mountPoint));
    EXPECT_FALSE(Running()->IsDriveMapped());
    const std::vector<std::string> reports = ReportTexts();
    EXPECT_NE(std::find(reports.begin(), reports.end(), "Failed to mount volume"), reports.end());
    EXPECT_EQ(sink_.DriveEvents(), (std::vector<std::string>{"mapDrive '' 2667 " + mountText + " 0"}));
    EXPECT_FALSE(sysLog_->Contains("volume mounted"));
    {
        KAutoMutex guard(&manager_->GetManagerLock());
        EXPECT_EQ(std::string(disks_[0]->networkDrive.Get(PlatformVersionLinux).GetString()), mountText);
        EXPECT_FALSE(disks_[0]->linuxAllowOthers.Get());
    }
    struct stat info {};
    EXPECT_EQ(stat(mountPoint.c_str(), &info) == 0, GetParam().mountPointMade);
    ExpectUsable("/still-usable");
    Stop();
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    DriveMappingStoreTest, DriveMappingStoreBadPathTest,
    ::testing::Values(BadMountCase{"ARegularFile", [](const std::string& root) { return root + "/file"; }, true},
                      BadMountCase{"UnderAFile", [](const std::string& root) { return root + "/file/below"; }, false},
                      BadMountCase{"UnderAMissingFolder",
                                   [](const std::string& root) { return root + "/missing/deeper"; }, false},
                      BadMountCase{"AnOptionOutsideTheAllowList",
                                   [](const std::string& root) { return root + "/mnt -o suid"; }, false},
                      BadMountCase{"AllowOtherWithoutTheSetting",
                                   [](const std::string& root) { return root + "/mnt -o allow_other"; }, false}),
    [](const ::testing::TestParamInfo<BadMountCase>& info) { return std::string(info.param.name); });

// A mount of a process that was killed still sits at the path: it is
// detached and the disk mounted in its place.
TEST_F(DriveMappingStoreTest, AStaleMountOfAKilledProcessIsReplaced) {
    const std::string mountPoint = MountPoint(0);
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    const std::string holderCache = dir_.Path() + "/holder-cache";
    ASSERT_EQ(mkdir(holderCache.c_str(), 0700), 0);
    {
        KDTestProcess holder({KD_FUSE_MOUNT_HOLDER, mountPoint, holderCache});
        ASSERT_EQ(holder.ReadLine(std::chrono::seconds(30)), "mounted");
        kill(holder.Pid(), SIGKILL);
        holder.Stop();
    }
    struct stat info {};
    ASSERT_NE(stat(mountPoint.c_str(), &info), 0);  // the dead mount answers nothing

    Start(true);
    Drain();
    EXPECT_TRUE(Running()->IsDriveMapped());
    EXPECT_EQ(sink_.DriveEvents(), (std::vector<std::string>{"mapDrive '' 2667 " + mountPoint + " 0"}));
    EXPECT_TRUE(std::filesystem::is_directory(mountPoint));
    EXPECT_FALSE(std::filesystem::exists(mountPoint + "/held"));
    ExpectUsable("/after-the-stale-mount");
    Stop();
    EXPECT_FALSE(MountedAt(mountPoint));
}
