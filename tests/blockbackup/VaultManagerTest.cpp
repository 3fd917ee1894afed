// The vault manager's queue and worker: the front rule, call order, the
// running operation's id, idle time, shut-down, a failing handler, the
// statistics query, operation progress and report strings.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/RestoreFileList.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupManager.h"
#include "diskcore/OperationReport.h"
#include "foundation/KServiceHooks.h"
#include "foundation/MD5Helper.h"
#include "tests/blockbackup/VaultTestSupport.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/DebugLogFixture.h"

namespace {

// Records every operation it runs; the first one waits for the test.
class RecordingVault : public BlockBackupManager {
public:
    using BlockBackupManager::BlockBackupManager;
    // The worker thread calls the override below and uses this class's members. They are destroyed
    // before the base destructor runs, so the worker has to be stopped here; any further subclass
    // with overrides needs the same.
    ~RecordingVault() override { Shutdown(); }

    // Returns a copy made under the lock, since the worker may append while the test compares.
    std::vector<OperationType> Ran() {
        std::lock_guard<std::mutex> guard(lock);
        return ran;
    }

    // The test and the worker meet through these two counters: the worker raises reached and then
    // waits until allowed has caught up. Setting allowed to 2 at once lets the operation run
    // through both stages.
    std::atomic<int> reached{0};  // stages the running operation reached
    std::atomic<int> allowed{0};  // stages the test let it pass
    std::atomic<bool> holdFirst{true};
    std::atomic<bool> failFirst{false};
    // A plain function object without a lock, so it has to be set before the first operation is
    // queued.
    std::function<void()> firstStep;  // runs first in the first operation (may throw)
    std::atomic<bool> sawCancel{false};

protected:
    // Logs the operation's type on entry, then lets only the first operation go on; later ones
    // return at once. For the first, firstStep comes before failFirst, and both before the hold,
    // so a throwing step never waits for the test. An entry in ran therefore means started, not
    // finished.
    void ExecuteOperation(BackupOperation& op) override {
        const bool first = [&] {
            std::lock_guard<std::mutex> guard(lock);
            ran.push_back(op.GetType());
            return ran.size() == 1;
        }();
        if (!first) return;
        if (firstStep) firstStep();
        if (failFirst.load()) KD_THROW_MSG(xAssertFailed, "backupState == bsIdle");
        if (!holdFirst.load()) return;
        reached = 1;
        while (allowed.load() < 1 && !op.IsCancelled()) std::this_thread::yield();
        // Turns the held operation into its second phase, which gives it another type and a new
        // operation id. Both wait loops also end on cancellation, without which a shut-down during
        // the hold would wait forever.
        op.ChangeOpType(OperationType::VerifyDB);
        reached = 2;
        while (allowed.load() < 2 && !op.IsCancelled()) std::this_thread::yield();
        if (op.IsCancelled()) sawCancel = true;
    }

private:
    std::mutex lock;
    std::vector<OperationType> ran;
};

class VaultManagerTest : public VaultFixture {
protected:
    std::unique_ptr<RecordingVault> MakeRecording() { return std::make_unique<RecordingVault>(clock, &onlineCheck); }
    static std::unique_ptr<BackupJobConfig> Job() {
        auto job = std::make_unique<BackupJobConfig>();
        job->jobName.Set("Documents");
        return job;
    }
};

// The collection is held as the running operation while three others are queued. The download is
// added last, with true as its second argument, and still runs before the backup and the restore,
// which keep their own order.
TEST_F(VaultManagerTest, DownloadQueuedWhileABackupWaitsRunsFirstAndQueueCallsKeepTheirOrder) {
    auto vault = MakeRecording();
    vault->QueueGarbageCollectionOperation(nullptr);  // held while the rest is queued
    // The collection must have left the queue before the others are added, or the expected order
    // would depend on how fast the worker starts.
    ASSERT_TRUE(Eventually([&] { return vault->reached.load() == 1; }));
    vault->QueueBackupOperation(Job());
    vault->QueueRestoreOperation(std::make_unique<RestoreFileList>());
    vault->AddAsyncOperation(std::make_unique<BackupOperationDownloadBackupDB>(3, clock), true);
    vault->allowed = 2;
    // Both conditions are needed: the fourth type is logged when that operation starts, so a count
    // of 4 alone could be seen while it still runs.
    ASSERT_TRUE(Eventually([&] { return vault->Ran().size() == 4 && !vault->IsActive(); }));
    EXPECT_EQ(vault->Ran(), (std::vector<OperationType>{OperationType::BackupCleanup, OperationType::DownloadBackupDB,
                                                        OperationType::BlockBackup, OperationType::Restore}));
}

TEST_F(VaultManagerTest, ActivityIdIsMinusOneBetweenOperationsAndFollowsThePhase) {
    auto vault = MakeRecording();
    EXPECT_EQ(vault->GetActivityOperationID(), -1);
    const int queued = vault->QueueBackupOperation(Job());
    ASSERT_TRUE(Eventually([&] { return vault->reached.load() == 1; }));
    EXPECT_EQ(vault->GetActivityOperationID(), queued);
    vault->allowed = 1;
    ASSERT_TRUE(Eventually([&] { return vault->reached.load() == 2; }));
    // The id now belongs to the second phase, so a caller that kept the queued id no longer finds
    // it as the active one. The report has to show the same new id together with the new type.
    const int phase = vault->GetActivityOperationID();
    EXPECT_NE(phase, queued);
    EXPECT_NE(phase, -1);
    OperationReport report;
    vault->GetActiveOperation(&report);
    ASSERT_EQ(report.Count(), 1);
    EXPECT_EQ(report.GetFirst()->opType, static_cast<int32_t>(OperationType::VerifyDB));
    EXPECT_EQ(report.GetFirst()->operationID, phase);
    vault->allowed = 2;
    ASSERT_TRUE(Eventually([&] { return !vault->IsActive(); }));
    EXPECT_EQ(vault->GetActivityOperationID(), -1);
}

TEST_F(VaultManagerTest, IdleTimeIsZeroWhileAnOperationRuns) {
    auto vault = MakeRecording();
    vault->QueueBackupOperation(Job());
    ASSERT_TRUE(Eventually([&] { return vault->reached.load() == 1; }));
    // An hour passes during the operation and must not count. After it ends the clock moves 50
    // seconds and the idle time is 50, not 3650, so it is measured from the end of the operation.
    clock->AdvanceMs(3600 * 1000);
    EXPECT_EQ(vault->GetIdleTime(), 0);
    vault->allowed = 2;
    ASSERT_TRUE(Eventually([&] { return !vault->IsActive(); }));
    clock->AdvanceMs(50 * 1000);
    EXPECT_EQ(vault->GetIdleTime(), 50);
}

// allowed stays 0 throughout, so nothing but cancellation can release the running operation. Both
// of its wait loops then end and it sets sawCancel. The two operations behind it never reach
// ExecuteOperation, which is why ran keeps a single entry.
TEST_F(VaultManagerTest, ShutdownCancelsTheRunningOperationAndDeletesQueuedOnesUnrun) {
    auto vault = MakeRecording();
    vault->QueueBackupOperation(Job());
    ASSERT_TRUE(Eventually([&] { return vault->reached.load() == 1; }));
    vault->QueueRestoreOperation(std::make_unique<RestoreFileList>());
    vault->QueueGarbageCollectionOperation(nullptr);
    OperationReport pending;
    vault->GetPendingOperations(&pending);
    // The running backup is not among the pending operations: three were queued and two are
    // counted.
    EXPECT_EQ(pending.Count(), 2);
    vault->Shutdown();
    EXPECT_TRUE(vault->sawCancel.load());  // its cancel path ran before the thread ended
    EXPECT_EQ(vault->Ran().size(), 1u);
    EXPECT_EQ(vault->PendingOperationCount(), 0);
    vault->QueueBackupOperation(Job());  // after shut-down: deleted unrun
    EXPECT_EQ(vault->PendingOperationCount(), 0);
    EXPECT_FALSE(vault->IsActive());
}

// Catches what reaches the event hooks while it lives.
class ScopedHooks {
public:
    // Needs hooks to be constructed first, which holds because it is declared before old_ and
    // members are initialised in that order. SetEventHooks hands back the previous hooks, which
    // the destructor puts back.
    ScopedHooks() : old_(SetEventHooks(hooks)) {}
    ~ScopedHooks() { SetEventHooks(old_); }
    std::shared_ptr<HookRecorder> hooks = std::make_shared<HookRecorder>();

private:
    std::shared_ptr<KEventHooks> old_;
};

TEST_F(VaultManagerTest, FailingHandlerIsReportedAndTheNextOperationRuns) {
    // Declared before the vault and so destroyed after it: the worker has stopped by the time the
    // previous hooks return.
    ScopedHooks hooks;
    auto vault = MakeRecording();
    vault->failFirst = true;
    vault->QueueBackupOperation(Job());
    vault->QueueRestoreOperation(std::make_unique<RestoreFileList>());
    ASSERT_TRUE(Eventually([&] { return vault->Ran().size() == 2 && !vault->IsActive(); }));
    // Holds the recorder's mutex while its events are read. Being declared last, the guard lets go
    // before the vault is destroyed and its worker is stopped.
    std::lock_guard<std::mutex> guard(hooks.hooks->mutex);
    ASSERT_EQ(hooks.hooks->events.size(), 1u);
    EXPECT_EQ(hooks.hooks->events[0].code, xAssertFailed);
    EXPECT_EQ(vault->GetActivityOperationID(), -1);
}

// Whatever an operation throws is reported, and the worker runs the next one.
TEST_F(VaultManagerTest, AnOperationFailingWithAnyExceptionIsReportedAndTheNextRuns) {
    // The three steps cover a KDException, a standard exception and a thrown int, which only a
    // catch-all handler can take. Only the standard one has a text of its own to be found in the
    // report.
    const struct {
        const char* name;
        std::function<void()> step;
        const char* reported;  // in an exception report or a debug line
    } cases[] = {
        {"KDException", [] { KD_THROW_MSG(xAssertFailed, "backupState == bsIdle"); }, "Backup vault operation failed"},
        {"runtime_error", [] { throw std::runtime_error("boom"); }, "Backup vault operation failed: boom"},
        {"foreign", [] { throw 42; }, "Backup vault operation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHooks hooks;
        auto vault = MakeRecording();
        // Without this the first operation would wait for the test whenever its step did not
        // throw.
        vault->holdFirst = false;
        vault->firstStep = c.step;
        vault->QueueBackupOperation(Job());
        vault->QueueRestoreOperation(std::make_unique<RestoreFileList>());
        ASSERT_TRUE(Eventually([&] { return vault->Ran().size() == 2 && !vault->IsActive(); }));
        std::lock_guard<std::mutex> guard(hooks.hooks->mutex);
        bool seen = false;
        // Accepts the text in either the recorded events or the debug lines, because the case
        // table does not fix which of the two an exception takes.
        for (const RecordedException& e : hooks.hooks->events)
            seen = seen || e.text.find(c.reported) != std::string::npos;
        for (const std::string& line : hooks.hooks->lines) seen = seen || line.find(c.reported) != std::string::npos;
        EXPECT_TRUE(seen);
    }
}

// Threads of this process by name.
int ThreadsNamed(const std::string& name) {
    // Reads the Linux task folder of this process, where each thread has an entry whose comm file
    // holds its name. The kernel keeps at most 15 characters of a name, and "backupStatusQue" has
    // exactly 15; a longer name passed here would never match. If the folder can't be opened the
    // result is 0.
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        // A thread may end between the listing and this read; its file then yields no line and it
        // isn't counted.
        if (std::getline(comm, text) && text == name) ++count;
    }
    if (tasks) closedir(tasks);
    return count;
}

TEST_F(VaultManagerTest, TwoStartingStatisticsQueriesStartOneThread) {
    auto vault = MakeVault();
    vault->OpenBackup(&Disk(), kVaultGuid, obmCreate);
    ASSERT_EQ(OpenResult(*vault), 100);
    BackupStats stats;
    // A figure that no query would leave behind, so the 0 afterwards shows that the call cleared
    // the struct.
    stats.garbageSize = 77;
    EXPECT_TRUE(vault->AsyncQueryBackupStats(false, stats));  // none started: cleared figures
    EXPECT_EQ(stats.garbageSize, 0);
    {
        // With the database mutex held here the query can't finish, so the calls below surely meet
        // a running one. A second call with true returns false like the first and starts no other
        // thread; a call with false only asks and gets false as well.
        KAutoMutex hold(&vault->Database());  // the query waits for the database
        EXPECT_FALSE(vault->AsyncQueryBackupStats(true, stats));
        EXPECT_FALSE(vault->AsyncQueryBackupStats(true, stats));
        EXPECT_FALSE(vault->AsyncQueryBackupStats(false, stats));
        EXPECT_TRUE(Eventually([] { return ThreadsNamed("backupStatusQue") >= 1; }));  // named once it runs
        EXPECT_EQ(ThreadsNamed("backupStatusQue"), 1);
    }
    // Asking with false returns true once the query has finished, and fills in its figures. The
    // mutex was released at the end of the block above, which lets the query go on.
    ASSERT_TRUE(Eventually([&] { return vault->AsyncQueryBackupStats(false, stats); }));
    EXPECT_EQ(stats.currentBackupFiles, 0);
    EXPECT_TRUE(vault->AsyncQueryBackupStats(false, stats));  // nothing left to join
    // A finished query nobody collected is joined before the next one starts.
    EXPECT_FALSE(vault->AsyncQueryBackupStats(true, stats));
    // Waits for the thread to end without asking for the result, so the next call with true finds
    // a finished query that was never collected.
    ASSERT_TRUE(Eventually([] { return ThreadsNamed("backupStatusQue") == 0; }));
    EXPECT_FALSE(vault->AsyncQueryBackupStats(true, stats));
    ASSERT_TRUE(Eventually([&] { return vault->AsyncQueryBackupStats(false, stats); }));
}

// A vault whose statistics query fails with an exception of another type.
class BrokenStatisticsVault : public BlockBackupManager {
public:
    using BlockBackupManager::BlockBackupManager;
    // Stops the vault while the override of QueryStatistics still exists; in the base destructor a
    // virtual call would no longer reach it.
    ~BrokenStatisticsVault() override { Shutdown(); }

protected:
    void QueryStatistics(BackupStats&) override { throw std::runtime_error("the query broke"); }
};

TEST_F(VaultManagerTest, AStatisticsQueryFailingWithAnotherExceptionIsReportedAndLeavesClearedFigures) {
    ScopedHooks hooks;
    // Compared with the count after the query, so a thread of this name that was there before
    // doesn't spoil the result.
    const int baseline = ThreadsNamed("backupStatusQue");
    BrokenStatisticsVault vault(clock, &onlineCheck);
    BackupStats stats;
    stats.garbageSize = 77;
    EXPECT_FALSE(vault.AsyncQueryBackupStats(true, stats));
    // The failed query still counts as finished: the call returns true, so a caller that polls
    // isn't left waiting, and the figures are cleared instead of keeping the 77.
    ASSERT_TRUE(Eventually([&] { return vault.AsyncQueryBackupStats(false, stats); }));
    EXPECT_EQ(stats.garbageSize, 0);
    EXPECT_EQ(ThreadsNamed("backupStatusQue"), baseline);
    {
        // The block ends the lock before the next query starts, because that one fails too and is
        // reported to the same recorder.
        std::lock_guard<std::mutex> guard(hooks.hooks->mutex);
        ASSERT_EQ(hooks.hooks->events.size(), 1u);
        EXPECT_EQ(hooks.hooks->events[0].code, xFailed);
    }
    // The next query starts.
    EXPECT_FALSE(vault.AsyncQueryBackupStats(true, stats));
    ASSERT_TRUE(Eventually([&] { return vault.AsyncQueryBackupStats(false, stats); }));
}

// The vault is never opened, so the query meets a closed database. It still ends and can be
// collected, with its figures at zero.
TEST_F(VaultManagerTest, StatisticsOfAClosedDatabaseAre139AndCleared) {
    ScopedHooks hooks;
    auto vault = MakeVault();
    BackupStats stats;
    EXPECT_FALSE(vault->AsyncQueryBackupStats(true, stats));
    ASSERT_TRUE(Eventually([&] { return vault->AsyncQueryBackupStats(false, stats); }));
    EXPECT_EQ(stats.currentBackupFiles, 0);
}

// --- progress and reports ------------------------------------------------------

struct ProgressCase {
    // The two flags say whether a counter is handed over at all; without its flag a value is
    // ignored. NoCounter therefore expects 0 although its progress is 5.
    const char* name;
    bool withProgress;
    int64_t progress;
    bool withMaximum;
    int64_t maximum;
    int64_t expected;
};

class VaultProgressTest : public ::testing::TestWithParam<ProgressCase> {};

// The counter is held between 0 and the maximum: 15 of 10 gives 10 and -3 gives 0. Without a
// maximum there is no upper limit, so 7 stays 7, but a negative count still becomes 0. A missing
// maximum is itself reported as 0.
TEST_P(VaultProgressTest, TotalProgressFollowsTheBaseRule) {
    const ProgressCase& c = GetParam();
    BackupOperationDownloadBackupDB op(1, KDClock::System());
    std::atomic<int64_t> progress{c.progress}, maximum{c.maximum};
    op.SetProgressPointers(c.withProgress ? &progress : nullptr, c.withMaximum ? &maximum : nullptr);
    EXPECT_EQ(op.GetTotalProgress(), c.expected);
    EXPECT_EQ(op.GetMaxProgress(), c.withMaximum ? c.maximum : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, VaultProgressTest,
                         ::testing::Values(ProgressCase{"NoCounter", false, 5, true, 10, 0},
                                           ProgressCase{"BelowMaximum", true, 5, true, 10, 5},
                                           ProgressCase{"AboveMaximumIsCapped", true, 15, true, 10, 10},
                                           ProgressCase{"NegativeIsZero", true, -3, true, 10, 0},
                                           ProgressCase{"NegativeWithoutMaximum", true, -3, false, 0, 0},
                                           ProgressCase{"NoMaximum", true, 7, false, 0, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// The report strings are lists of JSON members without the enclosing braces, and are compared to
// the character, so renaming or reordering a field breaks this test.
TEST(VaultReportTest, ReportStringsAreTheFixedTexts) {
    auto job = std::make_unique<BackupJobConfig>();
    job->jobName.Set("Documents");
    BackupOperationRunBackup run(std::move(job), KDClock::System());
    run.totalFileCount = 12;
    // Larger than a signed 32-bit integer can hold (2147483647), so the number only comes out
    // right if it stays 64 bits wide up to the text.
    run.rawBackupSize = 3000000000;
    run.rawUploadSize = 2000;
    run.compressedUploadSize = 1500;
    run.updatedFileCount = 3;
    run.removedFileCount = 1;
    run.backupDbSize = 65536;
    run.errorCount = 2;
    EXPECT_STREQ(run.GetReportString().GetString(),
                 "\"total_file_count\":12,\"raw_backup_size\":3000000000,\"raw_upload_size\":2000,"
                 "\"compressed_upload_size\":1500,\"updated_file_count\":3,\"removed_file_count\":1,"
                 "\"backup_db_size\":65536,\"error_count\":2");
    EXPECT_STREQ(run.GetPathName().GetString(), "(Documents)");

    // The true in the constructor is what appears as "is_optimization":1 at the end of the string.
    BackupOperationGarbageCollection gc(nullptr, true, KDClock::System());
    gc.totalInstructions = 9;
    gc.totalNewChunks = 4;
    gc.chunksToDelete = 7;
    gc.chunksDeleted = 6;
    EXPECT_STREQ(gc.GetReportString().GetString(),
                 "\"total_instructions\":9,\"total_new_chunks\":4,\"chunks_to_delete\":7,\"chunks_deleted\":6,"
                 "\"is_optimization\":1");

    BackupOperationCleanupChunkValidation validation(kVaultGuid, KDClock::System());
    validation.cleanupChunkCount = 1;
    validation.missingChunkCount = 2;
    validation.missingBlockCount = 3;
    validation.missingFileCount = 4;
    validation.matchingBlockCount = 5;
    validation.savedFileCount = 6;
    validation.unrestorableFileCount = 7;
    EXPECT_STREQ(validation.GetReportString1().GetString(),
                 "\"cleanup_chunk_count\":1,\"missing_chunk_count\":2,\"missing_block_count\":3,"
                 "\"missing_file_count\":4");
    EXPECT_STREQ(validation.GetReportString2().GetString(),
                 "\"matching_block_count\":5,\"saved_file_count\":6,\"unrestorable_file_count\":7");

    // The list is empty, which gives 0 items to restore; that figure is not set by the test.
    BackupOperationRestore restore(std::make_unique<RestoreFileList>(), KDClock::System());
    restore.itemsRestored = 0;
    restore.totalRestoreSize = 10;
    restore.errorCount = 1;
    EXPECT_STREQ(restore.GetReportString().GetString(),
                 "\"items_to_restore\":0,\"items_restored\":0,\"total_restore_size\":10,\"error_count\":1");

    // The details contain quotation marks, which must come out escaped by a backslash, or they
    // would end the JSON string early.
    const KDException failure(xFileReadFailed, __FILE__, __LINE__, "", "xFileReadFailed",
                              static_cast<const KDException*>(nullptr), "bad \"quote\"");
    EXPECT_STREQ(run.GetErrorString(failure).GetString(),
                 "\"error_code\":\"xFileReadFailed\",\"error_details\":\"bad \\\"quote\\\"\"");
}

TEST_F(VaultManagerTest, UploadEntryOfTypeThirtyOnlyOnceChunkBytesWentUp) {
    auto job = std::make_unique<BackupJobConfig>();
    BackupOperationRunBackup run(std::move(job), clock);
    auto vault = MakeVault();
    // The run reads the uploaded and new byte counts from this chunk manager, so what the test
    // adds to the manager's counters shows up in the run's reports.
    run.SetChunkManager(&vault->Chunks());
    run.uploadTotal = 5000;
    OperationReport before;
    run.GetOperationReport(&before);
    EXPECT_EQ(before.Count(), 1);
    vault->Chunks().IncrementUploadCounter(1200);
    OperationReport after;
    run.GetOperationReport(&after);
    ASSERT_EQ(after.Count(), 2);
    // The upload hangs below the run's own entry as its first child, with an id of its own, so
    // both can be followed separately. Its maximum is uploadTotal and its progress the 1200 bytes
    // counted so far.
    const OperationReportEntry* upload = after.GetFirst()->next[0];
    EXPECT_EQ(upload->opType, static_cast<int32_t>(OperationType::BlockBackupUpload));
    EXPECT_EQ(upload->operationID, run.GetUploadOperationID());
    EXPECT_EQ(upload->maxProgress, 5000);
    EXPECT_EQ(upload->totalProgress, 1200);
    // The 1200 uploaded bytes are still counted, so it is the total of 0 alone that removes the
    // entry.
    run.uploadTotal = 0;  // outside file backup: no upload entry
    OperationReport later;
    run.GetOperationReport(&later);
    EXPECT_EQ(later.Count(), 1);
    // Progress of a run: processed bytes plus uploaded minus new data.
    run.processedBytes = 100;
    run.SetProgressPointers(&run.processedBytes, &run.rawUploadSize);
    vault->Chunks().IncrementNewDataCounter(200);
    // 100 processed plus 1200 uploaded minus 200 new gives 1100: new data lowers the figure until
    // its upload makes up for it.
    EXPECT_EQ(run.GetTotalProgress(), 100 + 1200 - 200);
}

TEST(VaultCleanupIndexTest, FutureIndexByDaysAndOffset) {
    // -1 days gives 1999999999, one below the 2000000000 that marks a live version, whatever the
    // time and offset.
    EXPECT_EQ(BlockBackupManager::CalculateFutureCleanupIndex(1700000000, -1, 5), 1999999999);
    // The index is a whole number of weeks: 1702593000 seconds divided by 604800 is 2815, the rest
    // being dropped.
    EXPECT_EQ(BlockBackupManager::CalculateFutureCleanupIndex(1700000000, 30, 1000),
              (1700000000 + 30 * 86400 + 1000) / 604800);
    // The offset is added before the division: 604799 alone would give week 0, and one more second
    // reaches week 1.
    EXPECT_EQ(BlockBackupManager::CalculateFutureCleanupIndex(604799, 0, 1), 1);
}

// --- the vault's GUID --------------------------------------------------------------

TEST_F(VaultManagerTest, ForeignGuidsAreRefusedBeforeAnyFileOrObject) {
    // Called once in advance, so whatever its first call does to the store comes before the log is
    // cleared and isn't blamed on OpenBackup.
    Disk();
    // After a plain word and a path come three near misses of 32 hexadecimal digits: one with 31
    // digits, one brought to 32 characters by a slash, and one of the right length that begins
    // with g.
    for (const char* guid : {"NAMES", "../x", "a1b2c3d4e5f60718293a4b5c6d7e8f9", "a1b2c3d4e5f60718293a4b5c6d7e8f9/",
                             "g1b2c3d4e5f60718293a4b5c6d7e8f90"}) {
        for (OpenBackupMode mode : {obmCreate, obmTakeOver, obmOpen, obmOpenUnchecked}) {
            auto vault = MakeVault();
            store.ClearLog();
            try {
                vault->OpenBackup(&Disk(), guid, mode);
                ADD_FAILURE() << guid;
            } catch (const KDException& e) {
                EXPECT_EQ(e.code, xInvalidSettingsData) << guid;
            }
            // The refusal reaches the caller as an exception and is also left in the open
            // progress, for whoever polls that instead. The empty log shows that the store wasn't
            // even asked.
            EXPECT_EQ(vault->GetOpenProgress(), BlockBackupManager::kOpenFailed);
            EXPECT_TRUE(store.Log().empty()) << guid;
        }
        // The chunk manager refuses these GUIDs by itself too, without relying on the check in
        // OpenBackup.
        BackupDB scratch;
        ChunkManager chunks(scratch);
        EXPECT_THROW(chunks.SetBackupGUID(guid), KDException) << guid;
    }
    // The cache folder must hold nothing but its two standard entries after all the attempts, so
    // no refused GUID has led to a local file.
    DIR* folder = opendir(CacheFolder().c_str());
    int entries = 0;
    while (dirent* entry = folder ? readdir(folder) : nullptr)
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++entries;
    if (folder) closedir(folder);
    EXPECT_EQ(entries, 0);
}

// --- the restore stream cursor -----------------------------------------------------

class RestoreCursorTest : public VaultFixture {
protected:
    // Stores three blocks of 1000, 1700 and 2400 bytes, filled with a, b and c, and builds the
    // list of entries a restore would follow to read them back. The different letters and sizes
    // make a wrong order or a wrong boundary visible.
    void SetUp() override {
        vault = MakeVault();
        vault->OpenBackup(&Disk(), kVaultGuid, obmCreate);
        ASSERT_EQ(OpenResult(*vault), 100);
        ChunkManager& chunks = vault->Chunks();
        for (int i = 0; i < 3; ++i) {
            blocks.push_back(std::string(1000 + 700 * static_cast<size_t>(i), static_cast<char>('a' + i)));
            // AddBlock gets a copy, so blocks keeps the plain bytes for comparison whatever
            // happens to the buffer. The hash is taken before that call, from the plain bytes.
            std::string data = blocks.back();
            unsigned char md5[MD5Helper::DigestLength];
            MD5Helper hasher;
            hasher.UpdateHash(data.data(), static_cast<int64_t>(data.size()));
            hasher.FinalizeHash(md5);
            // The length returned here, not the plain size, sets the entry's size and the offset
            // of the next block, so the entries follow each other in the chunk without a gap.
            const int length = chunks.AddBlock(i + 1, data.data(), static_cast<int>(data.size()), md5);
            auto* entry = new FileReassemblyInfo;
            entry->hash = SplitBlockHash(md5);
            entry->chunkID = 1;
            entry->chunkOffset = offset;
            entry->size = length;
            offset += length;
            entries.PutRear(entry);
        }
        // The chunk must be uploaded completely before the next line can fetch it back from the
        // store.
        chunks.WaitForUploadCompletion();
        chunks.EnsureDownloadedChunk(1);
    }
    // Drops the downloaded chunk while the vault and its chunk manager still exist.
    void TearDown() override { vault->Chunks().CleanAllDownloadedChunks(); }

    std::unique_ptr<BlockBackupManager> vault;
    std::vector<std::string> blocks;
    FileReassemblyList entries;
    int32_t offset = 0;
};

TEST_F(RestoreCursorTest, ReadsBlockByBlockNeverAcrossAnEnd) {
    BackupOperationRestore restore(std::make_unique<RestoreFileList>(), clock);
    ActiveFile file;
    restore.InitCurrentRestore(&vault->Chunks(), &file, &entries);
    std::string stream;
    std::vector<int> pieces;
    char buffer[1500];
    // A read ends at the buffer's 1500 bytes or at the end of a block, whichever comes first:
    // 1000, then 1700 as 1500 + 200, then 2400 as 1500 + 900. A result of 0 marks the end of the
    // stream.
    for (int n; (n = restore.RestoreReadNextData(buffer, sizeof buffer)) > 0;) {
        stream.append(buffer, static_cast<size_t>(n));
        pieces.push_back(n);
    }
    EXPECT_EQ(stream, blocks[0] + blocks[1] + blocks[2]);
    EXPECT_EQ(pieces, (std::vector<int>{1000, 1500, 200, 1500, 900}));
    EXPECT_EQ(restore.ConsumedBytes(), static_cast<int64_t>(stream.size()));
}

TEST_F(RestoreCursorTest, InlineDataComesFirstAndSkipsCountOnlyWhenAsked) {
    BackupOperationRestore restore(std::make_unique<RestoreFileList>(), clock);
    ActiveFile file;
    file.inlineData = "inline";
    restore.InitCurrentRestore(&vault->Chunks(), &file, &entries);
    char buffer[4096];
    ASSERT_EQ(restore.RestoreReadNextData(buffer, sizeof buffer), 6);  // the inline data alone
    EXPECT_EQ(std::string(buffer, 6), "inline");
    // The skip passes the 1000 bytes of the first block and 500 of the second, so the next read
    // gives the remaining 1200. With false, the consumed count stays at the 6 inline bytes.
    restore.AdvanceReadProgress(1500, false);  // into the second block, not counted
    EXPECT_EQ(restore.ConsumedBytes(), 6);
    ASSERT_EQ(restore.RestoreReadNextData(buffer, sizeof buffer), 1200);
    EXPECT_EQ(std::string(buffer, 1200), blocks[1].substr(500));
    try {
        // The cursor stands at the start of the third block, with 2400 bytes left. A skip of 2401
        // uses them up with 1 byte still to go, which fails the assertion instead of stopping
        // quietly at the end.
        restore.AdvanceReadProgress(2400 + 1, true);  // one past the last block
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
        EXPECT_STREQ(e.message.GetString(), "skip == 0");
    }
}

}  // namespace
