// The disk manager's backup and restore requests: each one without a
// configuration, for a disk that is not running and forwarded to a running
// disk's bucket manager (recording jobs, vaults and disk behind it); lists
// handed in and freed; the next backup across several disks.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/DeletedFileList.h"
#include "backup/RestoreFileList.h"
#include "diskcore/DirectoryList.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/manager/OperationControlFixture.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/shared/CaughtException.h"

using namespace opcontrol;

namespace {

// Exactly 32 hexadecimal digits, the form the requests accept as a vault id.
const char* const kVault = "00112233445566778899aabbccddeeff";

// A recording vault that also notes the restores queued on it.
class RequestVault : public FakeVaultManager {
public:
    using FakeVaultManager::FakeVaultManager;
    // Notes how many rows arrived, or -1 for a null list, and frees the list on return because it
    // owns the parameter. The tests read these counts to see whether a restore reached the vault.
    int QueueRestoreOperation(std::unique_ptr<RestoreFileList> files) override {
        restored.push_back(files ? files->Count() : -1);
        return 5;
    }
    std::vector<int> restored;  // rows of each restore list
};

std::unique_ptr<RestoreFileList> OneFile(const std::string& remote, const std::string& local) {
    auto list = std::make_unique<RestoreFileList>();
    list->AddRestoreFile(remote.c_str(), local.c_str(), false, false, 0, true, 0, nullptr, false);
    return list;
}

// The list itself names the disk and the job it is meant for, so a test picks the route of a
// cleanup by the ids it passes here. The paths lie below "/base", the base of the running disk's
// job.
std::unique_ptr<DeletedFileList> Rows(int bucketID, int backupJobID, int rows) {
    auto list = std::make_unique<DeletedFileList>(bucketID, backupJobID);
    for (int i = 0; i < rows; ++i) list->AddDeletedFile(("/base/gone-" + std::to_string(i)).c_str(), false);
    return list;
}

// What a call answered ("list 2", "true", "-1", ...) or "<code> <message>".
std::string Outcome(const std::function<std::string()>& call) {
    std::string answer;
    // Answer and exception become one string, so a table row can expect either: a call without
    // configuration gives "90 globalConfig", a listing of one entry "list 1". When the call
    // throws, answer stays empty and is not used.
    const CaughtKDException thrown = ThrownBy([&] { answer = call(); });
    return thrown ? std::to_string(thrown.code) + " " + thrown.message : answer;
}

std::string Flag(bool value) { return value ? "true" : "false"; }
std::string Size(const DirectoryList& list) { return "list " + std::to_string(list.Count()); }

// Runs a manager whose vaults are RequestVaults, so a test can follow a request from the manager's
// interface through the bucket manager to the recording job, vault or disk.
class BackupRequestsTest : public OperationControlTest {
protected:
    BackupRequestsTest() { MakeManager(RequestParts(), &sink); }
    // The manager raises its last events on the sink: it goes first.
    ~BackupRequestsTest() override { manager.reset(); }

    BucketManagerParts RequestParts() {
        BucketManagerParts parts = ControlParts();
        // Replaces only the vault factory of the fixture's parts. The vault belongs to the caller
        // of the factory; requestVaults keeps plain pointers, valid only while that owner keeps
        // the vault.
        parts.vaultManager = [this]() -> std::unique_ptr<BlockBackupManager> {
            auto vault = std::make_unique<RequestVault>(clock, journal, openVault);
            requestVaults.push_back(vault.get());
            return vault;
        };
        return parts;
    }

    // A running disk with one job (base "/base"), the vault configured and open.
    BucketManager& RunningDisk() {
        // The vault id and the account type are set before Start, so the bucket manager already
        // finds them when it comes up.
        BucketConfig* config = AddDisk("disk-a");
        config->blockBackupGUID.Set(kVault);
        config->accountType.value = atOrvane;  // the advanced format, which holds vaults
        Start(config);
        BucketManager& bucket = Running(config);
        // The only entry in the root of the disk, and so the one that makes both root listings of
        // a running disk answer "list 1".
        bucket.GetFormatDisk()->CreateDirectory("/docs", 0);
        job = AddJob(bucket, 0);
        // The bucket manager is called directly here, not through the manager, so the test takes
        // the manager lock itself.
        KAutoMutex guard(&Manager().GetManagerLock());
        // Opening the vault here is what lets the tests use requestVaults.back() afterwards.
        // EXPECT is needed because the ASSERT macros work only in functions that return void.
        EXPECT_EQ(bucket.OpenBackupVaultForRestore(kVault, true), 100);
        return bucket;
    }

    RecordingSink sink;
    std::vector<RequestVault*> requestVaults;
    FakeJob* job = nullptr;
};

// One operation and its answer in the three states.
struct RequestCase {
    const char* name;
    // Takes the manager as an argument, so the same call can run against the manager without
    // configuration and, with two different ids, against the configured one.
    std::function<std::string(KelvorDiskManager&, int bucketID)> call;
    const char* unconfigured;
    const char* notRunning;
    const char* running;
};

// The search and cleanup rows keep a reference to jobID, so the caller's variable has to outlive
// the table. The restore path is copied into its row.
std::vector<RequestCase> Cases(int& jobID, const std::string& restoreTo) {
    // Cleared first, so "garbage 0" shows that nothing was filled in. The flag tells whether the
    // query is done: true where there is no vault to ask, false with 9 from the vault of the
    // running disk.
    auto stats = [](KelvorDiskManager& m, int id) {
        BackupStats s;
        s.Clear();
        const bool done = m.AsyncQueryBackupStats(id, kVault, true, s);
        return Flag(done) + " garbage " + std::to_string(s.garbageSize);
    };
    // Starts both outputs at -3, a value no real size has, so "-3 -3" proves that the call left
    // them alone, while "4 44" was written by the vault.
    auto size = [](KelvorDiskManager& m, int id) {
        int count = -3;
        int64_t total = -3;
        m.GetBackupDirectorySize(id, kVault, 3, "/p", true, count, total);
        return std::to_string(count) + " " + std::to_string(total);
    };
    // Without a configuration the first eight requests throw, while the last six, which ask about
    // vaults and backups, give an empty answer. For a stopped disk none throws: starts that return
    // a flag answer false, and queries come back empty or with their outputs untouched.
    return {
        {"GetDirectoryListing", [](KelvorDiskManager& m, int id) { return Size(*m.GetDirectoryListing(id, "")); },
         "90 globalConfig", "list 0", "list 1"},
        {"GetSnapshotDirectoryListing",
         [](KelvorDiskManager& m, int id) { return Size(*m.GetSnapshotDirectoryListing(id, "", 2000000000)); },
         "90 globalConfig", "list 0", "list 1"},
        {"StartBlockBackupRestore",
         [](KelvorDiskManager& m, int id) {
             // "done" says only that the call returned without throwing, which it also does for a
             // stopped disk. Whether the list went anywhere is checked after the loop.
             m.StartBlockBackupRestore(id, kVault, OneFile("/docs/a", "/nowhere/a"));
             return std::string("done");
         },
         "90 globalConfig", "done", "done"},
        {"StartLegacyRestore",
         [restoreTo](KelvorDiskManager& m, int id) {
             m.StartLegacyRestore(id, OneFile("/docs/a.txt", restoreTo));
             return std::string("done");
         },
         "90 globalConfig", "done", "done"},
        {"StartBackupSearch",
         [&jobID](KelvorDiskManager& m, int id) { return Flag(m.StartBackupSearch(id, jobID, 8)); }, "90 globalConfig",
         "false", "true"},
        {"StartBackupCleanup",
         [&jobID](KelvorDiskManager& m, int id) { return Flag(m.StartBackupCleanup(Rows(id, jobID, 2))); },
         "90 globalConfig", "false", "true"},
        {"StartBackupGarbageCollection",
         [](KelvorDiskManager& m, int id) { return Flag(m.StartBackupGarbageCollection(id)); }, "90 globalConfig",
         "false", "true"},
        {"StartBackupOptimization", [](KelvorDiskManager& m, int id) { return Flag(m.StartBackupOptimization(id)); },
         "90 globalConfig", "false", "true"},
        {"GetBackupVaultList",
         [](KelvorDiskManager& m, int id) { return "vaults " + std::to_string(m.GetBackupVaultList(id)->Count()); },
         "vaults 0", "vaults 0", "vaults 1"},
        {"GetBackupList",
         [](KelvorDiskManager& m, int id) { return "runs " + std::to_string(m.GetBackupList(id, kVault)->Count()); },
         "runs 0", "runs 0", "runs 1"},
        {"GetBackupDirectoryListing",
         [](KelvorDiskManager& m, int id) {
             return Size(*m.GetBackupDirectoryListing(id, kVault, 3, "/p", true, false));
         },
         "list 0", "list 0", "list 0"},
        {"GetBackupDirectorySize", size, "-3 -3", "-3 -3", "4 44"},
        {"OpenBackupVaultForRestore",
         [](KelvorDiskManager& m, int id) { return std::to_string(m.OpenBackupVaultForRestore(id, kVault, true)); },
         "-1", "-1", "100"},
        {"AsyncQueryBackupStats", stats, "true garbage 0", "true garbage 0", "false garbage 9"},
    };
}

}  // namespace

TEST_F(BackupRequestsTest, EveryRequestAnswersWithoutAConfigurationForAStoppedDiskAndForwardsForARunningOne) {
    BucketManager& bucket = RunningDisk();
    // Gives the disk one vault to list, for the "vaults 1" of the table.
    controlDisks[0]->listedVaults = {kVault};
    // Lets the recording job take the search and the cleanup, which the table expects to be
    // answered true.
    job->acceptsWork = true;
    job->GetBackupJobConfig()->jobName.Set("nightly");
    WriteString(*bucket.GetFormatDisk(), "/docs/a.txt", "restored text");
    const int runningID = bucket.GetBucketID();
    // Configured but never started, so the manager knows the id and has no running bucket manager
    // for it.
    const int stoppedID = AddDisk("disk-stopped")->bucketID.value;
    int jobID = job->GetBackupJobID();
    const std::string restoreTo = dir.File("restored/a.txt");
    BucketTestManager unconfigured(clock, RequestParts());

    for (const RequestCase& c : Cases(jobID, restoreTo)) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Outcome([&] { return c.call(unconfigured, runningID); }), c.unconfigured);
        // Taken just before the call for the stopped disk and compared right after it: the request
        // must leave no new line with the jobs or the vaults. The count is renewed for each row
        // because the running disk adds lines.
        const size_t noted = lines.Lines().size() + journal.lines.size();
        EXPECT_EQ(Outcome([&] { return c.call(Manager(), stoppedID); }), c.notRunning);
        EXPECT_EQ(lines.Lines().size() + journal.lines.size(), noted);
        EXPECT_EQ(Outcome([&] { return c.call(Manager(), runningID); }), c.running);
    }
    // What the running disk's parts were handed.
    EXPECT_EQ(requestVaults.back()->restored, std::vector<int>{1});
    EXPECT_EQ(lines.Count("job 1 search 8"), 1);
    // The job received the manager's own event sink along with its work.
    EXPECT_EQ(job->events, &sink);
    EXPECT_EQ(lines.Count("job 1 cleanup 2"), 1);
    EXPECT_EQ(journal.Count(std::string("vault gc ") + kVault), 1);
    EXPECT_EQ(journal.Count(std::string("vault optimize ") + kVault), 1);
    // The digits at the end are the two flags of the call, true and false, written as 1 and 0.
    // This shows that they arrive in the order they were passed.
    EXPECT_EQ(journal.Count(std::string("vault listing ") + kVault + " 3 /p 10"), 1);
    EXPECT_EQ(journal.Count(std::string("vault size ") + kVault + " 3 /p 1"), 1);
    EXPECT_EQ(journal.Count(std::string("vault stats ") + kVault + " 1"), 1);
    // The restore runs in the background. The file may exist before its text is complete, so the
    // test also waits for the restore tasks to end before it reads the content.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(restoreTo); }));
    EXPECT_TRUE(Eventually([&] {
        // Taken anew for each poll and given up between polls, so the wait does not shut out
        // others that need the manager lock.
        KAutoMutex guard(&Manager().GetManagerLock());
        return !bucket.GetRestoreTasks().IsActive();
    }));
    EXPECT_EQ(ReadTextFile(restoreTo), "restored text");
}

TEST_F(BackupRequestsTest, ACleanupListThatReachesNoJobIsFreedAndAnsweredFalse) {
    BucketManager& bucket = RunningDisk();
    // The job would accept the work, so each false below comes from the route and not from a
    // refusal by the job.
    job->acceptsWork = true;
    const int jobID = job->GetBackupJobID();
    const int stoppedID = AddDisk("disk-stopped")->bucketID.value;
    // Large lists too: every one is freed (ASan watches), none reaches a job.
    struct Case {
        const char* name;
        int bucketID;
        int jobID;
        int rows;
    } cases[] = {
        {"a disk that is not running", stoppedID, jobID, 3},
        {"an unknown job", bucket.GetBucketID(), jobID + 1000, 3},
        {"bucket id 0", 0, jobID, 1},
        {"a negative bucket id", -4, jobID, 1},
        {"an unknown disk with a million rows", 424242, jobID, 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Manager().StartBackupCleanup(Rows(c.bucketID, c.jobID, c.rows)));
    }
    // A null list names no disk at all and has to be answered like one that reaches no job.
    EXPECT_FALSE(Manager().StartBackupCleanup(nullptr));
    EXPECT_EQ(lines.Count("job 1 cleanup 3"), 0);
    EXPECT_TRUE(Manager().StartBackupCleanup(Rows(bucket.GetBucketID(), jobID, 1)));
    // Exactly one: the lists for the bucket ids 0 and -4 had one row too, so had either reached
    // the job, the count would be higher.
    EXPECT_EQ(lines.Count("job 1 cleanup 1"), 1);
}

TEST_F(BackupRequestsTest, ABlockRestoreWhoseVaultCannotBeOpenedFailsWith134AndFreesTheList) {
    BucketManager& bucket = RunningDisk();
    // RunningDisk has already opened the vault with success. Changing its state afterwards makes
    // the restore request itself meet the failure.
    requestVaults.back()->progress = BlockBackupManager::kOpenFailed;
    const CaughtKDException thrown =
        ThrownBy([&] { Manager().StartBlockBackupRestore(bucket.GetBucketID(), kVault, OneFile("/a", "/b")); });
    EXPECT_EQ(thrown.code, xMissingBackupVault);
    EXPECT_EQ(thrown.message, "Backup Vault for requested restore not connected");
    // The refusal comes before the queue, so the vault never saw the list.
    EXPECT_TRUE(requestVaults.back()->restored.empty());
}

TEST_F(BackupRequestsTest, VaultGuidsThatAreNotThirtyTwoHexadecimalDigitsOpenNothing) {
    BucketManager& bucket = RunningDisk();
    const int id = bucket.GetBucketID();
    const size_t made = requestVaults.size();
    // The first has 31 digits, one too few; the second is a plain word; the third would climb out
    // of a folder if it were used as part of a path.
    for (const char* guid : {"0011223344556677889900aabbccdde", "NAMES", "../../etc"}) {
        SCOPED_TRACE(guid);
        // The requests refuse a malformed id in their own ways: the two listings and the restore
        // throw, opening answers -1, and the statistics report themselves done so that a caller
        // stops asking.
        EXPECT_EQ(ThrownBy([&] { Manager().GetBackupList(id, guid); }).code, xInvalidSettingsData);
        EXPECT_EQ(ThrownBy([&] { Manager().GetBackupDirectoryListing(id, guid, 1, "/", true, true); }).code,
                  xInvalidSettingsData);
        EXPECT_EQ(ThrownBy([&] { Manager().StartBlockBackupRestore(id, guid, OneFile("/a", "/b")); }).code,
                  xInvalidSettingsData);
        EXPECT_EQ(Manager().OpenBackupVaultForRestore(id, guid, true), -1);
        BackupStats stats;
        stats.Clear();
        EXPECT_TRUE(Manager().AsyncQueryBackupStats(id, guid, true, stats));
    }
    // No new vault was made, so the ids were refused before the factory was called.
    EXPECT_EQ(requestVaults.size(), made);
    // A backup id the vault does not hold is the vault's to answer.
    EXPECT_EQ(Manager().GetBackupDirectoryListing(id, kVault, 999999, "/", true, true)->Count(), 0);
}

TEST_F(BackupRequestsTest, TheNextBackupIsTheEarliestOfEveryRunningDiskTheEarlierJobOfEquals) {
    struct Case {
        const char* name;
        std::vector<std::vector<int64_t>> disks;  // next start of each job, per disk
        // The expected return value, which is true when there is no next backup; time and name
        // must then keep what the caller put in them.
        bool none;
        int64_t time;
        const char* job;  // "<disk>.<job>"
    } cases[] = {
        {"all times 0", {{0}, {0, 0}, {}}, true, -5, "unchanged"},
        {"the earliest on the third disk", {{50}, {40}, {30}}, false, 30, "2.0"},
        {"equal times keep the earlier job", {{0, 30}, {30}, {30}}, false, 30, "0.1"},
        {"a later disk earlier still", {{30}, {0, 20}, {25}}, false, 20, "1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a new manager. The old one is destroyed before the records of its
        // disks are cleared, and the numbering of the disks starts again at 0.
        manager.reset();
        controlDisks.clear();
        syncs.clear();
        MakeManager(RequestParts(), &sink);
        int d = 0;
        for (const std::vector<int64_t>& times : c.disks) {
            BucketManager& bucket = StartDisk(("disk-" + std::to_string(d)).c_str());
            int j = 0;
            for (int64_t time : times) {
                FakeJob* added = AddJob(bucket, 0);
                added->next = time;
                // The name holds the disk and the position of the job, so the answer shows which
                // of several equal times was chosen.
                added->GetBackupJobConfig()->jobName.Set((std::to_string(d) + "." + std::to_string(j++)).c_str());
            }
            ++d;
        }
        // Values that no case expects from a job, so an output that was left alone can be told
        // from one that was written.
        int64_t time = -5;
        CStr name("unchanged");
        EXPECT_EQ(Manager().GetNextBackupJobInfo(&time, name), c.none);
        EXPECT_EQ(time, c.time);
        EXPECT_STREQ(name.GetString(), c.job);
    }
    // Without a configuration: true, the outputs alone.
    BucketTestManager unconfigured(clock, RequestParts());
    int64_t time = -5;
    CStr name("unchanged");
    EXPECT_TRUE(unconfigured.GetNextBackupJobInfo(&time, name));
    EXPECT_EQ(time, -5);
    EXPECT_STREQ(name.GetString(), "unchanged");
}

TEST_F(BackupRequestsTest, AStoppedDiskOpensNoVaultForRestoreAndItsStatisticsAreDone) {
    const int stoppedID = AddDisk("disk-stopped")->bucketID.value;
    // A configured disk that was never started, the id 0, a negative id and an unknown one must
    // all be answered alike.
    for (int id : {stoppedID, 0, -1, 31337}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Manager().OpenBackupVaultForRestore(id, kVault, true), -1);
        BackupStats stats;
        stats.Clear();
        // Preset after Clear, so the check below proves that the call neither fills nor resets the
        // statistics.
        stats.garbageSize = 77;
        EXPECT_TRUE(Manager().AsyncQueryBackupStats(id, kVault, false, stats));
        EXPECT_EQ(stats.garbageSize, 77);
    }
    // Nothing was noted for any of the ids, so no vault was touched.
    EXPECT_TRUE(journal.lines.empty());
}

TEST_F(BackupRequestsTest, ARestoreListWithAClimbingDestinationIsRefusedBeforeItReachesTheDisk) {
    BucketManager& bucket = RunningDisk();
    const int id = bucket.GetBucketID();
    // One path climbs in its middle, one is relative and begins with the climb, one ends with it.
    // Both kinds of restore have to refuse each of them.
    for (const std::string& to : {dir.File("restored/../../escape"), std::string("../x"), dir.File("a/..")}) {
        SCOPED_TRACE(to);
        EXPECT_EQ(ThrownBy([&] { Manager().StartBlockBackupRestore(id, kVault, OneFile("/docs/a", to)); }).code,
                  xInvalidPath);
        EXPECT_EQ(ThrownBy([&] { Manager().StartLegacyRestore(id, OneFile("/docs/a", to)); }).code, xInvalidPath);
    }
    EXPECT_TRUE(requestVaults.back()->restored.empty());
    // Reading the disk's restore tasks needs the manager lock. The guard lives to the end of the
    // test, so the last request below runs with the lock already held by this thread.
    KAutoMutex guard(&Manager().GetManagerLock());
    EXPECT_EQ(bucket.GetRestoreTasks().Count(), 0);
    // A name that only begins with dots is a name.
    EXPECT_NO_THROW(Manager().StartBlockBackupRestore(id, kVault, OneFile("/docs/a", dir.File("..hidden"))));
}
