// Chunk validation on the advanced disk of the real stack against the local
// object store, reached through the store relay (tests/peers/store_relay.py)
// and with the server-side options of the online-check stand-in: a chunk
// object written by a cleanup and then deleted from the store is recorded,
// stored again by the next run and rebound, a file deleted in between is
// reported unrestorable; an existence query answered 500 fails stage 1 and
// changes nothing; with "chunkvalidation" 0 neither stage runs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskformats/KelvorDiskAdv.h"
#include "network/KDEndpoints.h"
#include "network/ServerSideSettings.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/BackupRunTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/blockbackup/VaultInvariants.h"
#include "tests/blockbackup/VaultOpenWait.h"
#include "tests/blockbackup/VaultStore.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

// Runs real backups into a vault, marks some of its chunks as written by a cleanup, with or
// without losing their objects, and follows what validation makes of them. Validation is reached
// in two ways: inside a backup run, and directly through the finalizing call. The tests judge it
// by the recorded event order, by rows of the vault database and by the counters of the returned
// operation. The disk reaches the store through a relay that can be scripted to fail, and takes
// its options from a second peer, so both can be changed per test.
constexpr const char* kVault = "c0ffee00c0ffee00c0ffee00c0ffee00";
using Strings = std::vector<std::string>;

// Owns the peers, the stack and the vault of one test. The disk pointer is borrowed from the stack
// and is valid only as long as the stack lives.
class ChunkValidationSwiftTest : public ::testing::Test {
protected:
    // The order matters: the peers start first because their hosts go into the endpoint table and
    // the stack options, and the settings file has to exist before the stack is built from it.
    ChunkValidationSwiftTest() {
        optionsPeer = std::make_unique<KDTestPeer>("onlinecheck");
        LoopbackEndpoints::Set(KDEndpoint::OnlineCheck, optionsPeer->Host());
        relay = std::make_unique<KDTestPeer>("store_relay");
        KDTestStack::Settings settings;
        settings.bucket = bucket.Name();
        settings.cacheFolder = folder.Path() + "/service/";
        settings.mountPath = folder.Path() + "/mnt";
        KDTestStack::WriteSettingsFile(folder.Path() + "/settings.xml", settings);
        KDTestStackOptions through;
        through.storeHost = relay->Host();
        stack = std::make_unique<KDTestStack>(folder.Path() + "/settings.xml", folder.Path() + "/cache", through);
        disk = dynamic_cast<KelvorDiskAdv*>(&stack->FormatDisk());
        // The disk is given the address of this member, which is declared before the stack and
        // therefore outlives it.
        disk->SetServerSideSettings(&options);
        mkdir(disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString(), 0700);
        mkdir(Source().c_str(), 0700);
    }
    // The vault goes first because it was opened on a disk that belongs to the stack. The endpoint
    // overrides are reset last, so the next test does not inherit them.
    ~ChunkValidationSwiftTest() override {
        vault.reset();
        stack.reset();
        LoopbackEndpoints::ResetAll();
    }

    std::string Source() const { return folder.Path() + "/src"; }
    void Put(const std::string& name, const std::string& content) { WriteFile(Source() + "/" + name, content); }
    // Waits up to 60 seconds for the open to end with 100. An ASSERT needs a function returning
    // void, and on failure it leaves only this helper, not the calling test.
    void Open() {
        vault = std::make_unique<EventRecordingVault>();
        vault->OpenBackup(disk, kVault, obmCreate);
        ASSERT_EQ(WaitForVaultOpen(*vault, std::chrono::seconds(60)), 100);
    }
    // Builds a new job for each run, because the operation takes it over by move. The name, GUID
    // and source folder stay the same, so successive runs describe the same job. The operation is
    // returned so that the test can read its counters.
    std::unique_ptr<BackupOperationRunBackup> Run() {
        auto job = std::make_unique<BackupJobConfig>();
        job->jobName.Set("Validated");
        job->backupJobGUID.Set("validated-job");
        job->reportSummaries.Set(false);
        job->archiveCleanupConfig.archiveDuration.Set(30);
        auto directory = std::make_unique<BackupDirectoryConfig>();
        directory->directoryName.Set(Source().c_str());
        job->backupDirectories.PutRear(directory.release());
        auto op = std::make_unique<BackupOperationRunBackup>(std::move(job), KDClock::System());
        vault->ExecuteBackup(*op);
        return op;
    }
    // Starts validation without a backup around it, so its events appear without the backup pair.
    std::unique_ptr<BackupOperationCleanupChunkValidation> Validate() {
        auto op = std::make_unique<BackupOperationCleanupChunkValidation>(kVault, KDClock::System());
        vault->FinalizeCleanupChunkValidations(*op);
        return op;
    }
    std::string Rows(const std::string& sql) { return DatabaseRows(vault->Database(), sql); }
    std::set<int64_t> ChunksOf(const std::string& name) { return ChunksOfFile(*vault, name); }
    void WrittenByCleanup(const std::set<int64_t>& chunks, bool lost) {
        ::WrittenByCleanup(*vault, *disk, chunks, lost);
    }
    // Compares the database with the chunk objects actually in the store. The options hold only a
    // pointer to the lengths, so the map has to live until the check returns.
    Strings Breaches() {
        const std::map<int64_t, int64_t> lengths = ChunkObjectLengths(*disk, kVault);
        VaultInvariantOptions check;
        check.store = &lengths;
        return CheckVaultInvariants(QueryOf(vault->Database()), check);
    }
    Strings Events() { return EventsBesidesAudit(*vault); }
    // The count is capped at the number of events, so asking for 4 when 3 were recorded returns
    // those 3 instead of stepping before the start of the list.
    Strings LastEvents(size_t count) {
        const Strings all = Events();
        return Strings(all.end() - static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end());
    }

    KDTestTempDir folder;
    KDTestStackBucket bucket{"kd-validate"};
    std::unique_ptr<KDTestPeer> optionsPeer;  // serves "chunkvalidation" 1 unless told
    std::unique_ptr<KDTestPeer> relay;        // in front of the store
    ServerSideSettings options;
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskAdv* disk = nullptr;
    std::unique_ptr<EventRecordingVault> vault;
};

TEST_F(ChunkValidationSwiftTest, DeletedChunkObjectIsStoredAgainReboundAndADeletedFileReported) {
    const std::string keep = RandomBytes(71, 400000);
    Put("keep", keep);
    Put("gone", RandomBytes(72, 200000));
    Open();
    ASSERT_EQ(Run()->errorCount, 0);
    Put("other", RandomBytes(73, 100000));
    ASSERT_EQ(Run()->errorCount, 0);
    // Validation runs nested in the backup: its two events fall between the start and the success
    // of the run.
    EXPECT_EQ(LastEvents(4), (Strings{"backup/started", "validation/started", "validation/success", "backup/success"}));

    // The first run's chunks are lost; other shares a block of theirs (the
    // record of metadata equal in all three).
    std::set<int64_t> lost = ChunksOf("keep");
    // Forms the union of both files' chunks; a chunk that holds blocks of both counts once.
    lost.merge(ChunksOf("gone"));
    std::set<int64_t> kept;
    for (const int64_t chunk : ChunksOf("other"))
        if (lost.count(chunk) == 0) kept.insert(chunk);
    // The two sets are disjoint, so no chunk is marked both as lost and as still stored.
    WrittenByCleanup(lost, true);
    WrittenByCleanup(kept, false);
    // With the source file gone, the next run cannot store its content again. This makes it the
    // one unrestorable file below.
    ASSERT_EQ(unlink((Source() + "/gone").c_str()), 0);
    Validate();
    EXPECT_EQ(LastEvents(2), (Strings{"validation/started", "validation/success"}));
    // Zero in both hashes is the trace left on blocks whose chunk object is missing. The failed
    // query in the next test must leave no such block.
    EXPECT_NE(Rows("select count(*) from blocks where hash1 = 0 and hash2 = 0"), "0\n");
    EXPECT_EQ(Rows("select filename from validation_files order by filename"), "gone\nkeep\nother\n");
    EXPECT_EQ(Rows("select count(*) from chunks where md5 is null"), "0\n");

    auto third = Run();
    // The two files are "keep", whose content was lost, and "other", which shares a lost block.
    // Neither changed on disk, yet both are stored again.
    EXPECT_EQ(third->updatedFileCount, 2);
    auto op = Validate();
    EXPECT_EQ(LastEvents(2), (Strings{"validation/started", "validation/success"}));
    EXPECT_GT(op->matchingBlockCount, 0);
    EXPECT_EQ(op->unrestorableFileCount, 1);
    EXPECT_EQ(op->savedFileCount, 2);
    // The stored copies make "keep" and "other" restorable; "gone" keeps 0 because nothing
    // replaced its blocks.
    EXPECT_EQ(Rows("select filename, can_restore from validation_files order by filename"),
              "gone|0\nkeep|1\nother|1\n");
    vault->VerifyBackupDatabaseUploaded(static_cast<int>(op->backupID));
    ActiveFile first;
    ASSERT_TRUE(vault->Database().GetFileInfoForPathAndFile(1, Source().c_str(), "keep", first));
    // The file is put together from the inline data of its record followed by its blocks in list
    // order. The content proper starts only at dataOffset, so the bytes before it are cut off for
    // the comparison.
    std::string stream(first.inlineData.GetString(), first.inlineData.GetLength());
    FileReassemblyList blocks;
    vault->Database().GetReassemblyInfoForFileID(first.fileId, blocks);
    for (const FileReassemblyInfo* block : blocks.Walk()) {
        vault->Chunks().EnsureDownloadedChunk(block->chunkID);
        const CStr plain = vault->Chunks().ReadBlockData(block->chunkID, block->chunkOffset, block->size);
        stream.append(plain.GetString(), plain.GetLength());
    }
    vault->Chunks().CleanAllDownloadedChunks();
    EXPECT_EQ(stream.substr(static_cast<size_t>(first.dataOffset)), keep);
    // Only the unrestorable version still names lost blocks.
    DropOrphanedLostBlocks(*vault);
    // The remaining breaches have to be exactly those of lost blocks. Checking first that there
    // are some keeps the equality from passing on two empty lists.
    const Strings unrestorable = LostBlockBreaches(*vault);
    EXPECT_FALSE(unrestorable.empty());
    EXPECT_EQ(Breaches(), unrestorable);
}

TEST_F(ChunkValidationSwiftTest, ExistenceQueryAnswered500FailsStageOneAndChangesNothing) {
    Put("a", RandomBytes(74, 200000));
    Open();
    ASSERT_EQ(Run()->errorCount, 0);
    const std::set<int64_t> chunks = ChunksOf("a");
    WrittenByCleanup(chunks, true);
    // Only HEAD requests are refused, so the run can still upload its data while the existence
    // query fails.
    relay->Script(R"([{"method": "HEAD", "responses": [{"status": 500, "times": -1}]}])");
    auto run = Run();
    relay->ClearScript();
    // A failed validation does not count as a backup error; the run around it still ends in
    // success.
    EXPECT_EQ(run->errorCount, 0);
    EXPECT_EQ(LastEvents(4), (Strings{"backup/started", "validation/started", "validation/failed", "backup/success"}));
    // The chunks keep their null md5, so they are still recognizable as unchecked and the next run
    // can take them up again.
    EXPECT_EQ(Rows("select count(*) from chunks where md5 is null"), std::to_string(chunks.size()) + "\n");
    EXPECT_EQ(Rows("select count(*) from blocks where hash1 = 0"), "0\n");
    EXPECT_EQ(Rows("select count(*) from validations"), "0\n");
    // Answered again, the next run finds the chunk missing.
    ASSERT_EQ(Run()->errorCount, 0);
    EXPECT_EQ(LastEvents(3), (Strings{"validation/started", "validation/success", "backup/success"}));
    // The successful first stage leaves one validation open, with processed_time null until the
    // later stage handles it.
    EXPECT_EQ(Rows("select count(*) from validations where processed_time is null"), "1\n");
    EXPECT_NE(Rows("select count(*) from blocks where hash1 = 0"), "0\n");
}

TEST_F(ChunkValidationSwiftTest, OptionChunkValidationZeroRunsNeitherStage) {
    optionsPeer->SetState(R"({"options": "<options><chunkvalidation>0</chunkvalidation></options>"})");
    Put("a", RandomBytes(75, 200000));
    Open();
    ASSERT_EQ(Run()->errorCount, 0);
    WrittenByCleanup(ChunksOf("a"), true);
    ASSERT_EQ(Run()->errorCount, 0);
    Validate();
    // Compares the complete event list, so a validation event from either run or from the direct
    // call would fail the test, even though a chunk object is missing.
    EXPECT_EQ(Events(), (Strings{"backup/started", "backup/success", "backup/started", "backup/success"}));
    EXPECT_EQ(Rows("select count(*) from validations"), "0\n");
}

}  // namespace
