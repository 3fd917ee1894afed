// Bucket managers over the in-memory store: start, failure and its undoing,
// shut-down, reconfiguration, the tick and the backup vaults.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "blockbackup/GarbageCollector.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/KelvorDiskAsync.h"
#include "tests/manager/BucketManagerFixture.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Two different well-formed GUIDs of 32 hexadecimal digits. VaultBookkeeping shows the limits of
// that form: 31 digits, 33 digits, other letters and path characters are refused.
const char* const kVault = "00112233445566778899aabbccddeeff";
const char* const kOtherVault = "ffeeddccbbaa99887766554433221100";

}  // namespace

// The name depends on the settings alone, so no bucket manager has to be built or started. The
// literal pins the "fchg-" prefix and the lower-case digits, and a change in how the two values
// enter the hash makes it fail.
TEST(BucketManagerChannelTest, ChannelNameIsTheMd5OfBucketNameAndAccessKey) {
    BucketConfig config;
    config.bucketName.value = "b";
    config.accessKey.value = "k";
    EXPECT_STREQ(BucketManager::GetFileChangesChannelName(&config).GetString(),
                 "fchg-7e7ec59d1f4b21021577ff562dc3d48b");
}

TEST_F(BucketManagerTest, StartBuildsDiskQueueAndSyncAndShutdownReleasesThemAndTheirThreads) {
    BucketConfig* disk = AddDisk("disk-a");
    // One round first: a sanitizer's own thread starts with the first thread.
    Start(disk);
    {
        // These tests hold the manager lock around ShutdownBucket. The inner block gives it back
        // before Start runs again.
        KAutoMutex guard(&Manager().GetManagerLock());
        Manager().ShutdownBucket(&Running(disk));
    }
    // Drops the lines of the first round, so that the exact comparison and the counts of one below
    // see the second round alone.
    journal.lines.clear();
    // Read while no bucket runs. The count after the shutdown must come back to this number, so a
    // thread left running would show as one too many.
    const int baseline = ThreadCount();
    Start(disk);
    BucketManager& bucket = Running(disk);
    EXPECT_TRUE(bucket.IsStarted());
    ASSERT_NE(bucket.GetFormatDisk(), nullptr);
    ASSERT_NE(bucket.GetQueue(), nullptr);
    // With asynchronous operations on, callers are handed the queue as their disk. The test that
    // switches them off gets the format disk instead.
    EXPECT_EQ(bucket.GetKelvorDisk(), bucket.GetQueue());
    EXPECT_GT(ThreadCount(), baseline);  // the queue's thread
    // Comparing the whole list fixes the order, sync before the watch, and rules out further
    // steps.
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"sync startup", "watch " + std::to_string(disk->bucketID.value)}));
    {
        KAutoMutex guard(&Manager().GetManagerLock());
        Manager().ShutdownBucket(&bucket);
    }
    // The reference "bucket" is not used from here on, since ShutdownBucket has taken that manager
    // away. The checks rest on counts and on the journal.
    EXPECT_EQ(Manager().CountBucketManagers(), 0);
    EXPECT_EQ(ThreadCount(), baseline);
    EXPECT_EQ(journal.Count("sync shutdown"), 1);
    EXPECT_EQ(journal.Count("unwatch " + std::to_string(disk->bucketID.value)), 1);
}

TEST_F(BucketManagerTest, AnAdvancedDiskCollectsVaultChunksWithTheEnginesCollector) {
    BucketConfig* disk = AddDisk("disk-a");
    Start(disk);
    auto* advanced = dynamic_cast<KelvorDiskAdv*>(Running(disk).GetFormatDisk());
    // An assertion rather than an expectation, because the next check dereferences the pointer.
    ASSERT_NE(advanced, nullptr);
    EXPECT_NE(dynamic_cast<GarbageCollector*>(&advanced->GarbageCollector()), nullptr);
    KAutoMutex guard(&Manager().GetManagerLock());
    Manager().ShutdownBucket(&Running(disk));
}

// Switching the operations off changes which disk callers get, not whether the queue is built: the
// archive cleanup still goes through it.
TEST_F(BucketManagerTest, WithoutAsyncOperationsTheFormatDiskIsActiveAndTheQueueStillCarriesCleanups) {
    BucketConfig* disk = AddDisk("disk-a");
    disk->asyncOperations.value = false;
    Start(disk);
    BucketManager& bucket = Running(disk);
    EXPECT_EQ(bucket.GetKelvorDisk(), static_cast<KelvorDiskAPI*>(bucket.GetFormatDisk()));
    ASSERT_NE(bucket.GetQueue(), nullptr);
    const long due = bucket.GetNextArchiveCleanupTime();
    // A paused queue keeps what it is given, so the count of 1 can be read without racing the
    // queue's thread. Think takes the time as an argument, which lets the test jump straight to
    // the due second.
    bucket.GetQueue()->PauseQueuedOperations();
    bucket.Think(due);
    EXPECT_EQ(bucket.GetQueue()->QueuedOperationCount(), 1);
}

// Each start step in turn fails: what was built is released, no thread stays
// and the manager holds no bucket manager.
TEST_F(BucketManagerTest, AFailingStartStepReleasesEverythingBuilt) {
    // A null message means that only the throw is checked, not its text. The journal field holds
    // the lines expected from the failing start, with the bucket ID cut from a watch line.
    struct Case {
        const char* name;
        std::function<void(BucketManagerTest&, BucketConfig&)> arrange;
        const char* message;
        std::vector<std::string> journal;
    };
    // The cases follow the order of the start. The first three fail before sync begins and leave
    // no lines. The sync manager is shut down even when its own startup threw, and a refused watch
    // undoes sync but brings no "unwatch".
    const std::vector<Case> cases = {
        {"disk set-up", [](BucketManagerTest& t, BucketConfig&) { t.failSetup = true; }, "Missing access key", {}},
        {"queue", [](BucketManagerTest& t, BucketConfig&) { t.failQueue = true; }, nullptr, {}},
        {"backup job type",
         [](BucketManagerTest&, BucketConfig& d) {
             auto* job = new BackupJobConfig;
             job->backupJobType.value = static_cast<BackupJobType>(2);
             d.AddBackupJobConfig(job);
         },
         "Unknown backupJobType",
         {}},
        {"sync manager",
         [](BucketManagerTest& t, BucketConfig&) { t.failSync = true; },
         "sync does not start",
         {"sync startup", "sync shutdown"}},
        {"cloud-side registration",
         [](BucketManagerTest& t, BucketConfig&) { t.Manager().failWatch = true; },
         "monitor refused",
         {"sync startup", "watch", "sync shutdown"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the flags of the case before must be cleared. A leftover
        // failSetup would stop the later starts at the disk set-up and hide the step under test.
        failSetup = failQueue = failSync = false;
        Manager().failWatch = false;
        journal.lines.clear();
        BucketConfig* disk = AddDisk((std::string("disk-") + std::to_string(disks)).c_str());
        c.arrange(*this, *disk);
        // Taken per case and after the arranging, so that only threads begun by the failing start
        // can make a difference.
        const int baseline = ThreadCount();
        const CaughtKDException caught = ThrownBy([&] { Start(disk); });
        EXPECT_TRUE(bool(caught));
        if (c.message != nullptr) {
            EXPECT_EQ(caught.message, c.message);
        }
        EXPECT_EQ(Manager().CountBucketManagers(), 0);
        EXPECT_EQ(ThreadCount(), baseline);
        std::vector<std::string> seen;
        // The bucket ID differs by case, so "watch 5" is cut to "watch". The search is anchored at
        // position 0, so an "unwatch 5" would stay whole and fail the comparison.
        for (const std::string& line : journal.lines) seen.push_back(line.rfind("watch ", 0) == 0 ? "watch" : line);
        EXPECT_EQ(seen, c.journal);
    }
}

// The settings may hold twins; the clash is found only when the second one starts. Names are
// compared with their case, so "disk-a" starts beside "Disk-A" and the count ends at 2.
TEST_F(BucketManagerTest, ASecondDiskWithTheSameNameFailsWith105AndTheFirstKeepsRunning) {
    BucketConfig* first = AddDisk("Disk-A");
    BucketConfig* twin = AddDisk("Disk-A");
    BucketConfig* otherCase = AddDisk("disk-a");
    Start(first);
    const CaughtKDException caught = ThrownBy([&] { Start(twin); });
    EXPECT_EQ(caught.code, xDuplicateBucketInConfig);
    EXPECT_EQ(caught.message,
              "The configuration contains two online disks named Disk-A. Kelvor Disk Vantrel will consolidate them "
              "into one.");
    EXPECT_TRUE(Running(first).IsStarted());
    Start(otherCase);
    EXPECT_EQ(Manager().CountBucketManagers(), 2);
}

TEST_F(BucketManagerTest, BadBucketNamesAreRefusedWith29BeforeAnyFolderExists) {
    // The list includes an absolute path, "." and ".." parts, a backslash, a NUL and a name of
    // 1000 characters. The explicit length 3 matters: built from the literal alone, the string
    // would end at the NUL and become "a".
    const std::vector<std::string> names = {
        "", "/abs", "a/../b", "a/./b", "a\\b", std::string("a\0b", 3), std::string(1000, 'n')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        // The bad name goes straight into the settings afterwards. Passed on as a C string, "a\0b"
        // would be cut to "a" and the NUL case would test nothing.
        BucketConfig* disk = AddDisk("placeholder");
        CStr text;
        for (char c : name) text += c;  // keeps an inner NUL
        disk->bucketName.value = text;
        const int before = disks;
        const CaughtKDException caught = ThrownBy([&] { Start(disk); });
        EXPECT_EQ(caught.code, xInvalidSettingsData);
        EXPECT_EQ(disks, before);  // no format disk was made
        EXPECT_EQ(Manager().CountBucketManagers(), 0);
    }
    // Only the manager's own folders are there.
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path() + "/cache"))
        entries.push_back(entry.path().filename().string());
    // directory_iterator gives the entries in no fixed order.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"logs", "temp"}));
}

TEST_F(BucketManagerTest, ArchiveCleanupSchedule) {
    BucketConfig* disk = AddDisk("disk-a");
    const long before = long(clock->WallTime());
    Start(disk);
    BucketManager& bucket = Running(disk);
    // Never cleaned up: the first one 1800 s after the start.
    const long now = bucket.GetNextArchiveCleanupTime() - 1800;
    // The value of "now" is worked back from the due time instead of read from the clock, so it is
    // the very second the start used. The boundary checks below are therefore exact, however long
    // the start took; these two lines only show that it lies between the clock readings.
    EXPECT_GE(now, before);
    EXPECT_LE(now, long(clock->WallTime()));
    bucket.GetQueue()->PauseQueuedOperations();
    // One second early nothing is queued. At now + 1800 itself the cleanup already counts as due.
    bucket.Think(now + 1799);
    EXPECT_EQ(bucket.GetQueue()->QueuedOperationCount(), 0);
    // Offline: stays due and asks again on the next tick.
    script->SetFallback([](const HostCall&) { return HostReply::Fail(xConnectFailed); });
    bucket.Think(now + 1800);
    EXPECT_EQ(bucket.GetQueue()->QueuedOperationCount(), 0);
    EXPECT_EQ(bucket.GetNextArchiveCleanupTime(), now + 1800);
    script->SetFallback([](const HostCall&) { return HostReply::Answer(200, "OK"); });
    const long asked = long(clock->WallTime());
    bucket.Think(now + 1801);
    EXPECT_EQ(bucket.GetQueue()->QueuedOperationCount(), 1);
    // The next date is a week, 7 * 86400 = 604800 s, after the wall clock and not after the time
    // given to Think. That argument, now + 1801, lies about half an hour ahead of the clock, so
    // counting from it would break the upper bound.
    EXPECT_GE(bucket.GetNextArchiveCleanupTime(), asked + 604800);
    EXPECT_LE(bucket.GetNextArchiveCleanupTime(), long(clock->WallTime()) + 604800);
}

// A known last cleanup replaces the 1800 s rule: with one 1000 s ago, the next is due 603800 s
// from now.
TEST_F(BucketManagerTest, ARecentArchiveCleanupIsRepeatedAWeekLater) {
    BucketConfig* disk = AddDisk("disk-a");
    const long last = long(clock->WallTime()) - 1000;
    {
        // The last cleanup time lives in the disk's cache database.
        auto made = MakeDisk("disk0");
        // Written through a disk that is shut down and released before the start, so the start can
        // learn the time only from what was stored.
        made->UpdateArchiveCleanupTime(last);
        made->Shutdown();
    }
    Start(disk);
    EXPECT_EQ(Running(disk).GetNextArchiveCleanupTime(), last + 604800);
}

TEST_F(BucketManagerTest, TheConfiguredVaultOpensOnceTenSecondsAfterStartAlsoWhenOpeningFails) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        journal.lines.clear();
        // The flag is captured by value because the hook stays set in the fixture after this
        // round's variable is gone.
        openVault = [fails](const char*) {
            if (fails) KD_THROW_MSG(xFailed, "vault unreachable");
        };
        // The first round's disk is still running, so the second needs another name or its start
        // would be refused as a duplicate.
        BucketConfig* disk = AddDisk(fails ? "disk-f" : "disk-o");
        disk->blockBackupGUID.value = kVault;
        const long before = long(clock->WallTime());
        Start(disk);
        BucketManager& bucket = Running(disk);
        const long now = bucket.GetVaultOpenTime() - 10;
        EXPECT_GE(now, before);
        // Unlike the archive cleanup, the opening is not yet due at its own second: nothing
        // happens at now + 10, the vault opens at now + 11, and now + 12 does not open it again.
        bucket.Think(now + 10);
        EXPECT_EQ(journal.Count(std::string("vault open ") + kVault + " 2"), 0);
        bucket.Think(now + 11);
        bucket.Think(now + 12);
        // The attempt is journalled even when the hook throws. The number after the GUID is the
        // opening mode: 0 when a vault is created, 1 at a reconfiguration and 2 here.
        EXPECT_EQ(journal.Count(std::string("vault open ") + kVault + " 2"), 1);
        // Zero means that no opening is pending. It is set after a failure too, so the tick does
        // not keep retrying an unreachable vault.
        EXPECT_EQ(bucket.GetVaultOpenTime(), 0);
        EXPECT_EQ(bucket.GetVaultManagers().Count(), fails ? 0 : 1);
    }
}

TEST_F(BucketManagerTest, AValidationResultAtTheVaultOpeningQueuesOneOptimisationOrOnlyReports) {
    for (const int result : {1, 2}) {
        SCOPED_TRACE(result);
        journal.lines.clear();
        BucketConfig* disk = AddDisk(result == 1 ? "disk-1" : "disk-2");
        disk->blockBackupGUID.value = kVault;
        disk->lastBackupValidationResult.value = result;
        Start(disk);
        // One second past the opening time, because the tick opens the vault only once that second
        // is over.
        Running(disk).Think(Running(disk).GetVaultOpenTime() + 1);
        EXPECT_EQ(journal.Count(std::string("vault optimize ") + kVault), result == 1 ? 1 : 0);
        // Both paths clear the stored result, so the same result is not acted on twice.
        EXPECT_EQ(disk->lastBackupValidationResult.value, 0);
        const std::vector<std::string> texts = ReportTexts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), result == 1 ? "Backup vault integrity check failed"
                                            : "Please contact support concerning your backup vault");
    }
}

TEST_F(BucketManagerTest, VaultManagersThatFailedOrIdleTooLongCloseButTheConfiguredOneStays) {
    BucketConfig* disk = AddDisk("disk-a");
    disk->blockBackupGUID.value = kVault;
    Start(disk);
    BucketManager& bucket = Running(disk);
    KAutoMutex guard(&Manager().GetManagerLock());
    bucket.OpenBlockBackupManagerByGUID(kVault, true);
    bucket.OpenBlockBackupManagerByGUID(kOtherVault, true);
    bucket.OpenBlockBackupManagerByGUID("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true);
    // The fakes are listed in the order of opening, so the indices below stand for the configured,
    // the foreign and the failed vault.
    ASSERT_EQ(vaults.size(), 3u);
    // 5000 is far beyond the 1201 that closes vaults[1], so only its being the configured one
    // keeps this vault open.
    vaults[0]->idle = 5000;  // configured: never closed for idleness
    vaults[0]->gcNeeded = true;
    vaults[0]->validationNeeded = true;
    vaults[1]->idle = 1201;    // foreign and idle
    vaults[2]->progress = -1;  // opening failed
    // A single tick closes two managers and starts the collection and the validation that
    // vaults[0] asks for. The closed managers are then checked through the count and the journal,
    // not through their pointers.
    bucket.Think(long(clock->WallTime()));
    EXPECT_EQ(bucket.GetVaultManagers().Count(), 1);
    EXPECT_EQ(bucket.GetBlockBackupManagerByGUID(kVault), vaults[0]);
    EXPECT_EQ(journal.Count(std::string("vault gc ") + kVault), 1);
    EXPECT_EQ(journal.Count(std::string("vault validate ") + kVault), 1);
    EXPECT_EQ(journal.Count(std::string("vault shutdown ") + kOtherVault), 1);
}

TEST_F(BucketManagerTest, VaultBookkeeping) {
    BucketConfig* disk = AddDisk("disk-a");
    Start(disk);
    BucketManager& bucket = Running(disk);
    KAutoMutex guard(&Manager().GetManagerLock());
    // No vault configured.
    CaughtKDException caught = ThrownBy([&] { bucket.OpenBlockBackupManagerByGUID("", true); });
    // Having no vault configured gives its own code, distinct from the xInvalidSettingsData that a
    // malformed GUID gets below.
    EXPECT_EQ(caught.code, xNoBackupVaultConfigured);
    EXPECT_EQ(caught.message, "No Backup Vault is currently configured for this Online Disk");
    EXPECT_FALSE(bucket.CheckBackupVaultOwnership());
    // Malformed GUIDs: nothing opened or deleted.
    for (const char* bad : {"NAMES", "../x", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0"}) {
        SCOPED_TRACE(bad);
        // These three entry points each check the GUID and throw. SwitchBackupVault returns
        // without throwing, so its refusal shows only in the empty list of vaults after the loop.
        EXPECT_EQ(ThrownBy([&] { bucket.OpenBlockBackupManagerByGUID(bad, true); }).code, xInvalidSettingsData);
        EXPECT_EQ(ThrownBy([&] { bucket.DeleteBackupVault(bad); }).code, xInvalidSettingsData);
        EXPECT_EQ(ThrownBy([&] { bucket.ShutdownBackupManager(bad); }).code, xInvalidSettingsData);
        bucket.SwitchBackupVault("", bad);
    }
    EXPECT_TRUE(vaults.empty());
    EXPECT_EQ(bucket.GetVaultDeletionTasks().Count(), 0);
    // A configured vault that is missing or foreign empties the setting.
    for (const KDExceptionCode code : {xMissingBackupVault, xBackupVaultMismatch}) {
        // Set again in each round, because the failure of the round before emptied it. A mere
        // xConnectFailed, as in the ownership test, leaves the setting alone: a vault out of reach
        // is not a vault that is gone.
        disk->blockBackupGUID.value = kVault;
        openVault = [code](const char*) { KD_THROW_MSG(code, "gone"); };
        EXPECT_EQ(ThrownBy([&] { bucket.OpenBlockBackupManagerByGUID(kVault, true); }).code, code);
        EXPECT_TRUE(disk->blockBackupGUID.value.IsEmpty());
    }
    openVault = nullptr;
}

TEST_F(BucketManagerTest, CreateBackupVaultDrawsAGuidNoListedVaultHasAndKeepsAConfiguredOne) {
    BucketConfig* disk = AddDisk("disk-a");
    Start(disk);
    BucketManager& bucket = Running(disk);
    KAutoMutex guard(&Manager().GetManagerLock());
    // Makes kVault a listed vault of this disk. The draws then come from "guids" in order: the
    // first, kVault, is already taken, so the second becomes the configured vault.
    bucket.GetFormatDisk()->WriteBackupInfo(kVault, "cfg", "machine", "host", 0, "", "", "");
    guids = {kVault, kOtherVault};
    bucket.CreateBackupVault();
    EXPECT_STREQ(disk->blockBackupGUID.value.GetString(), kOtherVault);
    EXPECT_EQ(journal.Count(std::string("vault open ") + kOtherVault + " 0"), 1);
    journal.lines.clear();
    bucket.CreateBackupVault();  // a vault is configured: nothing
    EXPECT_TRUE(journal.lines.empty());
    EXPECT_STREQ(disk->blockBackupGUID.value.GetString(), kOtherVault);
}

TEST_F(BucketManagerTest, DeleteBackupVaultOfTheConfiguredVaultEmptiesTheSettingAndTheTickRemovesTheTask) {
    BucketConfig* disk = AddDisk("disk-a");
    disk->blockBackupGUID.value = kVault;
    Start(disk);
    BucketManager& bucket = Running(disk);
    KAutoMutex guard(&Manager().GetManagerLock());
    bucket.DeleteBackupVault(kVault);
    EXPECT_TRUE(disk->blockBackupGUID.value.IsEmpty());
    // The setting is emptied at once, while the deletion itself goes on as a task.
    EXPECT_EQ(bucket.GetVaultDeletionTasks().Count(), 1);
    ASSERT_TRUE(Eventually([&] {
        // A finished task leaves the list only on a tick, so the polling has to call Think itself.
        bucket.Think(long(clock->WallTime()));
        return bucket.GetVaultDeletionTasks().Count() == 0;
    }));
}

TEST_F(BucketManagerTest, OwnershipFailureTextNamesAMissingConnectionOnlyWhenOffline) {
    BucketConfig* disk = AddDisk("disk-a");
    disk->blockBackupGUID.value = kVault;
    Start(disk);
    BucketManager& bucket = Running(disk);
    KAutoMutex guard(&Manager().GetManagerLock());
    bucket.OpenBlockBackupManagerByGUID(kVault, true);
    // The check fails with the same xConnectFailed in both rounds. Only the answer to the host
    // calls changes, so the text must come from a separate test of the connection and not from
    // this exception's code.
    vaults[0]->ownership = [] { KD_THROW_MSG(xConnectFailed, "no route"); };
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline);
        script->SetFallback([offline](const HostCall&) {
            return offline ? HostReply::Fail(xConnectFailed) : HostReply::Answer(200, "OK");
        });
        EXPECT_FALSE(bucket.CheckBackupVaultOwnership());
        EXPECT_STREQ(disk->blockBackupGUID.value.GetString(), kVault);
        const std::vector<std::string> texts = ReportTexts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), offline ? "Failed to open backup vault. No Internet connection detected."
                                        : "Failed to open backup vault.");
    }
    vaults[0]->ownership = nullptr;
    EXPECT_TRUE(bucket.CheckBackupVaultOwnership());
}

TEST_F(BucketManagerTest, ReconfigureRestartsSyncSwitchesTheVaultAndReconfiguresJobs) {
    BucketConfig* disk = AddDisk("disk-a");
    disk->blockBackupGUID.value = kVault;
    disk->AddBackupJobConfig(new BackupJobConfig);
    Start(disk);
    BucketManager& bucket = Running(disk);
    KAutoMutex guard(&Manager().GetManagerLock());
    bucket.OpenBlockBackupManagerByGUID(kVault, true);
    journal.lines.clear();
    // Reconfigure keeps the address of these settings, as the check against &next shows, so they
    // must outlive the bucket's use of them.
    BucketConfig next(*disk, false);
    next.owner = disk->owner;
    next.blockBackupGUID.Set(kOtherVault);
    // Guards the set-up: the copy has to carry the same job ID, or the task check further down
    // would not show one job being reconfigured.
    ASSERT_EQ(next.backupJobs.GetFirst()->backupJobID.value, disk->backupJobs.GetFirst()->backupJobID.value);
    bucket.Reconfigure(&next);
    EXPECT_TRUE(bucket.IsStarted());
    EXPECT_EQ(bucket.GetBucketConfig(), &next);
    ASSERT_EQ(bucket.GetBackupJobTasks().Count(), 1);
    EXPECT_EQ(bucket.GetBackupJobTasks().GetFirst()->GetBackupJobConfig(), next.backupJobs.GetFirst());
    const std::string id = std::to_string(disk->bucketID.value);
    // Sync and its watch stop before the vault changes and start again only after it, with the new
    // settings handed over in between. Sync therefore does not run across the switch.
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"sync shutdown", "unwatch " + id, std::string("vault shutdown ") + kVault,
                                        std::string("vault open ") + kOtherVault + " 1", "sync reconfigure",
                                        "sync startup", "watch " + id}));
    // The previous settings stay with the caller; the bucket goes before them.
    KAutoMutex again(&Manager().GetManagerLock());
    // This thread has taken the lock twice by now, which works only because its own thread may
    // take it again.
    Manager().ShutdownBucket(&bucket);
}

TEST_F(BucketManagerTest, ARemoteChangeExpiresTheCachesAndReachesTheObserversOnlyWhileRegistered) {
    BucketConfig* disk = AddDisk("disk-a");
    Start(disk);
    BucketManager& bucket = Running(disk);
    CountingObserver observer;
    KAutoMutex guard(&Manager().GetManagerLock());
    bucket.AddObserver(&observer);
    bucket.OnRemoteFileChange(FileChangeEvent("/shared/a.txt", fseFile, fsoModified, fcsRemote));
    EXPECT_EQ(observer.count.load(), 1);
    EXPECT_EQ(observer.last, "/shared/a.txt");
    // Closing stops the delivery although the observer is still registered, so the second event
    // leaves the count at 1.
    bucket.CloseRemoteChanges();
    bucket.OnRemoteFileChange(FileChangeEvent("/shared/b.txt", fseFile, fsoModified, fcsRemote));
    EXPECT_EQ(observer.count.load(), 1);
    // The bucket manager was given a pointer to this local object, so it is taken off before the
    // test returns.
    bucket.RemoveObserver(&observer);
}

// The remote-change proxy's thread keeps posting while the bucket shuts
// down: nothing reaches the disk once Shutdown began (the sanitizers see a
// use of the released disk).
TEST_F(BucketManagerTest, RemoteChangesDuringShutdownNeverReachTheReleasedDisk) {
    BucketConfig* disk = AddDisk("disk-a");
    disk->bucketID.value = 77;
    // Built directly rather than through the manager, so that the object is still there to be
    // called after its Shutdown.
    BucketManager bucket(disk, &Manager(), Parts());
    KAutoMutex guard(&Manager().GetManagerLock());
    bucket.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    CountingObserver observer;
    bucket.AddObserver(&observer);
    bucket.OpenRemoteChanges();
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    std::thread proxy([&] {
        while (!stop.load()) {
            // The main thread holds the manager lock during all of this, so events arrive only
            // because OnRemoteFileChange does not wait for that lock. If it did, the wait for ten
            // events below would never be met.
            bucket.OnRemoteFileChange(FileChangeEvent("/shared", fseFolder, fsoModified, fcsRemote));
            ++posted;
        }
    });
    // More than ten arrivals show that the thread is really delivering when Shutdown begins.
    ASSERT_TRUE(Eventually([&] { return observer.count.load() > 10; }));
    bucket.Shutdown();
    const int seen = observer.count.load();
    const int before = posted.load();
    // The count in "seen" was read after Shutdown returned. A hundred further posts must follow
    // before the comparison, as otherwise an unchanged count could just mean that nothing was
    // posted.
    ASSERT_TRUE(Eventually([&] { return posted.load() > before + 100; }));
    stop = true;
    proxy.join();
    EXPECT_EQ(observer.count.load(), seen);
    EXPECT_EQ(bucket.GetFormatDisk(), nullptr);
}

TEST_F(BucketManagerTest, ARunningDiskIsWatchedForItsSyncFoldersAndObservedForRemoteChanges) {
    BucketConfig* disk = AddDisk("disk-a");
    auto* folder = new BackupDirectoryConfig;
    folder->directoryName.Set("/home/alice/sync/");
    folder->basePath.Set("/sync");
    disk->syncConfig.PutRear(folder);
    disk->bucketDisabledFeatures.value = 0;
    KAutoMutex guard(&Manager().GetManagerLock());
    // The monitor and the proxy have to exist before StartBucket, which registers the sync folder
    // with the one and the bucket manager with the other.
    Manager().StartupSyncEventMonitors();
    Manager().InitBucketFileChangesProxy();
    Manager().StartBucket(disk, false, false);
    BucketManager& bucket = Running(disk);
    CloudSyncFsEventsMonitor& monitor = *Manager().GetSyncEventMonitor();
    EXPECT_EQ(monitor.CountWatchFolders(), 1);
    EXPECT_TRUE(Manager().GetFileChangesProxy()->IsObserving(&bucket));
    // The monitor takes the disk's notices (and its copy of each).
    bucket.OnRemoteFileChange(FileChangeEvent("/sync/a.txt", fseFile, fsoModified, fcsRemote));
    BucketConfig next(*disk, false);
    next.owner = disk->owner;
    bucket.Reconfigure(&next);
    // Still 1: the reconfiguration replaces the folder's watch and does not add a second one.
    EXPECT_EQ(monitor.CountWatchFolders(), 1);
    // The bucket goes before "next", whose settings it uses, and before the monitor, which must
    // still exist when its folder count is read.
    Manager().ShutdownBucket(&bucket);
    EXPECT_EQ(monitor.CountWatchFolders(), 0);
    Manager().ShutdownSyncEventMonitors();
    EXPECT_EQ(Manager().GetSyncEventMonitor(), nullptr);
}
