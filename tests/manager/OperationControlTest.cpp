// Reports, cancels, cache expiry and backup runs through the disk manager
// and a running bucket manager; the configuration's absence.
#include <string>
#include <vector>

#include "diskformats/KelvorDiskAsync.h"
#include "tests/manager/OperationControlFixture.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/LoopbackEndpoints.h"

using namespace opcontrol;

namespace {

const char* const kVault = "00112233445566778899aabbccddeeff";
const char* const kOtherVault = "ffeeddccbbaa99887766554433221100";

using Lines = std::vector<std::string>;

}  // namespace

// Bucket id 0 addresses the disk manager itself, a bucket's own id that bucket. Both are asked
// while each has something to report, so an entry that strayed from one report into the other
// would show up as an extra path.
TEST_F(OperationControlTest, TheManagersOwnReportHoldsOnlyItsTasksNeverADisksOperations) {
    BucketManager& bucket = StartDisk("disk-a");
    controlDisks[0]->reportsEntry = true;
    auto* task = new FakeManagerTask;
    manager->GetManagerTasks().PutRear(task);

    EXPECT_EQ(Paths(*manager->GetActiveOperationReport(0)), Lines{"manager task"});
    EXPECT_EQ(Paths(*manager->GetActiveOperationReport(bucket.GetBucketID())), Lines{"disk"});
}

// The ids show that the order goes by kind of holder and not by number: the deletion has 15 and
// sync 14, yet the deletion is expected first.
TEST_F(OperationControlTest, ABucketsReportListsDiskJobsRestoresVaultsDeletionsThenSync) {
    BucketManager& bucket = StartDisk("disk-a");
    controlDisks[0]->reportsEntry = true;
    AddJob(bucket, 11);
    bucket.GetRestoreTasks().PutRear(new FakeRestore(lines, 12));
    bucket.GetVaultManagers().PutRear(new OperationVault(clock, journal, lines, 13));
    bucket.GetVaultDeletionTasks().PutRear(new FakeDeletion(bucket.GetFormatDisk(), kVault, lines, 15));
    // The recording sync adds its entry only for a nonzero id; left at 0, the report would end
    // with the deletion.
    syncs[0]->operationID = 14;

    EXPECT_EQ(Paths(*manager->GetActiveOperationReport(bucket.GetBucketID())),
              (Lines{"disk", "job 1", "restore", "vault", "deletion", "sync"}));
}

TEST_F(OperationControlTest, ThePendingReportListsTheQueueThenEveryVault) {
    BucketManager& bucket = StartDisk("disk-a");
    bucket.GetVaultManagers().PutRear(new OperationVault(clock, journal, lines, 13));
    bucket.GetVaultManagers().PutRear(new OperationVault(clock, journal, lines, 14));
    // The first operation is taken by the queue's thread, which then waits.
    KelvorDiskAsync& queue = *bucket.GetQueue();
    // Pausing comes before the two creations; otherwise the queue's thread could finish both and
    // leave nothing pending to list.
    queue.PauseQueuedOperations();
    queue.CreateDirectory("/taken", 0);
    queue.CreateDirectory("/queued", 0);
    // The thread takes "/taken" in its own time, so the queue's report is polled until "/queued"
    // alone is left. The queue hands out a raw report, which the unique_ptr frees on every poll.
    ASSERT_TRUE(Eventually([&] {
        return Paths(*std::unique_ptr<OperationReport>(queue.GetOperationReport(nullptr))) == Lines{"/queued"};
    }));

    // Each vault adds one entry with the same path, so two vaults show as two equal lines after
    // the queue's own.
    EXPECT_EQ(Paths(*manager->GetPendingOperationReport(bucket.GetBucketID())),
              (Lines{"/queued", "vault pending", "vault pending"}));
    bucket.GetQueue()->UnpauseQueuedOperations();
}

TEST_F(OperationControlTest, AnUnknownBucketIdGivesEmptyReportsAndNoActivity) {
    BucketManager& bucket = StartDisk("disk-a");
    controlDisks[0]->reportsEntry = true;
    // The active job makes the manager busy, which proves that the empty reports below come from
    // the unknown id and not from an idle bucket.
    AddJob(bucket, 11)->active = true;
    EXPECT_TRUE(manager->IsActive());
    for (int unknown : {-1, 9}) {
        EXPECT_EQ(manager->GetActiveOperationReport(unknown)->Count(), 0);
        EXPECT_EQ(manager->GetPendingOperationReport(unknown)->Count(), 0);
    }
    // Id 0 is valid for the active report, but its pending report is empty as well, although a
    // disk is running.
    EXPECT_EQ(manager->GetPendingOperationReport(0)->Count(), 0);
}

TEST_F(OperationControlTest, ActivityIsAskedOfTheDiskAndEveryTaskList) {
    BucketManager& bucket = StartDisk("disk-a");
    EXPECT_FALSE(manager->IsActive());
    FakeJob* job = AddJob(bucket, 11);
    auto* restore = new FakeRestore(lines, 12);
    bucket.GetRestoreTasks().PutRear(restore);
    auto* vault = new OperationVault(clock, journal, lines, 13);
    bucket.GetVaultManagers().PutRear(vault);
    std::unique_ptr<ActiveOperation> running = controlDisks[0]->Begin("/file");
    // The three fakes are still idle here, so the disk's operation alone makes the answer true.
    EXPECT_TRUE(manager->IsActive());
    running.reset();
    // One flag is up at a time and goes down again before the next turn. Each true answer
    // therefore rests on a single holder, and the false before it shows that nothing lingers from
    // the previous one.
    for (bool* flag : {&job->active, &restore->active, &vault->active}) {
        EXPECT_FALSE(manager->IsActive());
        *flag = true;
        EXPECT_TRUE(manager->IsActive());
        *flag = false;
    }
}

struct CancelCase {
    const char* name;
    int operationID;
    Lines expected;  // what the holders were asked, in order
};

// The journal shows the whole search for an id, not just its end. Jobs, restores and vaults are
// matched by the id they report and leave no line when passed over, while sync notes that it was
// asked and answers whether the id was its own.
TEST_F(OperationControlTest, ACancelReachesExactlyTheHolderOfTheId) {
    BucketManager& bucket = StartDisk("disk-a");
    AddJob(bucket, 900011);
    bucket.GetRestoreTasks().PutRear(new FakeRestore(lines, 900012));
    bucket.GetVaultManagers().PutRear(new OperationVault(clock, journal, lines, 900013));
    syncs[0]->operationID = 900014;
    bucket.GetVaultDeletionTasks().PutRear(new FakeDeletion(bucket.GetFormatDisk(), kVault, lines, 900015));
    // Operation ids are process-wide and small: the fakes' ids lie far above.
    std::unique_ptr<ActiveOperation> diskOperation = controlDisks[0]->Begin("/file");
    // If the disk's real id could equal a fake's, a cancel might hit both and the cases below
    // would prove nothing.
    ASSERT_LT(diskOperation->id, 900000);

    // For 900015 the three lists hold no match, sync is asked and answers false, and the deletion
    // then cancels. For 900014 sync answers true, so the search stops there. Ids of 0 or below end
    // before even sync is asked; idle tasks report 0, so a match on it would cancel them.
    const std::vector<CancelCase> cases = {
        {"backup job", 900011, {"job 1 cancel"}},
        {"restore", 900012, {"restore 900012 cancel"}},
        {"vault", 900013, {"vault 900013 cancel"}},
        {"sync, after the three lists", 900014, {"sync asked 900014"}},
        {"vault deletion, after sync", 900015, {"sync asked 900015", "deletion 900015 cancel"}},
        {"nobody: the disk, which holds no such id", 999999, {"sync asked 999999", "disk cancel 999999"}},
        {"0 names every idle task", 0, {}},
        {"-1 would be the disk's all", -1, {}},
        {"negative", -7, {}},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        lines.Clear();
        manager->CancelActiveOperation(bucket.GetBucketID(), c.operationID);
        EXPECT_EQ(lines.Lines(), c.expected);
        // The disk's override notes the call and passes it on to the real operation list, so a
        // cancel that wrongly matched would set this flag.
        EXPECT_FALSE(diskOperation->cancelled);
    }
    // The disk's own id still reaches it.
    lines.Clear();
    manager->CancelActiveOperation(bucket.GetBucketID(), static_cast<int>(diskOperation->id));
    EXPECT_TRUE(diskOperation->cancelled);
}

TEST_F(OperationControlTest, ACancelOfBucketZeroReachesTheManagersTasks) {
    StartDisk("disk-a");
    auto* task = new FakeManagerTask;
    manager->GetManagerTasks().PutRear(task);
    // None of these is the task's 77, and neither 0 nor -1 works as a wildcard here.
    for (int id : {0, -1, 5}) manager->CancelActiveOperation(0, id);
    EXPECT_FALSE(task->cancelled);
    EXPECT_EQ(lines.Count("disk cancel 5"), 0);
    manager->CancelActiveOperation(0, 77);
    EXPECT_TRUE(task->cancelled);
}

// The type is a plain int so that a case can hold values outside the known cache types, such as 3
// and -1. The sync line is not part of cacheCalls; the test appends it.
struct ExpireCase {
    int type;
    bool clear;
    Lines cacheCalls;
};

TEST_F(OperationControlTest, ExpireClearCacheMakesTheTypesCacheCallsThenOneSyncOfEveryFolder) {
    BucketManager& bucket = StartDisk("disk-a");
    const std::vector<ExpireCase> cases = {
        {0, false, {"expire directories", "expire files"}},
        {1, false, {"expire directories"}},
        {2, false, {"expire files"}},
        {0, true, {"clear directories", "clear files"}},
        {1, true, {"clear directories"}},
        {2, true, {"clear files"}},
        {3, true, {}},
        {-1, false, {}},
    };
    for (const ExpireCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.clear ? " clear" : " expire"));
        lines.Clear();
        manager->ExpireClearCache(bucket.GetBucketID(), static_cast<CacheType>(c.type), c.clear);
        Lines expected = c.cacheCalls;
        // Sync follows even when the type matches no cache: type 3 expects "sync all" as its only
        // line. The line also shows that no full resync was asked for, which would read "sync all
        // full".
        expected.push_back("sync all");
        EXPECT_EQ(lines.Lines(), expected);
    }
}

TEST_F(OperationControlTest, RunBackupAndCancelBackupRestoreReachEveryJobForIdZeroElseOnlyThatJob) {
    BucketManager& bucket = StartDisk("disk-a");
    std::vector<int> ids;
    // Job ids are process-wide, so they are read back from the jobs instead of assumed. They are
    // separate from the operation ids 21 to 23, which play no part in choosing a job here.
    for (int operationID : {21, 22, 23}) ids.push_back(AddJob(bucket, operationID)->GetBackupJobID());
    const int b = bucket.GetBucketID();
    const struct {
        int jobID;
        Lines backups;
    } cases[] = {{0, {"job 1 backup", "job 2 backup", "job 3 backup"}},
                 {ids[1], {"job 2 backup"}},
                 {ids[2] + 100, {}},
                 {-2, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobID);
        lines.Clear();
        manager->RunBackup(b, c.jobID);
        EXPECT_EQ(lines.Lines(), c.backups);
        lines.Clear();
        manager->CancelBackupRestore(b, c.jobID);
        Lines cancels;
        // The same jobs must be reached by both calls, so the expected cancels are derived from
        // the backups: "job 2 backup" becomes "job 2 cancel". The loop copies each line because
        // replace changes it in place.
        for (std::string line : c.backups) cancels.push_back(line.replace(line.find("backup"), 6, "cancel"));
        EXPECT_EQ(lines.Lines(), cancels);
    }
    EXPECT_EQ(bucket.GetBackupJobByID(ids[1])->GetBackupJobID(), ids[1]);
    EXPECT_EQ(bucket.GetBackupJobByID(ids[2] + 100), nullptr);
}

TEST_F(OperationControlTest, WithoutAConfigurationTheControlsFailWithGlobalConfigAndTheQuestionsAnswerEmpty) {
    StartDisk("disk-a");
    manager->Shutdown();
    // Stops the test if a configuration is still there, since the calls below would then act on a
    // bucket instead of failing.
    ASSERT_FALSE(manager->IsConfigured());
    const std::vector<std::pair<const char*, std::function<void()>>> controls = {
        {"cancel", [&] { manager->CancelActiveOperation(1, 5); }},
        {"cancel queued", [&] { manager->CancelQueuedOperations(1); }},
        {"expire", [&] { manager->ExpireClearCache(1, ctDirectory, false); }},
        {"run", [&] { manager->RunBackup(1, 0); }},
        {"cancel backup", [&] { manager->CancelBackupRestore(1, 0); }},
        {"check", [&] { manager->RunConsistencyCheck(1); }},
    };
    for (const auto& [name, control] : controls) {
        SCOPED_TRACE(name);
        const CaughtKDException thrown = ThrownBy(control);
        EXPECT_EQ(thrown.code, xAssertFailed);
        EXPECT_EQ(thrown.message, "globalConfig");
    }
    // The same missing configuration is no error for a question: both ids give empty reports where
    // the controls above threw.
    for (int id : {0, 1}) {
        EXPECT_EQ(manager->GetActiveOperationReport(id)->Count(), 0);
        EXPECT_EQ(manager->GetPendingOperationReport(id)->Count(), 0);
    }
    EXPECT_FALSE(manager->IsActive());
}

TEST_F(OperationControlTest, AnUnknownBucketIdIsNoErrorForTheControls) {
    StartDisk("disk-a");
    // Drops whatever starting the disk may have noted, so that the final comparison covers the six
    // calls alone.
    lines.Clear();
    manager->CancelActiveOperation(9, 5);
    manager->CancelQueuedOperations(9);
    manager->ExpireClearCache(9, ctDirectoryAndFile, true);
    manager->RunBackup(9, 0);
    manager->CancelBackupRestore(9, 0);
    manager->RunConsistencyCheck(9);
    EXPECT_EQ(lines.Lines(), Lines{});
}

TEST_F(OperationControlTest, PlatformAnswersOfThisSystem) {
    EXPECT_EQ(manager->GetPlatform(), 2);
    EXPECT_EQ(manager->GetWindowsVersion(), 0);
    EXPECT_EQ(manager->GetMacVersion(), 0);
    EXPECT_TRUE(manager->HasBackupPrivilege());
}

TEST_F(OperationControlTest, ASingleOnlineCheckThroughAClosedProxyAnswersFalseAndKeepsItsFailure) {
    EXPECT_EQ(manager->CopyLastOnlineException(), nullptr);
    std::unique_ptr<KDException> failure;
    // Nothing listens on the closed loopback port, so the check fails locally and needs no outside
    // network.
    EXPECT_FALSE(
        manager->RunSingleOnlineCheck((std::string("http://") + LoopbackEndpoints::ClosedPort).c_str(), &failure));
    ASSERT_NE(failure, nullptr);
    std::unique_ptr<KDException> copy = manager->CopyLastOnlineException();
    ASSERT_NE(copy, nullptr);
    // The caller gets an object of its own with equal code and message, so either one can be freed
    // without touching the other.
    EXPECT_NE(copy.get(), failure.get());
    EXPECT_EQ(copy->code, failure->code);
    EXPECT_STREQ(copy->message.GetString(), failure->message.GetString());
    // The manager's online check answers online: its question clears the failure.
    EXPECT_TRUE(manager->IsOnline(false, &failure));
    EXPECT_EQ(failure, nullptr);
    // The successful answer drops the manager's kept failure too, not just the one in the caller's
    // pointer.
    EXPECT_EQ(manager->CopyLastOnlineException(), nullptr);
}
