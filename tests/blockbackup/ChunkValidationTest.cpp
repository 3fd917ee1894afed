// Chunk validation of a vault over the in-memory store: chunks written by a
// cleanup (no MD5) whose objects are gone are recorded by stage 1, stored
// again by the next run and rebound by stage 2; a file deleted in between is
// reported unrestorable; two open validations are finished smallest first; a
// failed existence query changes nothing and never fails the run, nor does a
// cancel while storage is asked change anything; with the server-side option
// "chunkvalidation" 0 neither stage runs.

#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/blockbackup/BackupRunTestSupport.h"
#include "tests/support/KDTestEventually.h"

namespace {

using Strings = std::vector<std::string>;

class ChunkValidationTest : public BackupRunFixture {
protected:
    std::set<int64_t> ChunksOf(BlockBackupManager& vault, const std::string& name) { return ChunksOfFile(vault, name); }
    void WrittenByCleanup(BlockBackupManager& vault, const std::set<int64_t>& chunks, bool lost) {
        ::WrittenByCleanup(vault, Disk(), chunks, lost);
    }
    // The queued validation operation, run on the test thread.
    std::unique_ptr<BackupOperationCleanupChunkValidation> Validate(BlockBackupManager& vault) {
        auto op = std::make_unique<BackupOperationCleanupChunkValidation>(kVaultGuid, clock);
        vault.FinalizeCleanupChunkValidations(*op);
        return op;
    }
    // Stage 1 alone.
    void StageOne(BlockBackupManager& vault) {
        BackupOperationCleanupChunkValidation op(kVaultGuid, clock);
        vault.RunCleanupChunkValidation(op);
    }
    static Strings Events(EventRecordingVault& vault) { return EventsBesidesAudit(vault); }
    static Strings Tail(const Strings& all, size_t count) {
        return Strings(all.end() - static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end());
    }
    std::unique_ptr<BackupJobConfig> JobOver(const std::string& guid, const std::string& folder) {
        auto job = Job();
        job->backupJobGUID.Set(guid.c_str());
        FirstFolder(*job)->directoryName.Set(folder.c_str());
        return job;
    }
    void UseOptions(const std::string& document) {
        auto script = std::make_shared<HostScript>(*onlineClock);
        script->SetFallback([document](const HostCall&) { return HostReply::Answer(200, document.c_str()); });
        auto replaced =
            std::make_unique<ServerSideSettings>([script] { return script->MakeHost(script); }, onlineClock);
        Disk().SetServerSideSettings(replaced.get());
        options = std::move(replaced);
    }
};

TEST_F(ChunkValidationTest, LostCleanupChunksAreStoredAgainReboundAndADeletedFileIsReported) {
    const std::string keep = RandomBytes(21, 300000);
    Put("keep", keep);
    Put("gone", RandomBytes(22, 200000));
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    Put("other", RandomBytes(23, 100000));
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    // The vault's first run with history validated it: nothing to find.
    EXPECT_EQ(Events(*vault), (Strings{"backup/started", "backup/success", "backup/started", "validation/started",
                                       "validation/success", "backup/success"}));
    EXPECT_EQ(vault->Texts()[4],
              "\"cleanup_chunk_count\":0,\"missing_chunk_count\":0,\"missing_block_count\":0,\"missing_file_count\":0");
    EXPECT_EQ(Rows(*vault, "select count(*) from validations where processed_time is not null"), "1\n");

    // The chunks of the first run are lost; other shares a block of theirs
    // (entries of equal metadata share its record).
    std::set<int64_t> lost = ChunksOf(*vault, "keep");
    lost.merge(ChunksOf(*vault, "gone"));
    std::set<int64_t> kept;
    for (const int64_t chunk : ChunksOf(*vault, "other"))
        if (lost.count(chunk) == 0) kept.insert(chunk);
    ASSERT_FALSE(lost.empty());
    ASSERT_FALSE(kept.empty());
    WrittenByCleanup(*vault, lost, true);
    WrittenByCleanup(*vault, kept, false);
    ASSERT_EQ(unlink(SourcePath("gone").c_str()), 0);
    const std::string modified = Rows(*vault, "select lastmodified from files where filename = 'keep'");

    // Nothing to finish: the queued operation runs stage 1.
    Validate(*vault);
    EXPECT_EQ(Tail(Events(*vault), 2), (Strings{"validation/started", "validation/success"}));
    const std::string blanked = Rows(*vault, "select count(*) from blocks where hash1 = 0 and hash2 = 0");
    EXPECT_NE(blanked, "0\n");
    EXPECT_EQ(vault->Texts().back(), "\"cleanup_chunk_count\":" + std::to_string(lost.size() + kept.size()) +
                                         ",\"missing_chunk_count\":" + std::to_string(lost.size()) +
                                         ",\"missing_block_count\":" + blanked.substr(0, blanked.size() - 1) +
                                         ",\"missing_file_count\":3");
    EXPECT_EQ(Rows(*vault, "select filename from validation_files order by filename"), "gone\nkeep\nother\n");
    EXPECT_EQ(std::stoll(Rows(*vault, "select lastmodified from files where filename = 'keep'")),
              std::stoll(modified) - 10);
    EXPECT_EQ(Rows(*vault, "select count(*) from chunks where md5 is null"), "0\n");
    EXPECT_EQ(Rows(*vault, "select state from backups order by backupid desc limit 1"), "11\n");
    EXPECT_TRUE(vault->Database().HasIncompleteChunkValidations());
    Strings missingObjects;
    for (const int64_t chunk : lost)
        missingObjects.push_back("chunk " + std::to_string(chunk) + " has no object in the store");
    EXPECT_EQ(Breaches(*vault), missingObjects);

    // The next run stores keep and other again (their blocks no longer
    // match) and retires gone.
    auto third = Run(*vault);
    EXPECT_EQ(third->updatedFileCount, 2);
    EXPECT_EQ(Rows(*vault, "select count(*) from files where filename = 'gone' and lastbackupid = 2000000000"), "0\n");
    EXPECT_TRUE(vault->CheckCleanupChunkValidationNeeded());

    auto op = Validate(*vault);
    EXPECT_EQ(Tail(Events(*vault), 2), (Strings{"validation/started", "validation/success"}));
    EXPECT_GT(op->matchingBlockCount, 0);
    EXPECT_EQ(op->unrestorableFileCount, 1);
    EXPECT_EQ(op->savedFileCount, 2);
    EXPECT_EQ(vault->Texts().back(), "\"matching_block_count\":" + std::to_string(op->matchingBlockCount) +
                                         ",\"saved_file_count\":2,\"unrestorable_file_count\":1");
    EXPECT_EQ(Rows(*vault, "select filename, can_restore from validation_files order by filename"),
              "gone|0\nkeep|1\nother|1\n");
    EXPECT_FALSE(vault->Database().HasIncompleteChunkValidations());
    for (const int64_t chunk : lost)
        EXPECT_EQ(Rows(*vault, "select count(*) from chunks where chunkid = " + std::to_string(chunk)), "0\n");
    EXPECT_TRUE(store.HasObject(VersionName(static_cast<int>(op->backupID))));
    // The version of the first run reads back from the blocks stored again.
    ActiveFile first;
    ASSERT_TRUE(VersionIn(vault->Database(), 1, Source(), "keep", first));
    EXPECT_EQ(StreamOf(*vault, first, nullptr).substr(static_cast<size_t>(first.dataOffset)), keep);
    // Only the unrestorable version still names lost blocks.
    DropOrphanedLostBlocks(*vault);
    const Strings unrestorable = LostBlockBreaches(*vault);
    EXPECT_FALSE(unrestorable.empty());
    EXPECT_EQ(Breaches(*vault), unrestorable);
    EXPECT_EQ(Rows(*vault,
                   "select distinct f.filename from files f join fileblocks fb on fb.fileid = f.fileid join blocks b "
                   "on b.blockid = fb.blockid where b.hash1 = 0"),
              "gone\n");
}

// Two jobs hold the same content (same metadata too) in folders of their
// own. The blocks one job stores again expire with its retired version, but
// the other job's live version is rebound to them.
TEST_F(ChunkValidationTest, MatchedBlocksTakeTheLargestCleanupIndexOfTheVersionsUsingThem) {
    const std::string content = RandomBytes(31, 250000);
    const std::string kept = dir.Path() + "/kept";
    const std::string churned = dir.Path() + "/churned";
    mkdir(kept.c_str(), 0700);
    mkdir(churned.c_str(), 0700);
    for (const std::string& path : {kept + "/a", churned + "/b"}) {
        WriteFile(path, content);
        struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault, JobOver("job-kept", kept))->errorCount, 0);
    ASSERT_EQ(Run(*vault, JobOver("job-churned", churned))->errorCount, 0);
    ASSERT_EQ(ChunksOf(*vault, "a"), ChunksOf(*vault, "b"));
    WrittenByCleanup(*vault, ChunksOf(*vault, "a"), true);
    Validate(*vault);
    ASSERT_TRUE(vault->Database().HasIncompleteChunkValidations());

    ASSERT_EQ(Run(*vault, JobOver("job-churned", churned))->updatedFileCount, 1);
    ASSERT_EQ(unlink((churned + "/b").c_str()), 0);
    ASSERT_EQ(Run(*vault, JobOver("job-churned", churned))->removedFileCount, 1);
    const std::string storedAgain =
        "select distinct b.cleanupindex from blocks b join validation_blocks v on v.hash1 = b.hash1 and v.hash2 = "
        "b.hash2 and v.size = b.size";
    // They expire with the retired version of the second job.
    const std::string expiring = Rows(*vault, storedAgain);
    ASSERT_NE(expiring, "");
    ASSERT_EQ(expiring.find("2000000000"), std::string::npos);

    auto op = Validate(*vault);
    EXPECT_GT(op->matchingBlockCount, 0);
    EXPECT_EQ(op->unrestorableFileCount, 0);
    EXPECT_EQ(Rows(*vault, storedAgain), "2000000000\n");
    DropOrphanedLostBlocks(*vault);
    EXPECT_EQ(Breaches(*vault), Strings{});
    ActiveFile a;
    ASSERT_TRUE(VersionIn(vault->Database(), 1, kept, "a", a));
    EXPECT_EQ(StreamOf(*vault, a, nullptr).substr(static_cast<size_t>(a.dataOffset)), content);
}

TEST_F(ChunkValidationTest, TwoOpenValidationsAreFinishedSmallestFirstAndTheSecondIsQueued) {
    Put("p", RandomBytes(41, 150000));
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    Put("q", RandomBytes(42, 150000));
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    WrittenByCleanup(*vault, ChunksOf(*vault, "p"), true);
    StageOne(*vault);
    WrittenByCleanup(*vault, ChunksOf(*vault, "q"), true);
    StageOne(*vault);
    const std::string open = Rows(*vault, "select validationid from validations where processed_time is null");
    ASSERT_EQ(open, "2\n3\n");
    ASSERT_EQ(Run(*vault)->updatedFileCount, 2);

    // As the bucket manager queues it after the run: the worker finishes the
    // smaller one and queues itself again for the other.
    const size_t before = Events(*vault).size();
    vault->QueueCleanupChunkValidationOperation(kVaultGuid);
    ASSERT_TRUE(Eventually(
        [&] {
            const Strings events = Events(*vault);
            return events.size() >= before + 4 && events.back() == "validation/success" && !vault->IsActive();
        },
        std::chrono::minutes(2)));
    EXPECT_EQ(Tail(Events(*vault), 4),
              (Strings{"validation/started", "validation/success", "validation/started", "validation/success"}));
    const std::string order = Rows(*vault,
                                   "select v.validationid from validations v join backups b on b.backupid = "
                                   "v.processed_jobid where v.validationid > 1 order by b.backupid");
    EXPECT_EQ(order, "2\n3\n");
    EXPECT_EQ(Rows(*vault, "select count(*) from validation_files where can_restore = 0"), "0\n");
    DropOrphanedLostBlocks(*vault);
    EXPECT_EQ(Breaches(*vault), Strings{});
}

// A query that fails is no answer: stage 1 fails, records nothing, marks no
// chunk checked, and the run goes on; the next run asks again.
TEST_F(ChunkValidationTest, FailedExistenceQueryFailsStageOneAndChangesNothing) {
    Put("a", RandomBytes(51, 200000));
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    const std::set<int64_t> chunks = ChunksOf(*vault, "a");
    WrittenByCleanup(*vault, chunks, false);
    struct Case {
        const char* name;
        int status;
        KDExceptionCode code;
    };
    int failedRows = 0;
    for (const Case& c : {Case{"error answer", 500, xConnectFailed}, Case{"time-out", 0, xSocketTimeout}}) {
        SCOPED_TRACE(c.name);
        store.ClearLog();
        store.FailRequest(1, false, c.status, c.code);
        auto run = Run(*vault);
        EXPECT_EQ(run->errorCount, 0);
        ASSERT_FALSE(store.Log().empty());
        EXPECT_EQ(store.Log().front().verb, "HEAD");
        EXPECT_EQ(Tail(Events(*vault), 4),
                  (Strings{"backup/started", "validation/started", "validation/failed", "backup/success"}));
        EXPECT_EQ(Rows(*vault, "select count(*) from chunks where md5 is null"), std::to_string(chunks.size()) + "\n");
        EXPECT_EQ(Rows(*vault, "select count(*) from blocks where hash1 = 0"), "0\n");
        EXPECT_EQ(Rows(*vault, "select count(*) from validations"), "0\n");
        EXPECT_EQ(Rows(*vault, "select count(*) from backups where state = 8"), "0\n");
        failedRows += 1;
        EXPECT_EQ(Rows(*vault, "select count(*) from backups where state = 9"), std::to_string(failedRows) + "\n");
    }
    store.ClearFaults();
    Run(*vault);
    EXPECT_EQ(Tail(Events(*vault), 3), (Strings{"validation/started", "validation/success", "backup/success"}));
    EXPECT_EQ(Rows(*vault, "select count(*) from chunks where md5 = '0'"), std::to_string(chunks.size()) + "\n");
    EXPECT_EQ(Rows(*vault, "select count(*) from validations where processed_time is not null"), "1\n");
    EXPECT_EQ(Breaches(*vault), Strings{});
}

// A cancel while storage is asked ends stage 1 after the batch in hand: it
// records, blanks and marks nothing, and the next stage 1 asks again.
TEST_F(ChunkValidationTest, CancelDuringTheExistenceQueriesEndsStageOneAndChangesNothing) {
    Put("a", RandomBytes(71, 200000));
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    const std::set<int64_t> chunks = ChunksOf(*vault, "a");
    WrittenByCleanup(*vault, chunks, false);
    // More cleanup chunks than one batch of queries, none of them stored.
    vault->Database().Exec(
        "INSERT INTO chunks (chunkid, md5, totalsize, garbagesize, deleteflag) WITH RECURSIVE n(i) AS (SELECT 5001 "
        "UNION ALL SELECT i + 1 FROM n WHERE i < 5200) SELECT i, NULL, 1000, 0, 0 FROM n;");
    const std::string unvalidated = Rows(*vault, "select count(*) from chunks where md5 is null");
    BackupOperationCleanupChunkValidation op(kVaultGuid, clock);
    store.ClearLog();
    store.SetHook([&op](const MemoryStorageRequest::Call& call) {
        if (call.verb == "HEAD") op.CancelOperation();
    });
    vault->RunCleanupChunkValidation(op);
    store.ClearFaults();
    int heads = 0;
    for (const auto& call : store.Log()) heads += call.verb == "HEAD" ? 1 : 0;
    EXPECT_GT(heads, 0);
    EXPECT_LT(heads, 200 + static_cast<int>(chunks.size()));  // not every chunk was asked for
    EXPECT_EQ(Tail(Events(*vault), 2), (Strings{"validation/started", "validation/aborted"}));
    EXPECT_EQ(Rows(*vault, "select count(*) from chunks where md5 is null"), unvalidated);
    EXPECT_EQ(Rows(*vault, "select count(*) from blocks where hash1 = 0"), "0\n");
    EXPECT_EQ(Rows(*vault, "select count(*) from validations"), "0\n");
    EXPECT_EQ(Rows(*vault, "select count(*) from validation_chunks"), "0\n");
    EXPECT_EQ(Rows(*vault, "select count(*) from backups where state = 10"), "1\n");
    EXPECT_EQ(Rows(*vault, "select count(*) from backups where state = 8"), "0\n");

    vault->Database().Exec("DELETE FROM chunks WHERE chunkid BETWEEN 5001 AND 5200;");
    StageOne(*vault);
    EXPECT_EQ(Tail(Events(*vault), 2), (Strings{"validation/started", "validation/success"}));
    EXPECT_EQ(Rows(*vault, "select count(*) from chunks where md5 = '0'"), std::to_string(chunks.size()) + "\n");
    EXPECT_EQ(Breaches(*vault), Strings{});
}

TEST_F(ChunkValidationTest, OptionChunkValidationZeroRunsNeitherStage) {
    UseOptions("<options><chunkvalidation>0</chunkvalidation></options>");
    Put("a", RandomBytes(61, 200000));
    auto vault = OpenedVault();
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    WrittenByCleanup(*vault, ChunksOf(*vault, "a"), true);
    ASSERT_EQ(Run(*vault)->errorCount, 0);
    Validate(*vault);
    EXPECT_EQ(Events(*vault), (Strings{"backup/started", "backup/success", "backup/started", "backup/success"}));
    EXPECT_FALSE(vault->CheckCleanupChunkValidationNeeded());
    EXPECT_EQ(Rows(*vault, "select count(*) from validations"), "0\n");
    EXPECT_EQ(Rows(*vault, "select count(*) from chunks where md5 is null"),
              std::to_string(ChunksOf(*vault, "a").size()) + "\n");
}

}  // namespace
