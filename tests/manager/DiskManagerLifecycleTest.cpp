// The disk manager's start-up, shut-down and tick with the login stood in
// for: bucket starts in order and their undoing, the state, the events and
// system-log lines, the tick's order, the update check's schedule, the update
// answers, the routing of sync events and the usage bits.
#include <gtest/gtest.h>

#include <thread>

#include "configuration/BackupDirectoryConfig.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/SecretWatch.h"

namespace {

// Each test gets a fresh manager whose login does nothing, so Startup goes straight on to the
// disks. The manager's journal then holds plain lines such as "login first", "start 5" or "think
// 5", and the tests compare those lines to prove both what ran and in what order.
class DiskManagerLifecycle : public ::testing::Test {
protected:
    DiskManagerLifecycle() {
        manager_->fakeLogin = [](bool) {};
    }

    // Installs a configuration of count disks and returns their ids.
    std::vector<int> Configure(int count) {
        // The ids are read before the move, because config is null once SetConfig has been handed
        // the pointer.
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(count);
        const std::vector<int> ids = BucketIds(*config);
        manager_->SetConfig(std::move(config));
        return ids;
    }
    // This is the clock the manager was built with, so times computed in a test can be compared
    // exactly with the manager's schedule.
    time_t Now() { return clock_->WallTime(); }

    // The order of these members matters: they are destroyed from the bottom up, so the manager
    // goes first, while the sink it points to and the temporary folders still exist.
    TempSystemFolders folders_;
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    RecordingSink sink_;
    std::unique_ptr<RecordingDiskManager> manager_ = std::make_unique<RecordingDiskManager>(&sink_, clock_);
};

// The empty journal is what shows that the check on the configuration comes before the login,
// since a login attempt would have left a line.
TEST_F(DiskManagerLifecycle, StartupWithoutAConfigurationFailsBeforeTheLogin) {
    const CaughtKDException failure = ThrownBy([&] { manager_->Startup(); });
    EXPECT_EQ(failure.code, xAssertFailed);
    EXPECT_EQ(failure.message, "globalConfig != NULL");
    EXPECT_TRUE(manager_->journal.Lines().empty());
    EXPECT_EQ(manager_->GetManagerState(), msUnconfigured);
}

TEST_F(DiskManagerLifecycle, StartupLogsInStartsEveryDiskInOrderAndSaysSo) {
    ScopedSysLogCapture sysLog;
    const std::vector<int> ids = Configure(2);
    manager_->Startup();
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    // One change event is raised for the whole start, not one for each disk.
    EXPECT_EQ(sink_.changed.load(), 1);
    EXPECT_TRUE(sysLog->Contains("Connection established to storage provider."));
    const std::vector<std::string> expected = {"login first", "start " + std::to_string(ids[0]),
                                               "start " + std::to_string(ids[1])};
    EXPECT_EQ(manager_->journal.Lines(), expected);
    EXPECT_EQ(manager_->CountBucketManagers(), 2);
    EXPECT_NE(manager_->GetBucketByID(ids[1]), nullptr);
    // An id that belongs to no running disk gives a null pointer and no exception, so callers must
    // test the result.
    EXPECT_EQ(manager_->GetBucketByID(ids[1] + 1000), nullptr);
}

TEST_F(DiskManagerLifecycle, StartupOnAStartedManagerOnlySaysSo) {
    Configure(1);
    manager_->Startup();
    const std::vector<std::string> before = manager_->journal.Lines();
    // The watch is created after the first start, so the message searched for below can only come
    // from the second one.
    SecretWatch watch;
    manager_->Startup();
    EXPECT_EQ(manager_->journal.Lines(), before);
    EXPECT_EQ(sink_.changed.load(), 1);
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    EXPECT_NE(watch.Everything().find("Startup() called on manager but state is already started."), std::string::npos);
}

// The second disk is made to fail. Its start line is written before the failure, then the first
// disk is shut down again, and the failed one gets no shutdown line. The exception carries the
// failing disk's id in activityID, which is how a caller learns which disk was at fault.
TEST_F(DiskManagerLifecycle, AFailingDiskStopsTheStartedOnesAndNamesItself) {
    const std::vector<int> ids = Configure(2);
    manager_->failingBuckets = {ids[1]};
    const std::optional<KDException> failure = CaughtException([&] { manager_->Startup(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->activityID, ids[1]);
    const std::vector<std::string> expected = {"login first", "start " + std::to_string(ids[0]),
                                               "start " + std::to_string(ids[1]), "shutdown " + std::to_string(ids[0])};
    EXPECT_EQ(manager_->journal.Lines(), expected);
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
    // A start that was undone raises no change event, because the state is msConfigured before and
    // after it.
    EXPECT_EQ(sink_.changed.load(), 0);
}

TEST_F(DiskManagerLifecycle, ADiskFailingWithAnotherExceptionStillStopsTheStartedOnes) {
    const std::vector<int> ids = Configure(2);
    // This disk is picked by name and throws a std::runtime_error instead of a KDException. The
    // undoing must therefore not depend on the exception's type, and the exception must reach the
    // caller unchanged.
    manager_->foreignFailingNames = {"disk-1"};
    EXPECT_THROW(manager_->Startup(), std::runtime_error);
    const std::vector<std::string> expected = {"login first", "start " + std::to_string(ids[0]),
                                               "start " + std::to_string(ids[1]), "shutdown " + std::to_string(ids[0])};
    EXPECT_EQ(manager_->journal.Lines(), expected);
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
}

TEST_F(DiskManagerLifecycle, ALoginFailureStartsNothing) {
    Configure(1);
    manager_->fakeLogin = [](bool) { KD_THROW_MSG(xAccountLoginFailed, "Unable to login."); };
    EXPECT_EQ(ThrownBy([&] { manager_->Startup(); }).code, xAccountLoginFailed);
    // The login line is there although the login threw, so the journal records the attempt, not
    // its success.
    EXPECT_EQ(manager_->journal.Lines(), std::vector<std::string>{"login first"});
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
}

// Shutdown takes the disks in start order, not in reverse. It also drops the settings while the
// state stays msConfigured, so IsConfigured and GetManagerState answer different questions here
// and neither can replace the other.
TEST_F(DiskManagerLifecycle, ShutdownStopsTheDisksAndTheNextTickDoesNothing) {
    const std::vector<int> ids = Configure(2);
    manager_->Startup();
    manager_->journal.Clear();
    manager_->Shutdown();
    const std::vector<std::string> expected = {"shutdown " + std::to_string(ids[0]),
                                               "shutdown " + std::to_string(ids[1])};
    EXPECT_EQ(manager_->journal.Lines(), expected);
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
    EXPECT_FALSE(manager_->IsConfigured());
    EXPECT_FALSE(manager_->IsActive());
    manager_->journal.Clear();
    const time_t scheduled = manager_->GetNextUpdateCheckTime();
    // This moment lies far beyond the 300 s of the first update check, so a tick that still did
    // its work would have moved the schedule.
    manager_->Think(Now() + 100000);
    EXPECT_TRUE(manager_->journal.Lines().empty());
    EXPECT_EQ(manager_->GetNextUpdateCheckTime(), scheduled);
}

TEST_F(DiskManagerLifecycle, TheTickWalksTheDisksInStartOrder) {
    const std::vector<int> ids = Configure(3);
    manager_->Startup();
    manager_->journal.Clear();
    manager_->Think(Now());
    std::vector<std::string> expected;
    for (int id : ids) expected.push_back("think " + std::to_string(id));
    EXPECT_EQ(manager_->journal.Lines(), expected);
}

// The first check waits 300 s after creation and for an idle tick; the
// interval before any login is the default day, not every tick.
TEST_F(DiskManagerLifecycle, TheUpdateCheckWaitsForItsTimeAndAnIdleTick) {
    Configure(1);
    manager_->Startup();
    const time_t created = Now();
    EXPECT_EQ(manager_->GetNextUpdateCheckTime(), created + KelvorDiskManager::kFirstUpdateCheckDelay);
    // A tick at exactly the scheduled second does not move the schedule yet, although the disk is
    // idle; the time has to be past.
    manager_->Think(created + 300);
    EXPECT_EQ(manager_->GetNextUpdateCheckTime(), created + 300);
    // The check is overdue from here on, but one active disk makes the whole manager active and
    // holds it back without losing it.
    manager_->lastStarted->active = true;
    EXPECT_TRUE(manager_->IsActive());
    manager_->Think(created + 301);
    EXPECT_EQ(manager_->GetNextUpdateCheckTime(), created + 300);
    manager_->lastStarted->active = false;
    manager_->Think(created + 302);
    // The next check counts from the tick that ran this one, not from the time it was due: 302 +
    // 86400 gives 86702 s after creation, not 86700.
    EXPECT_EQ(manager_->GetNextUpdateCheckTime(), created + 302 + 86400);
    // The tick above set off a check, so the updater is stopped while the manager and its sink are
    // still alive.
    manager_->GetUpdater().Shutdown();
}

TEST_F(DiskManagerLifecycle, UpdateAnswersPrintAndRunNothing) {
    Configure(1);
    SecretWatch watch;
    // An informational message stays away from the front end, while the warning after it is
    // reported with the code xUpdateCheckInfo. The offer of a new version has a code of its own.
    manager_->OnUpdateMessage(etInformational, "quiet note");
    EXPECT_TRUE(watch.FrontEnd().Reports().empty());
    manager_->OnUpdateMessage(etWarning, "feed failed");
    manager_->OnUpdateAvailable(200, "2.0", "https://example.test/kd-2.0.deb", "/tmp/kd-2.0.deb");
    const std::vector<FrontEndRecorder::Report> reports = watch.FrontEnd().Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, xUpdateCheckInfo);
    EXPECT_EQ(reports[1].code, xSoftwareUpdateAvailable);
    EXPECT_EQ(reports[1].text, "A new version of Kelvor Disk Vantrel is available: 2.0");
    EXPECT_TRUE(manager_->journal.Lines().empty());
    // After a shutdown the same offer is dropped, so the count below stays at two.
    manager_->Shutdown();
    manager_->OnUpdateAvailable(200, "2.0", "https://example.test/kd-2.0.deb", "/tmp/kd-2.0.deb");
    EXPECT_EQ(watch.FrontEnd().Reports().size(), 2u);
}

// The events are created with new and never freed here, so OnEvent has to take ownership on every
// path. Of the four calls only the second counts as delivered: the first comes before the start,
// the third names an id that is not running, and the last passes null, which must be tolerated.
TEST_F(DiskManagerLifecycle, ASyncEventReachesItsRunningDiskOrIsDeleted) {
    const std::vector<int> ids = Configure(1);
    manager_->OnEvent(0, new SyncFileSystemEvent(ids[0], false, fseFile, fsoCreated, "/l/a", fcsThisDisk, "/l", "/r"));
    EXPECT_EQ(manager_->delivered.load(), 0);
    manager_->Startup();
    manager_->OnEvent(0, new SyncFileSystemEvent(ids[0], false, fseFile, fsoCreated, "/l/a", fcsThisDisk, "/l", "/r"));
    manager_->OnEvent(0,
                      new SyncFileSystemEvent(ids[0] + 7, false, fseFile, fsoCreated, "/l/a", fcsThisDisk, "/l", "/r"));
    manager_->OnEvent(0, nullptr);
    EXPECT_EQ(manager_->delivered.load(), 1);
}

// Sync events arrive on their own threads while the disks start and stop;
// the sanitizers watch the hand-overs.
TEST_F(DiskManagerLifecycle, EventsFromEightThreadsWhileDisksStartAndStop) {
    const std::vector<int> ids = Configure(3);
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                // Adding the thread number spreads the threads over the disks: with three ids,
                // thread 4 begins at index 4 % 3 = 1 and then moves on by one each time.
                const int bucket = ids[size_t(i + t) % ids.size()];
                manager_->OnEvent(
                    0, new SyncFileSystemEvent(bucket, false, fseFile, fsoModified, "/l/x", fcsThisDisk, "/l", "/r"));
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        // Shutdown drops the configuration, so each round has to install a new one before it can
        // start again.
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(0);
        for (int id : ids) {
            auto* disk = new BucketConfig;
            disk->bucketName.value = ("disk-" + std::to_string(id)).c_str();
            config->AddBucketConfig(disk);
            // Set after AddBucketConfig so that this value is the one that stays; the posting
            // threads keep using the ids taken before the loop.
            disk->bucketID.value = id;  // the same ids every round
        }
        manager_->SetConfig(std::move(config));
        manager_->Startup();
        manager_->Think(Now());
        manager_->Shutdown();
    }
    stop = true;
    // The threads must be joined before the vector is destroyed, because destroying a joinable
    // std::thread ends the process. They also use the manager, which has to outlive them.
    for (std::thread& poster : posters) poster.join();
    // Events that arrive between a shutdown and the next start are dropped, so no exact number can
    // be expected.
    EXPECT_GT(manager_->delivered.load(), 0);
}

// Signing and bandwidth reporting are independent of each other: atOrvane has a reporter but no
// signer, and atAmazonPersonal has neither. Callers must expect null from both getters.
TEST_F(DiskManagerLifecycle, TheSignerServesOnlyTheServicesAccounts) {
    const struct {
        BucketAccountType type;
        bool signs;
        bool reports;
    } cases[] = {{atAmazonPersonal, false, false},
                 {atSharedS3, true, true},
                 {atOrvane, false, true},
                 {atGoogleStorage, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(manager_->GetRequestSigner(c.type) != nullptr, c.signs);
        EXPECT_EQ(manager_->GetBandwidthReporter(c.type) != nullptr, c.reports);
    }
}

TEST(DiskManagerUsage, UsageBitsFollowTheConfiguration) {
    const auto withJob = [](BucketConfig* disk, BackupJobType type) {
        auto* job = new BackupJobConfig;
        job->backupJobType.value = type;
        disk->AddBackupJobConfig(job);
    };
    // Each case names bits that must be set and bits that must be clear; a bit in neither mask is
    // not checked. The second case requires 0x609 and forbids 0x880, so a stray 0x2 there would
    // pass.
    const struct {
        const char* name;
        std::function<void(GlobalConfig&)> build;
        int64_t required;
        int64_t absent;
    } cases[] = {
        {"empty", [](GlobalConfig&) {}, 0, 0xfff},
        {"two disks, a sync folder, a block job",
         [&](GlobalConfig& c) {
             c.buckets.GetFirst()->syncConfig.PutRear(new BackupDirectoryConfig);
             withJob(c.buckets.GetAt(1), bjtBlock);
         },
         0x1 | 0x8 | 0x200 | 0x400, 0x80 | 0x800},
        {"two jobs of both kinds on a mapped disk",
         [&](GlobalConfig& c) {
             c.buckets.GetFirst()->networkDrive.mountPath.value = "/mnt/kd";
             withJob(c.buckets.GetFirst(), bjtBlock);
             withJob(c.buckets.GetFirst(), bjtFileByFile);
         },
         0x1 | 0x2 | 0x4 | 0x80 | 0x400 | 0x800, 0x200},
        {"proxy, key and limit",
         [](GlobalConfig& c) {
             c.proxyServer.enabled.value = true;
             c.buckets.GetFirst()->encryptionKey.value = "key";
             c.downloadLimit.enableLimit.value = true;
         },
         0x10 | 0x20 | 0x40, 0x1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other cases need two disks, because one of them reaches for GetAt(1). The name is
        // compared as a std::string, since comparing the char pointers would compare addresses.
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(std::string(c.name) == "empty" ? 0 : 2);
        c.build(*config);
        const int64_t flags = KelvorDiskManager::GetConfigUsageFlags(config.get());
        // Comparing with the whole mask demands every required bit; testing for non-zero would be
        // satisfied by a single one.
        EXPECT_EQ(flags & c.required, c.required) << std::hex << flags;
        EXPECT_EQ(flags & c.absent, 0) << std::hex << flags;
    }
}

}  // namespace
