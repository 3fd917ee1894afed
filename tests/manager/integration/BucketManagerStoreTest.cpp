// Bucket managers on the local store: a personal advanced disk over the S3
// API with TLS, started and shut down through the disk manager.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "configuration/BucketConfig.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/KelvorDiskAdv.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFastMutex.h"
#include "foundation/KPathUtil.h"
#include "manager/BucketManager.h"
#include "manager/KelvorDiskManager.h"
#include "network/KDEndpoints.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/manager/integration/StoreManager.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestFuse.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/KDScaledClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

// Counts the names that do not start with a dot, so "." and ".." never enter the result. The tests
// compare two such counts, before and after a start, rather than rely on an absolute number. A
// folder that cannot be opened counts as empty.
int CountEntries(const char* folder) {
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    // The descriptor from opendir is still open while the folder is read, so it lists itself. With
    // 10 other descriptors open the loop counts 11 and the result is 10.
    return count - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

// Reads the name of each thread of this process from its comm file. A thread that ends between the
// listing and the open leaves the line empty, so it does not match a non-empty name.
int ThreadsNamed(const std::string& name) {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string line;
            std::getline(comm, line);
            count += line == name;
        }
        closedir(dir);
    }
    return count;
}

// Walks from the outermost exception through the inner ones, so a code matches at whatever depth
// it was wrapped. The chain ends at the first null inner pointer.
bool ChainHasCode(const KDException& e, int code) {
    for (const KDException* at = &e; at != nullptr; at = at->inner.get())
        if (at->code == code) return true;
    return false;
}

}  // namespace

// Member order matters here: members are destroyed in reverse, so the manager goes before the
// online check it points to, and the check before the script and clock it was built from.
class BucketManagerStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        bucket_ = KDTestStackBucket::Advanced();
        onlineCheck_.IsOnlineNow();
        BucketManagerParts parts;
        parts.clock = clock_;
        parts.onlineCheck = &onlineCheck_;
        manager_ = std::make_unique<StoreManager>(clock_, parts);
        auto config = std::make_unique<GlobalConfig>();
        config->cacheDirectory.Set((dir_.Path() + "/cache/").c_str());
        const KDTestSwift& swift = KDTestSwift::Get();
        config->amazonAccounts.PutRear(
            ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
        manager_->SetConfig(std::move(config));
        // Held to the end of SetUp, because the disk is added to a configuration the manager
        // already has.
        KAutoMutex guard(&manager_->GetManagerLock());
        disk_ = new BucketConfig;
        disk_->bucketName.Set(bucket_->Name().c_str());
        // The disk carries only the access key, the same one as the account entry above. The
        // secret key is given to the account alone.
        disk_->accessKey.Set(swift.S3AccessKey().c_str());
        disk_->accountType.Set(atAmazonPersonal);
        manager_->Config()->AddBucketConfig(disk_);
    }
    // The manager goes first, while the endpoints are still as the test left them. Pointing them
    // back afterwards keeps a test that changed them and ended early from affecting the next one.
    void TearDown() override {
        manager_.reset();
        PointStackAtStore();
    }

    // Takes the manager lock itself, and the guard gives it back when StartBucket throws, which
    // the failure tests depend on.
    void Start() {
        KAutoMutex guard(&manager_->GetManagerLock());
        manager_->StartBucket(disk_, false, false);
    }
    // Looks the bucket manager up by ID on each call, so no pointer from an earlier start is kept.
    // The disk must be running.
    void Stop() {
        KAutoMutex guard(&manager_->GetManagerLock());
        manager_->ShutdownBucket(manager_->GetBucketByID(disk_->bucketID.value));
    }
    std::string CacheDatabase() const { return dir_.Path() + "/cache/" + bucket_->Name() + "/cache.db"; }

    TempSystemFolders folders_;
    KDTestTempDir dir_;
    std::unique_ptr<KDTestStackBucket> bucket_;
    // Pauses between attempts cost little; the store sees real dates.
    std::shared_ptr<KDClock> clock_ = std::make_shared<KDScaledClock>(50);
    std::shared_ptr<KDFakeClock> onlineClock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    // Holds a reference to the clock above, so it has to be declared after it.
    std::shared_ptr<HostScript> script_ = std::make_shared<HostScript>(*onlineClock_);
    KelvorOnlineCheck onlineCheck_{script_->MakeHost(script_), onlineClock_};
    std::unique_ptr<StoreManager> manager_;
    BucketConfig* disk_ = nullptr;  // owned by the manager's configuration
};

TEST_F(BucketManagerStoreTest, StartBuildsTheCacheDatabaseAndQueueThreadAndShutdownReturnsToTheBaseline) {
    // One round first: what the process sets up once (TLS, resolver) stays.
    Start();
    Stop();
    // The baselines are taken after a full round and with the disk stopped, so one-time setup is
    // not mistaken for a leak.
    const int threads = CountEntries("/proc/self/task");
    const int descriptors = CountEntries("/proc/self/fd");
    Start();
    struct stat info;
    EXPECT_EQ(stat(CacheDatabase().c_str(), &info), 0);
    // The thread names itself once it runs.
    EXPECT_TRUE(Eventually([] { return ThreadsNamed("KDAsync") == 1; }));
    Stop();
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
    // Checked once without waiting: the thread must be gone by the time Stop returns.
    EXPECT_EQ(ThreadsNamed("KDAsync"), 0);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
    // Succeeds only if the database file is still on disk after the shutdown. On Linux an open
    // file can be renamed too, so it is the descriptor count above that shows it was closed.
    EXPECT_EQ(rename(CacheDatabase().c_str(), (CacheDatabase() + ".moved").c_str()), 0);
}

TEST_F(BucketManagerStoreTest, AWrongPasswordFailsWith92InTheChainAndLeavesNothingRunning) {
    Start();
    {
        // The block ends before Stop, which takes the same lock.
        KAutoMutex guard(&manager_->GetManagerLock());
        BucketManager* running = manager_->GetBucketByID(disk_->bucketID.value);
        ASSERT_NE(running, nullptr);
        auto* adv = dynamic_cast<KelvorDiskAdv*>(running->GetFormatDisk());
        ASSERT_NE(adv, nullptr);
        adv->SetBucketPassword("", "first password", false, nullptr);
    }
    Stop();
    // Changed while the disk is stopped, so the next start meets a password other than the one set
    // on the running disk.
    disk_->encryptionKey.Set("another password");
    const int threads = CountEntries("/proc/self/task");
    std::optional<KDException> failure = CaughtException([&] { Start(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(ChainHasCode(*failure, xIncorrectBucketPassword))
        << failure->code << " " << failure->message.GetString();
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

TEST_F(BucketManagerStoreTest, ChangeBucketPasswordAnswersTrueAndFalseForAWrongOldPassword) {
    Start();
    // Held to the end of the test body, so this test does not call Stop; TearDown drops the
    // manager once the guard is gone.
    KAutoMutex guard(&manager_->GetManagerLock());
    BucketManager* running = manager_->GetBucketByID(disk_->bucketID.value);
    ASSERT_NE(running, nullptr);
    EXPECT_TRUE(running->ChangeBucketPassword("", "first password", false, nullptr));
    EXPECT_FALSE(running->ChangeBucketPassword("not the password", "second", false, nullptr));
    // Passes only if the refused change left the password alone, since "first password" must still
    // be accepted as the old one.
    EXPECT_TRUE(running->ChangeBucketPassword("first password", "second", false, nullptr));
}

// The store cannot be used during the start: the start fails with the
// store's failure and leaves no thread, no bucket manager and no open cache
// database behind.
TEST_F(BucketManagerStoreTest, AStoreThatCannotBeUsedDuringTheStartRollsTheStartBack) {
    // Taken before the relay exists, so the relay has to be destroyed before the final comparison.
    const int descriptors = CountEntries("/proc/self/fd");
    std::unique_ptr<KDTestPeer> relay = std::make_unique<KDTestPeer>("store_relay");
    relay->Script(R"([{"responses": [{"status": 503, "times": -1}]}])");
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The cases run in order on shared endpoints. The second first points back at the store;
    // otherwise the refused port of the first would fail the start before any certificate was
    // looked at.
    const std::vector<Case> cases = {
        {"connection refused", [] { LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, "127.0.0.1:9"); }},
        {"certificate of another CA",
         [] {
             PointStackAtStore();
             LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, "");
         }},
        {"503 from the store", [&] { PointStackAtStore(relay->Host()); }},
    };
    // Counted with the relay already up, so threads it may run are on both sides of the
    // comparison.
    const int threads = CountEntries("/proc/self/task");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const CaughtKDException caught = ThrownBy([&] { Start(); });
        EXPECT_TRUE(bool(caught));
        EXPECT_EQ(manager_->CountBucketManagers(), 0);
        EXPECT_EQ(ThreadsNamed("KDAsync"), 0);
        EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    }
    PointStackAtStore();
    relay.reset();
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
}

// A map job mounts the disk at its mount path through FUSE; a file written
// there reads back; shutting the disk down unmounts it, and a later start
// mounts again.
TEST_F(BucketManagerStoreTest, AMapJobMountsTheDiskAndShutdownUnmountsIt) {
    std::string why;
    if (!FuseMountsPossible(&why)) GTEST_SKIP() << why;
    const std::string mountPoint = dir_.Path() + "/mnt";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    disk_->networkDrive.Set(PlatformVersionLinux, mountPoint.c_str());
    disk_->bucketDisabledFeatures.value = 0;
    // The second round shows that the same path can be mounted again after an unmount.
    for (int round = 0; round < 2; ++round) {
        {
            KAutoMutex guard(&manager_->GetManagerLock());
            // Start() passes false as the second argument; true asks for the map job, so the call
            // is made directly here.
            manager_->StartBucket(disk_, true, false);
        }
        // The wait happens after the lock is released, so a job that needs the lock cannot stall
        // it. The queue is then unpaused for later jobs.
        ASSERT_TRUE(manager_->GetDriveMapper().PauseAndDrain());
        manager_->GetDriveMapper().UnpauseQueue();
        // Without this wait the file could land in the plain folder under the mount point and
        // still read back correctly.
        ASSERT_TRUE(Eventually([&] { return MountedAt(mountPoint); }));
        // Name and text both carry the round, as in round-0.txt and round-1.txt, so the second
        // round cannot pass on the first one's file.
        const std::string file = mountPoint + "/round-" + std::to_string(round) + ".txt";
        {
            // The block closes the stream, so the text is flushed before it is read back.
            std::ofstream out(file, std::ios::binary);
            out << "written through the mount " << round;
        }
        std::ifstream in(file, std::ios::binary);
        std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(back, "written through the mount " + std::to_string(round));
        // Closed before Stop because an open file can keep a mount busy.
        in.close();
        Stop();
        EXPECT_TRUE(Eventually([&] { return !MountedAt(mountPoint); }));
    }
}
