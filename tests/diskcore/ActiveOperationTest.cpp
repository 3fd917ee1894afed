/*
 * Pins down the operation name table and the life of an ActiveOperation: its id, progress, elapsed
 * time, place in a list and cancellation. An operation built with a list stays in it until it is
 * destroyed, while one built with a null list stands alone. Cancelling only sets a flag on the
 * operation; OnActiveOperationIdle, called by the thread doing the work, turns that flag into an
 * exception. Ids come from one counter shared by the whole process, so a test that expects exact
 * ids must set the counter first. Tests that measure time pass in a fake clock and move it by
 * hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "diskcore/ActiveOperation.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/xmlrpc/XmlRpcTestSupport.h"

namespace {

TEST(OperationNames, TableMatchesTheWireValues) {
    struct Row {
        OperationType type;
        const char* shortName;
        const char* display;
    };
    // The order of the rows matters, because a row's position must equal its enum value: None, for
    // instance, sits at index 16, not 0.
    const Row rows[] = {
        {CopyFile, "CopyFile", "Copy"},
        {Write, "Write", "Upload"},
        {DeleteFile, "DeleteFile", "Delete File"},
        {DeleteDir, "DeleteDir", "Delete Directory"},
        {CreateDir, "CreateDir", "Create Directory"},
        {Read, "Read", "Read"},
        {GetDirectoryListing, "GetDirectoryListing", "Listing directory contents"},
        {CopyDir, "CopyDir", "Copy Directory"},
        {SetAttr, "SetAttr", "Set Attributes"},
        {ChkDsk, "ChkDsk", "Checking data consistency"},
        {ArchiveCleanup, "ArchiveCleanup", "Archive Cleanup"},
        {WriteCache, "WriteCache", "Cache Write"},
        {StartUpdate, "StartUpdate", "Start Update"},
        {WriteUpdate, "WriteUpdate", "Update Upload"},
        {MoveFile, "MoveFile", "Move"},
        {MoveDir, "MoveDir", "Move Directory"},
        {None, "None", "None"},
        {BackupSearch, "BackupSearch", "Backup Search"},
        {Backup, "Backup", "Backup"},
        {BackupCleanup, "BackupCleanup", "Backup Cleanup"},
        {Restore, "Restore", "Restore"},
        {DeleteBucket, "DeleteBucket", "Delete Online Disk"},
        {UpgradeBucket, "UpgradeBucket", "Upgrade Online Disk"},
        {DownloadBackupDB, "DownloadBackupDB", "Downloading backup database"},
        {DecompressBackupDB, "DecompressBackupDB", "Decompressing backup database"},
        {UploadBackupDB, "UploadBackupDB", "Uploading backup database"},
        {CompressBackupDB, "CompressBackupDB", "Compressing backup database"},
        {SyncFiles, "SyncFiles", "Sync"},
        {DeleteVault, "DeleteVault", "Deleting backup vault"},
        {BlockBackup, "BlockBackup", "Running backup job"},
        {BlockBackupUpload, "BlockBackupUpload", "Backup Upload"},
        {VerifyDB, "VerifyDB", "Verifying backup database"},
        {BackupOptimization, "BackupOptimization", "Optimizing backup vault"},
        {CleanupChunkValidate, "CleanupChunkValidate", "Validating Backup Vault Chunks"},
    };
    // The loop is bounded by OperationTypeCount and not by the size of rows, so a new operation
    // type needs a row here at the matching position.
    for (int32_t i = 0; i < OperationTypeCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].type, i);
        EXPECT_STREQ(operationNames[i].shortName, rows[i].shortName);
        EXPECT_STREQ(operationNames[i].displayText, rows[i].display);
    }
    // An index just past the end and a negative one both fall back to the None entry instead of
    // reading outside the table.
    EXPECT_STREQ(GetOperationName(OperationTypeCount).shortName, "None");
    EXPECT_STREQ(GetOperationName(-1).shortName, "None");
}

TEST(ActiveOperation, IdsStartAtTwoAndGrowAcrossThreads) {
    // The counter is process-wide; start it where a fresh process has it.
    ActiveOperation::operationIDIndex = 1;
    ActiveOperation first(nullptr, Read, "/a");
    ActiveOperation second(nullptr, Write, "/b");
    // The counter is advanced before it is handed out, so a start value of 1 gives 2 and then 3.
    EXPECT_EQ(first.id, 2u);
    EXPECT_EQ(second.id, 3u);

    constexpr int threads = 8;
    constexpr int perThread = 2000;
    // The outer vector gets its full size before the threads start and thread t appends only to
    // seen[t], so the workers need no lock of their own. Only the id counter is contended.
    std::vector<std::vector<uint32_t>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&seen, t] {
            for (int i = 0; i < perThread; ++i) seen[t].push_back(ActiveOperation::AllocateOperationID());
        });
    for (auto& w : workers) w.join();
    std::set<uint32_t> all;
    for (const auto& ids : seen) {
        // Within one thread ids must not go down. This check alone would let equal neighbours
        // pass; the size of the set below is what rules out duplicates.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(ids.begin(), ids.end());
    }
    ASSERT_EQ(all.size(), size_t{threads * perThread});
    EXPECT_EQ(*all.begin(), 4u);
    // Two ids are already used, so 8 threads times 2000 ids cover 4 to 16003 without a gap: the
    // count, the smallest and the largest together prove it.
    EXPECT_EQ(*all.rbegin(), 3u + threads * perThread);
}

TEST(ActiveOperation, ChangeOpTypeKeepsProgressAndRestartsTheClock) {
    KDFakeClock clock;
    clock.SetWallTime(1000000);
    ActiveOperation op(nullptr, Write, "/f", &clock);
    op.SetProgress(500, 1000);
    op.md5.Update("abc", 3);
    // 30000 ms on the fake clock must read as 30, since ElapsedTime counts in seconds.
    clock.AdvanceMs(30000);
    EXPECT_EQ(op.ElapsedTime(), 30u);
    const uint32_t oldId = op.id;

    op.ChangeOpType(StartUpdate);
    EXPECT_EQ(op.type, StartUpdate);
    // The changed operation takes a fresh id, so code that remembered the old id no longer matches
    // it.
    EXPECT_GT(op.id, oldId);
    EXPECT_EQ(op.progress, 500);
    EXPECT_EQ(op.maxProgress, 1000);
    EXPECT_EQ(op.ElapsedTime(), 0u);
    // The three bytes fed before the change must not leak into the new operation's digest, so both
    // the byte count and the hash start over.
    EXPECT_EQ(op.md5.Fed(), 0);
    EXPECT_EQ(std::string(op.md5.FinalizeHex()), "d41d8cd98f00b204e9800998ecf8427e");  // of no bytes
}

TEST(ActiveOperation, ProgressWithAndWithoutMaximum) {
    ActiveOperation op(nullptr, Read, "/f");
    op.SetProgress(0, 77);
    // A maximum of -1 means unknown and leaves the earlier 77 in place, while the progress itself
    // is replaced.
    op.SetProgress(10, -1);
    EXPECT_EQ(op.progress, 10);
    EXPECT_EQ(op.maxProgress, 77);
    // ReportProgress adds to the current value where SetProgress replaces it: 10 + 5 gives 15.
    op.ReportProgress(5, 100);
    EXPECT_EQ(op.progress, 15);
    EXPECT_EQ(op.maxProgress, 100);
    // Sizes above 32 bits stay whole.
    op.ReportProgress(int64_t{5} << 32, -1);
    EXPECT_EQ(op.progress, (int64_t{5} << 32) + 15);
}

TEST(ActiveOperation, ElapsedTimeNeverNegative) {
    KDFakeClock clock;
    clock.SetWallTime(5000);
    ActiveOperation op(nullptr, Read, "/f", &clock);
    // Setting the clock back puts the start time after the present. The difference is held at 0
    // instead of going negative.
    clock.SetWallTime(4000);
    EXPECT_EQ(op.ElapsedTime(), 0u);
}

TEST(ActiveOperation, ListMembershipFollowsLifetime) {
    ActiveOperationList list;
    {
        ActiveOperation a(&list, Read, "/a");
        EXPECT_EQ(a.list, &list);
        {
            ActiveOperation b(&list, Write, "/b");
            ASSERT_EQ(list.Count(), 2);
            EXPECT_EQ(list.GetFirst(), &a);
            EXPECT_EQ(list.GetLast(), &b);
        }
        // The inner scope has ended, so b's destructor has already taken it off the list and a is
        // left as the only entry.
        ASSERT_EQ(list.Count(), 1);
        EXPECT_EQ(list.GetFirst(), &a);
        ActiveOperation unlisted(nullptr, Read, "/u");
        EXPECT_EQ(unlisted.list, nullptr);
        EXPECT_EQ(list.Count(), 1);
    }
    EXPECT_EQ(list.Count(), 0);
}

TEST(ActiveOperation, IdleCallbackStopsCancelledOperations) {
    ActiveOperation op(nullptr, Read, "/a");
    // A return value of 0 lets the work go on; cancellation is reported by the exception and not
    // by another return value.
    EXPECT_EQ(OnActiveOperationIdle(&op), 0);
    op.cancelled = true;
    const auto e = CaughtException([&] { OnActiveOperationIdle(&op); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xOperationAborted);
    EXPECT_STREQ(e->name, "xOperationAborted");
    EXPECT_STREQ(e->message, "");
}

TEST(ActiveOperation, CancelFromAnotherThreadIsSeen) {
    ActiveOperationList list;
    ActiveOperation op(&list, Write, "/big");
    std::thread canceller([&list] {
        for (ActiveOperation* listed : list.Walk()) listed->cancelled = true;
    });
    // Joining first guarantees that the flag is visible here, and op outlives the thread that
    // reaches it through the list.
    canceller.join();
    EXPECT_THROW(OnActiveOperationIdle(&op), KDException);
}

}  // namespace
