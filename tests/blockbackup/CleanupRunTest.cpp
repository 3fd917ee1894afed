// Whole cleanup runs of a vault on the advanced disk over the in-memory
// store, with the client-side collector: the engine's clock moves weeks
// forward, and after every run each kept backup is read back block by block
// (every block's bytes against its MD5 halves, every file against what was
// backed up) and the vault invariants are checked against the store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockbackup/BackupDBTypes.h"
#include "blockbackup/GarbageCollector.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/blockbackup/BackupRunTestSupport.h"
#include "tests/blockbackup/KeptBackups.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestScript.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

// Scenarios build a small vault through real backup runs, let the clock pass the retention, run
// one cleanup and then compare three views: the counters on the returned operation, the vault's
// database rows and the objects in the store. The fixtures build on each other, from options and
// helpers to a vault with known garbage shares, then to injected faults and a scripted plus
// server. They share the map of remembered contents, which must follow what has expired, and the
// week the last cleanup began in. The last fixture writes database rows by hand and checks only
// the repacking plan, without moving any chunk.
constexpr int64_t kWeekMs = 604800LL * 1000;

// A collector that leaves out the last run of every sort map: its new
// chunks come out shorter than planned.
class ShortCollector : public GarbageCollector {
public:
    using GarbageCollector::GarbageCollector;
    // Only the instructions handed to the real collector change, so download, repacking and upload
    // still run as usual and the error shows up only as a length that differs from the plan.
    bool GCDownloadAndRepackChunk(const char* session, int64_t chunkId, CStr& instructions, int logId) override {
        std::string map(instructions.GetString(), instructions.GetLength());
        // The map is text with one run per line. The search begins before the final newline, so it
        // finds the one that ends the last line but one: "a\nb\n" has size 4, the search from
        // index 2 finds index 1, and "a\n" is kept. A map with a single line has no such newline
        // and becomes empty.
        const size_t cut = map.rfind('\n', map.size() >= 2 ? map.size() - 2 : 0);
        CStr shorter(cut == std::string::npos ? "" : map.substr(0, cut + 1).c_str());
        return GarbageCollector::GCDownloadAndRepackChunk(session, chunkId, shorter, logId);
    }
};

// Holds the helpers for all cleanup tests. Server-side collection is off from construction on, so
// a test that wants the plus server has to call UseOptions again.
class CleanupRunTest : public BackupRunFixture {
protected:
    CleanupRunTest() {
        UseOptions("<options><serversidegc>0</serversidegc></options>");
        mkdir((dir.Path() + "/logs").c_str(), 0700);
        logger.SetLogDirectory((dir.Path() + "/logs/").c_str());
    }

    // Can be called again in the middle of a test to switch options. The script here is a local
    // one, separate from the fixture's own script that the offline test changes. The document is
    // captured by value because the fallback answers after this method has returned. The disk gets
    // a plain pointer, so the fixture's options member must stay alive while the disk uses it.
    void UseOptions(const std::string& document) {
        auto script = std::make_shared<HostScript>(*onlineClock);
        script->SetFallback([document](const HostCall&) { return HostReply::Answer(200, document.c_str()); });
        options = std::make_unique<ServerSideSettings>([script] { return script->MakeHost(script); }, onlineClock);
        Disk().SetServerSideSettings(options.get());
    }

    // A value of -1 means that retired versions never expire; the retention test relies on this.
    std::unique_ptr<BackupJobConfig> JobKeeping(int days) {
        auto job = Job();
        job->archiveCleanupConfig.archiveDuration.Set(days);
        return job;
    }
    // A null job gives an empty list, which is how the tests say that the job was removed from the
    // settings.
    static std::unique_ptr<BackupJobConfigList> Jobs(std::unique_ptr<BackupJobConfig> job) {
        auto jobs = std::make_unique<BackupJobConfigList>("backupJobs");
        if (job) jobs->PutRear(job.release());
        return jobs;
    }
    // Runs the cleanup on the calling thread and returns once it has ended, so the counters of the
    // returned operation are final. A cancel is set before the run begins, so the run meets it
    // already in place and the outcome doesn't depend on timing.
    std::unique_ptr<BackupOperationGarbageCollection> Cleanup(BlockBackupManager& vault,
                                                              std::unique_ptr<BackupJobConfigList> jobs,
                                                              bool cancelled = false) {
        auto op = std::make_unique<BackupOperationGarbageCollection>(std::move(jobs), false, clock);
        if (cancelled) op->CancelOperation();
        // The disk's own waits move the clock: the run's week is the one it began in.
        startWeek = vault.GetCurrentCleanupIndex();
        vault.ExecuteGarbageCollection(*op);
        return op;
    }
    std::unique_ptr<BackupOperationGarbageCollection> Cleanup(BlockBackupManager& vault) {
        return Cleanup(vault, Jobs(Job()));
    }

    // Backs up the files given (name -> content), remembering each content.
    void Add(EventRecordingVault& vault, const std::map<std::string, std::string>& files) {
        // All files of one call go into a single backup run, which is how Build puts a removed
        // file and a live one into the same chunk. The ASSERT leaves only this helper when it
        // fails; the calling test goes on.
        for (const auto& [name, content] : files) {
            Put(name, content);
            contents[name] = content;
        }
        ASSERT_EQ(Run(vault)->errorCount, 0);
    }
    // The extra run is what retires the versions: without it the database would still list the
    // files as live. Their contents stay remembered, because older backups still hold them until a
    // cleanup expires them.
    void Remove(EventRecordingVault& vault, const std::vector<std::string>& names) {
        for (const auto& name : names) unlink(SourcePath(name).c_str());
        ASSERT_EQ(Run(vault)->errorCount, 0);
    }
    std::set<int64_t> ChunkRows(BlockBackupManager& vault) {
        std::set<int64_t> ids;
        const std::string rows = Rows(vault, "SELECT chunkid FROM chunks;");
        // Rows ends each row with a newline, and the loop relies on it to step forward. For
        // "3\n12\n" it reads 3 with end at 1, goes on at 2, reads 12 with end at 4, and stops at
        // 5, the size of the text.
        for (size_t at = 0; at < rows.size();) {
            const size_t end = rows.find('\n', at);
            ids.insert(std::stoll(rows.substr(at, end - at)));
            at = end + 1;
        }
        return ids;
    }
    // The chunk the last run made.
    int64_t NewestChunk(BlockBackupManager& vault) { return *ChunkRows(vault).rbegin(); }
    // Asks the store and not the database, so a test can tell a deleted row from a deleted object.
    // The id is padded to ten digits, so chunk 42 is looked up as 0000000042.
    bool ChunkStored(int64_t id) {
        char name[96];
        std::snprintf(name, sizeof name, "BACKUPS/%s/CHUNKS/%010ld", kVaultGuid, id);
        return store.HasObject(name);
    }
    // The product must be 64 bits wide: six weeks are 3,628,800,000 ms, more than a 32-bit int
    // holds. The type of kWeekMs ensures this.
    void AdvanceWeeks(int weeks) { clock->AdvanceMs(weeks * kWeekMs); }
    // Weeks go by with a run at their end, as a scheduled job runs: a run
    // expires with its retention, and the newest keeps the live versions listed.
    void WeeksWithARun(EventRecordingVault& vault, int weeks) {
        AdvanceWeeks(weeks);
        ASSERT_EQ(Run(vault)->errorCount, 0);
    }

    // Every kept backup intact and the invariants held against the store.
    void ExpectKeptBackupsIntact(BlockBackupManager& vault) {
        const KeptBackupsReport kept = ReadKeptBackups(vault, Source(), contents);
        // With no versions read there would be no faults either, so an empty result has to fail
        // here. The front() calls below are evaluated only when their expectation fails, that is,
        // when the list has an entry.
        EXPECT_GT(kept.versions, 0);
        EXPECT_TRUE(kept.faults.empty()) << kept.faults.front();
        const auto breaches = Breaches(vault);
        EXPECT_TRUE(breaches.empty()) << breaches.front();
    }
    int State(BlockBackupManager& vault, int backupId) {
        // An id without a row gives empty text, and stoi then throws, which fails the test instead
        // of returning a made-up state.
        return std::stoi(Rows(vault, "SELECT state FROM backups WHERE backupid = " + std::to_string(backupId) + ";"));
    }
    // Collects the cleanup events since the vault was opened, each followed by a space. Nothing is
    // reset between runs, so after a second cleanup the text holds the events of both.
    std::string CleanupEvents(EventRecordingVault& vault) {
        std::string out;
        for (const auto& event : vault.Events())
            if (event.rfind("cleanup/", 0) == 0) out += event + " ";
        return out;
    }

    // The logger holds a summary line with this result and message.
    bool Summarized(const std::string& result, const std::string& message) {
        const std::unique_ptr<BackupLogList> lines = logger.LoadBackupLog();
        // Without a loaded log there is no summary, so the answer is false and not a crash.
        if (!lines) return false;
        for (const _BackupLog* line : lines->Walk())
            if (result == line->result && message == line->jobName) return true;
        return false;
    }

    std::map<std::string, std::string> contents;  // what each name was backed up with
    int64_t startWeek = 0;                        // the week the last cleanup began in
};

// Chunks of four runs: wholly garbage (1), 30 % garbage (2), 24 % (3), the
// rest live; each run keeps its own chunk.
struct Vault {
    int64_t whole = 0, thirty = 0, twentyFour = 0;
};

class CleanupScenarioTest : public CleanupRunTest {
protected:
    // Each Add is followed at once by NewestChunk, since the highest id belongs to that run only
    // until the next one stores something. The sizes add up to 100000 bytes per chunk, so removing
    // 30000 or 24000 of them later gives exactly 30 % and 24 % garbage. The removals share one run
    // at the end and so retire in the same week.
    Vault Build(EventRecordingVault& vault) {
        Vault v;
        Add(vault, {{"whole.bin", RandomBytes(1, 100000)}});
        v.whole = NewestChunk(vault);
        Add(vault, {{"a30.bin", RandomBytes(2, 30000)}, {"k70.bin", RandomBytes(3, 70000)}});
        v.thirty = NewestChunk(vault);
        Add(vault, {{"a24.bin", RandomBytes(4, 24000)}, {"k76.bin", RandomBytes(5, 76000)}});
        v.twentyFour = NewestChunk(vault);
        Remove(vault, {"whole.bin", "a30.bin", "a24.bin"});
        return v;
    }
};

// Follows one cleanup through all its results: a chunk of pure garbage is deleted, one at 30 % is
// rewritten without its garbage, and one at 24 % stays as it is. The plan test further down shows
// that 25 % is already enough for a repack.
TEST_F(CleanupScenarioTest, ExpiredChunksAreDeletedOrRepackedByTheirShareOfGarbage) {
    auto vault = OpenedVault();
    const Vault v = Build(*vault);
    // Runs without changes still store a version each, which gives the cleanup old databases to
    // remove.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Run(*vault)->errorCount, 0);  // more stored versions
    const std::set<int64_t> before = ChunkRows(*vault);
    WeeksWithARun(*vault, 6);  // past the job's 30 days
    auto op = Cleanup(*vault);

    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/success ");
    EXPECT_EQ(State(*vault, op->cleanupBackupId), bsCleanupFinished);
    EXPECT_FALSE(ChunkStored(v.whole));
    EXPECT_FALSE(ChunkStored(v.thirty));
    EXPECT_TRUE(ChunkStored(v.twentyFour));
    const std::set<int64_t> after = ChunkRows(*vault);
    EXPECT_EQ(after.count(v.whole) + after.count(v.thirty), 0u);
    // Chunks that exist now but not before the cleanup are the ones it made. The set was taken
    // before the weeks passed, so a chunk stored by the run at their end would show up here too.
    std::vector<int64_t> made;
    for (const int64_t id : after)
        if (before.count(id) == 0) made.push_back(id);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(op->totalNewChunks, 1);
    const auto lengths = ChunkObjectLengths(Disk(), kVaultGuid);
    EXPECT_LE(lengths.at(made[0]), BlockBackupManager::kRepackChunkSize);
    // The new chunk must hold the live blocks of the 30 % chunk and nothing else, which are those
    // of k70.bin. The join counts blocks once per row in files, so the numbers agree only while
    // the unchanged file keeps a single row over all runs.
    EXPECT_EQ(Rows(*vault, "SELECT count(*) FROM blocks WHERE chunkid = " + std::to_string(made[0]) + ";"),
              Rows(*vault,
                   "SELECT count(*) FROM fileblocks r JOIN files f ON f.fileid = r.fileid WHERE f.filename = "
                   "'k70.bin';"));
    EXPECT_EQ(op->chunksDeleted.load(), 2);
    // The week is checked through the vault and in the stored key, and against the week the run
    // began in, because the clock may have moved on during the run.
    EXPECT_EQ(vault->GetLastCleanupIndex(), startWeek);
    EXPECT_EQ(Rows(*vault, "SELECT intvalue FROM keyvalues WHERE key = 'lastgcindex';"),
              std::to_string(startWeek) + "\n");
    EXPECT_TRUE(store.HasObject(JournalName(op->cleanupBackupId)));
    EXPECT_TRUE(store.HasObject(VersionName(op->cleanupBackupId)));
    // Versions older than the number kept are gone, and the one exactly at the limit is still
    // there. If the cleanup had id 9 and 3 were kept, ids 0 to 5 would be gone and 6 would remain.
    for (int id = 0; id < op->cleanupBackupId - BlockBackupManager::kCleanupDatabasesKept; ++id)
        EXPECT_FALSE(store.HasObject(VersionName(id))) << id;
    EXPECT_TRUE(store.HasObject(VersionName(op->cleanupBackupId - BlockBackupManager::kCleanupDatabasesKept)));
    // whole.bin has expired along with its chunk, so it leaves the remembered contents before the
    // kept backups are compared with them.
    contents.erase("whole.bin");
    ExpectKeptBackupsIntact(*vault);
}

// A cleanup that finds nothing to repack must still do its bookkeeping: drop expired rows, upload
// the database and record the week. Otherwise it would stay due and be started again and again.
TEST_F(CleanupScenarioTest, NothingAtTheThresholdStillExpiresUploadsAndMovesTheWeek) {
    auto vault = OpenedVault();
    Add(*vault, {{"a24.bin", RandomBytes(4, 24000)}, {"k76.bin", RandomBytes(5, 76000)}});
    Remove(*vault, {"a24.bin"});
    const std::set<int64_t> before = ChunkRows(*vault);
    WeeksWithARun(*vault, 6);
    // Makes sure a cleanup is due at this point; if the week were already current, the check that
    // it moved would prove nothing.
    ASSERT_LT(vault->GetLastCleanupIndex(), vault->GetCurrentCleanupIndex());
    auto op = Cleanup(*vault);
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/success ");
    EXPECT_EQ(op->totalInstructions.load(), 0);
    EXPECT_EQ(ChunkRows(*vault), before);
    // The file's row is gone although its bytes still lie in the chunk, where 24 % garbage is
    // tolerated.
    EXPECT_EQ(Rows(*vault, "SELECT count(*) FROM files WHERE filename = 'a24.bin';"), "0\n");
    EXPECT_TRUE(store.HasObject(VersionName(op->cleanupBackupId)));
    EXPECT_EQ(vault->GetLastCleanupIndex(), startWeek);
    EXPECT_FALSE(vault->CheckGarbageCollectionNeeded());
    ExpectKeptBackupsIntact(*vault);
}

// No backup run follows the time jump here, so the cleanup itself has to find the job's setting of
// -1 and mark the retired versions.
TEST_F(CleanupScenarioTest, RetentionMinusOneKeepsEveryRetiredVersion) {
    auto vault = OpenedVault();
    const Vault v = Build(*vault);
    AdvanceWeeks(10);
    auto op = Cleanup(*vault, Jobs(JobKeeping(-1)));
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/success ");
    EXPECT_EQ(op->totalInstructions.load(), 0);
    EXPECT_TRUE(ChunkStored(v.whole) && ChunkStored(v.thirty) && ChunkStored(v.twentyFour));
    // DISTINCT over both files must give a single line, so every version of either one carries the
    // same mark.
    EXPECT_EQ(Rows(*vault, "SELECT DISTINCT cleanupindex FROM files WHERE filename IN ('whole.bin', 'a30.bin');"),
              std::to_string(kCleanupIndexForever) + "\n");
    EXPECT_EQ(Rows(*vault, "SELECT cleanupdays FROM backupjobs;"), "-1\n");
    // A second cleanup much later shows that the mark is not taken for a week that has gone by.
    AdvanceWeeks(100);
    Cleanup(*vault, Jobs(JobKeeping(-1)));
    EXPECT_TRUE(ChunkStored(v.whole));
    ExpectKeptBackupsIntact(*vault);  // whole.bin among them
}

// When a job disappears, its versions get an expiry from the days that job had, counted from the
// cleanup that noticed it. After 3 weeks, 21 days, they must still be there; after 6 weeks, 42
// days, the 30 days are over and the chunk goes.
TEST_F(CleanupRunTest, ARemovedJobKeepsItsVersionsForItsOwnDays) {
    auto vault = OpenedVault();
    Add(*vault, {{"k.bin", RandomBytes(7, 50000)}});
    const int64_t chunk = NewestChunk(*vault);
    const int64_t offset = std::stoll(Rows(*vault, "SELECT intvalue FROM keyvalues WHERE key = 'gcoffset';"));
    // The expected week is computed before and after the cleanup, because the run moves the clock
    // and may cross into another week. The stored value has to lie between the two.
    const int64_t earliest =
        BlockBackupManager::CalculateFutureCleanupIndex(clock->WallTime(), 30, static_cast<int>(offset));
    Cleanup(*vault, Jobs(nullptr));  // the job is gone from the settings
    // The disk's own waits move the clock while the run goes on.
    const int64_t latest =
        BlockBackupManager::CalculateFutureCleanupIndex(clock->WallTime(), 30, static_cast<int>(offset));
    const int64_t stored =
        std::stoll(Rows(*vault, "SELECT DISTINCT cleanupindex FROM files WHERE filename = 'k.bin';"));
    EXPECT_TRUE(stored >= earliest && stored <= latest) << stored << " " << earliest << " " << latest;
    EXPECT_EQ(Rows(*vault, "SELECT count(*) FROM backupjobs;"), "0\n");
    ExpectKeptBackupsIntact(*vault);

    AdvanceWeeks(3);
    Cleanup(*vault, Jobs(nullptr));
    EXPECT_TRUE(ChunkStored(chunk));
    ExpectKeptBackupsIntact(*vault);
    AdvanceWeeks(3);
    Cleanup(*vault, Jobs(nullptr));
    EXPECT_FALSE(ChunkStored(chunk));
    EXPECT_EQ(Rows(*vault, "SELECT count(*) FROM files WHERE filename = 'k.bin';"), "0\n");
}

// With the job's row deleted there is no retention left to read, and the fallback of 95 days
// applies. The versions are also closed at the backup just before the cleanup's own id.
TEST_F(CleanupRunTest, VersionsWithoutAJobRowKeepNinetyFiveDays) {
    auto vault = OpenedVault();
    Add(*vault, {{"k.bin", RandomBytes(7, 50000)}});
    vault->Database().Exec("DELETE FROM backupjobs;");
    const int64_t offset = std::stoll(Rows(*vault, "SELECT intvalue FROM keyvalues WHERE key = 'gcoffset';"));
    const int64_t earliest =
        BlockBackupManager::CalculateFutureCleanupIndex(clock->WallTime(), 95, static_cast<int>(offset));
    auto op = Cleanup(*vault, Jobs(nullptr));
    const int64_t latest =
        BlockBackupManager::CalculateFutureCleanupIndex(clock->WallTime(), 95, static_cast<int>(offset));
    EXPECT_EQ(Rows(*vault, "SELECT DISTINCT lastbackupid FROM files WHERE filename = 'k.bin';"),
              std::to_string(op->cleanupBackupId - 1) + "\n");
    const int64_t stored =
        std::stoll(Rows(*vault, "SELECT DISTINCT cleanupindex FROM files WHERE filename = 'k.bin';"));
    EXPECT_TRUE(stored >= earliest && stored <= latest) << stored << " " << earliest << " " << latest;
    ExpectKeptBackupsIntact(*vault);
}

// whole.bin stays in the remembered contents here: an aborted run expires nothing, so the
// read-back must still find it.
TEST_F(CleanupScenarioTest, ACancelEndsAsCanceledInStateSixWithNothingChanged) {
    auto vault = OpenedVault();
    const Vault v = Build(*vault);
    WeeksWithARun(*vault, 6);
    const int64_t week = vault->GetLastCleanupIndex();
    auto op = Cleanup(*vault, Jobs(Job()), true);
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/aborted ");
    EXPECT_EQ(State(*vault, op->cleanupBackupId), bsCleanupAborted);
    EXPECT_TRUE(ChunkStored(v.whole) && ChunkStored(v.thirty));
    EXPECT_EQ(vault->GetLastCleanupIndex(), week);
    EXPECT_TRUE(Summarized("CLEANUP CANCELED", ""));
    ExpectKeptBackupsIntact(*vault);
}

// Tests the checker that the other tests lean on. The first read has to be without faults, or the
// counts after the damage would mean nothing.
TEST_F(CleanupRunTest, TheReadBackOfKeptBackupsSeesAChunkGoneAndABlockChanged) {
    auto vault = OpenedVault();
    Add(*vault, {{"k.bin", RandomBytes(7, 50000)}});
    EXPECT_TRUE(ReadKeptBackups(*vault, Source(), contents).faults.empty());
    const int64_t chunk = NewestChunk(*vault);
    // Raising one hash half by 1 makes a single block mismatch while the stored bytes stay
    // untouched, so exactly one fault is expected.
    vault->Database().Exec("UPDATE blocks SET hash2 = hash2 + 1 WHERE blockid = (SELECT min(blockid) FROM blocks);");
    EXPECT_EQ(ReadKeptBackups(*vault, Source(), contents).faults.size(), 1u);
    char name[96];
    std::snprintf(name, sizeof name, "BACKUPS/%s/CHUNKS/%010ld", kVaultGuid, chunk);
    // Deletes the object directly in the store, leaving the database rows that point to it, as if
    // the chunk had been lost.
    store.DeleteFile(name);
    EXPECT_GT(ReadKeptBackups(*vault, Source(), contents).faults.size(), 1u);
}

// --- faults ---------------------------------------------------------------------

class CleanupFaultTest : public CleanupScenarioTest {
protected:
    // Every write of an object whose name holds part fails (503, all attempts)
    // once skip such writes went through.
    void FailWrites(const std::string& part, int skip) {
        // The counter is shared because the hook outlives this call and may be copied; a plain int
        // would be counted separately in each copy.
        auto seen = std::make_shared<int>(0);
        store.SetHook([part, skip, seen](const MemoryStorageRequest::Call& call) {
            if (call.verb != "PUT" || call.name.find(part) == std::string::npos) return;
            // The old count is compared. With skip 1 the first write sees 0 and passes, while the
            // second sees 1 and fails, as do all later ones, retries included. With skip 0 even
            // the first write fails.
            if ((*seen)++ >= skip) KD_THROW(xHTTPBadResult, "Injected failure of %s", call.name.c_str());
        });
    }
};

TEST_F(CleanupFaultTest, AnUploadFailingMidRepackCommitsNothingAndTheNextCleanupFinishes) {
    auto vault = OpenedVault();
    // One chunk per run, with more live bytes than one new chunk holds: at
    // least two uploads.
    vault->Chunks().SetTargetChunkSize(3000000, 3000000, 4000000);
    // 600,000 of 2,000,000 bytes become garbage, 30 %, which marks the chunk for repacking. The
    // 1,400,000 live bytes exceed the 1,048,576 of one new chunk, so a second upload is there to
    // fail.
    Add(*vault, {{"b30.bin", RandomBytes(12, 600000)}, {"m70.bin", RandomBytes(13, 1400000)}});
    Remove(*vault, {"b30.bin"});
    WeeksWithARun(*vault, 6);
    const std::set<int64_t> before = ChunkRows(*vault);
    FailWrites("/CHUNKS/", 1);
    auto failed = Cleanup(*vault);
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/failed ");
    EXPECT_EQ(State(*vault, failed->cleanupBackupId), bsCleanupFailed);
    EXPECT_EQ(failed->totalNewChunks, 1);
    // One new chunk did reach the store, but the database must not mention it: chunk rows change
    // only once all uploads have succeeded.
    EXPECT_EQ(ChunkRows(*vault), before);
    for (const int64_t id : before) EXPECT_TRUE(ChunkStored(id)) << id;
    EXPECT_FALSE(store.HasObject(VersionName(failed->cleanupBackupId)));
    EXPECT_FALSE(store.HasObject(JournalName(failed->cleanupBackupId)));
    ExpectKeptBackupsIntact(*vault);

    store.ClearFaults();
    auto second = Cleanup(*vault);
    // The second cleanup starts again from the unchanged database, and the events of the failed
    // run are still at the front of the text.
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/failed cleanup/started cleanup/success ");
    EXPECT_GE(second->totalNewChunks, 2);
    int gone = 0;
    for (const int64_t id : before) gone += ChunkStored(id) ? 0 : 1;
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(vault->GetLastCleanupIndex(), startWeek);
    ExpectKeptBackupsIntact(*vault);
}

// The order under test is remap, upload the database, then delete chunks. Until the new database
// is stored, the stored versions still point into the old chunks, so deleting those early would
// make the backups unreadable from the store.
TEST_F(CleanupFaultTest, TheDatabaseUploadFailingAfterTheRemapDeletesNoChunk) {
    auto vault = OpenedVault();
    const Vault v = Build(*vault);
    WeeksWithARun(*vault, 6);
    FailWrites("/DB/", 0);
    auto failed = Cleanup(*vault);
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/failed ");
    EXPECT_TRUE(ChunkStored(v.whole) && ChunkStored(v.thirty) && ChunkStored(v.twentyFour));
    EXPECT_EQ(Deletes(), 0);
    store.ClearFaults();
    // The local database has already dropped the expired versions even though its upload failed,
    // so whole.bin is no longer expected.
    contents.erase("whole.bin");
    ExpectKeptBackupsIntact(*vault);

    auto second = Cleanup(*vault);
    // The old chunks are not forgotten: the next cleanup still deletes both of them.
    EXPECT_EQ(second->chunksDeleted.load(), 2);
    EXPECT_FALSE(ChunkStored(v.whole) || ChunkStored(v.thirty));
    ExpectKeptBackupsIntact(*vault);
}

// By the time chunks are deleted the new database is already stored, so a leftover object only
// takes up space. The run therefore ends as a success and reports the count in its summary.
TEST_F(CleanupFaultTest, FailedChunkDeletesAreCountedAndTheRunStillFinishes) {
    auto vault = OpenedVault();
    const Vault v = Build(*vault);
    WeeksWithARun(*vault, 6);
    store.SetHook([](const MemoryStorageRequest::Call& call) {
        if (call.verb == "DELETE" && call.name.find("/CHUNKS/") != std::string::npos)
            KD_THROW(xHTTPBadResult, "Injected failure of %s", call.name.c_str());
    });
    auto op = Cleanup(*vault);
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/success ");
    EXPECT_EQ(op->chunksLeftBehind, 2);
    EXPECT_TRUE(ChunkStored(v.whole));
    EXPECT_TRUE(Summarized("CLEANUP", "2 chunk objects could not be deleted"));
    store.ClearFaults();
    contents.erase("whole.bin");
    ExpectKeptBackupsIntact(*vault);
}

// The plan fixes block offsets before the chunk is written. A stored chunk of another length would
// make those offsets wrong, so the run has to fail before it touches rows or deletes anything.
TEST_F(CleanupFaultTest, ANewChunkStoredWithAnotherLengthThanPlannedFailsTheRun) {
    auto vault = OpenedVault();
    const Vault v = Build(*vault);
    WeeksWithARun(*vault, 6);
    Disk().SetGarbageCollector(std::make_unique<ShortCollector>(clock, &onlineCheck));
    const std::set<int64_t> before = ChunkRows(*vault);
    auto op = Cleanup(*vault);
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/failed ");
    EXPECT_EQ(ChunkRows(*vault), before);
    EXPECT_TRUE(ChunkStored(v.thirty));
    EXPECT_EQ(Deletes(), 0);
    contents.erase("whole.bin");
    ExpectKeptBackupsIntact(*vault);
}

// The store goes offline while chunks are repacked on the vault's worker:
// the collector waits for the network, and a cancel or the vault's shut-down
// ends the wait.
TEST_F(CleanupFaultTest, AnOfflineStoreDuringRepackingGivesWayToACancelAndToAShutDown) {
    auto vault = OpenedVault();
    Build(*vault);
    WeeksWithARun(*vault, 6);
    // Counted on the vault's worker thread and polled by the test, so it has to be atomic; the
    // hook holds its own share of it.
    auto reads = std::make_shared<std::atomic<int>>(0);
    // Takes down both sides, the scripted host and every chunk call to the store. It is used twice
    // because ClearFaults removes the store's hook in between.
    auto goOffline = [&] {
        script->SetFallback([](const HostCall&) { return HostReply::Fail(xConnectFailed); });
        store.SetHook([reads](const MemoryStorageRequest::Call& call) {
            if (call.name.find("/CHUNKS/") == std::string::npos) return;
            reads->fetch_add(1);
            KD_THROW(xConnectFailed, "Injected: no network for %s", call.name.c_str());
        });
    };
    goOffline();
    vault->QueueGarbageCollectionOperation(Jobs(Job()));
    // Waiting for the first chunk call ensures that the cancel lands during repacking and not
    // before the worker has started.
    ASSERT_TRUE(Eventually([&] { return reads->load() > 0; }));
    const auto cancelled = std::chrono::steady_clock::now();
    vault->CancelCurrentOperation();
    ASSERT_TRUE(Eventually([&] { return !vault->IsActive(); }, std::chrono::seconds(2)));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/aborted ");
    store.ClearFaults();
    contents.erase("whole.bin");
    ExpectKeptBackupsIntact(*vault);

    goOffline();
    // Reset before the second run is queued, or the wait below would be satisfied by calls of the
    // first run.
    reads->store(0);
    vault->QueueGarbageCollectionOperation(Jobs(Job()));
    ASSERT_TRUE(Eventually([&] { return reads->load() > 0; }));
    const auto stopping = std::chrono::steady_clock::now();
    vault->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_FALSE(vault->IsActive());
}

// --- bad input --------------------------------------------------------------------

// The plus server answers every call with something no session comes of: the
// client side takes over at GCStart, and nothing but that call reaches it.
struct PlusServerAnswer {
    const char* name;
    std::string answer;
};

// Runs the same cleanup against a scripted plus server, once per useless answer. The short stall
// limit keeps the case without an answer quick.
class CleanupPlusServerTest : public CleanupScenarioTest, public ::testing::WithParamInterface<PlusServerAnswer> {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }
    void SetUp() override {
        peer = ConnectPlusServerPeer();
        Disk().Server().SetGCShortTimeout(kStallLimit);
    }
    void TearDown() override { LoopbackEndpoints::ResetAll(); }

    // The client's stall limit here: an answer that never comes costs each attempt this long.
    static constexpr int kStallLimit = 2;
    std::unique_ptr<KDTestPeer> peer;
};

TEST_P(CleanupPlusServerTest, EveryCallAnsweredUselesslyHandsTheCleanupToTheClientSide) {
    auto vault = OpenedVault();
    const Vault v = Build(*vault);
    WeeksWithARun(*vault, 6);
    // Switched on only now, after the vault was built and aged, so the plus server comes into play
    // with the cleanup itself.
    UseOptions("<options><serversidegc>1</serversidegc></options>");
    peer->Script(KDTestScript::RuleUnder("/kelvortools/", {GetParam().answer}));
    auto op = Cleanup(*vault);
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/success ");
    EXPECT_FALSE(ChunkStored(v.whole) || ChunkStored(v.thirty));
    EXPECT_TRUE(ChunkStored(v.twentyFour));
    EXPECT_EQ(op->totalNewChunks, 1);
    EXPECT_EQ(vault->GetLastCleanupIndex(), startWeek);
    const auto requests = peer->Requests(0, 0.2);
    // At least one request must have arrived; with none, the loop below would pass without showing
    // that the server was tried at all.
    EXPECT_FALSE(requests.empty());
    for (const auto& request : requests) EXPECT_EQ(request.path.rfind("/kelvortools/gcstart", 0), 0u) << request.path;
    contents.erase("whole.bin");
    ExpectKeptBackupsIntact(*vault);
}

// The delay of 30 is far beyond the limit of 2, so waiting never brings an answer. The names
// become part of the test names, where GoogleTest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, CleanupPlusServerTest,
    ::testing::Values(PlusServerAnswer{"StatusOkWithoutABody", KDTestScript::Answer(200, "", {}, "\"times\": -1")},
                      // Longer than the client's stall limit (kStallLimit) on every attempt.
                      PlusServerAnswer{"NoAnswerInTime",
                                       KDTestScript::Answer(200, "", {}, "\"delay\": 30, \"times\": -1")}),
    [](const ::testing::TestParamInfo<PlusServerAnswer>& info) { return std::string(info.param.name); });

// Covers two odd rows: chunk 900 has size zero, so no share of garbage can be computed for it, and
// block 90001 points to chunk 901, which has no row.
TEST_F(CleanupScenarioTest, BlocksWithoutAChunkRowAndAChunkRowOfSizeZeroAreLeftAlone) {
    auto vault = OpenedVault();
    Build(*vault);
    vault->Database().Exec(
        "INSERT INTO chunks (chunkid, md5, totalsize, garbagesize, deleteflag) VALUES (900, 'm', 0, 0, 0);"
        "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) VALUES "
        "(90001, 1, 1, 0, 100, 901, 0);");
    WeeksWithARun(*vault, 6);
    // Cleared after the backup run, so the log below holds only the cleanup's own calls.
    store.ClearLog();
    auto op = Cleanup(*vault);
    EXPECT_EQ(CleanupEvents(*vault), "cleanup/started cleanup/success ");
    EXPECT_EQ(Rows(*vault, "SELECT chunkid FROM blocks WHERE blockid = 90001;"), "901\n");
    for (const auto& call : store.Log()) {
        EXPECT_EQ(call.name.find("CHUNKS/0000000900"), std::string::npos) << call.verb << " " << call.name;
        EXPECT_EQ(call.name.find("CHUNKS/0000000901"), std::string::npos) << call.verb << " " << call.name;
    }
}

// --- the plan -------------------------------------------------------------------------

class RepackPlanTest : public CleanupRunTest {
protected:
    void Sql(BlockBackupManager& vault, const std::string& sql) { vault.Database().Exec(sql.c_str()); }
    // The garbage size is left at 0; UpdateChunksGarbageSize fills it in from the blocks, so it
    // has to run before a plan is made.
    void Chunk(BlockBackupManager& vault, int64_t id, int64_t total) {
        Sql(vault, "INSERT INTO chunks (chunkid, md5, totalsize, garbagesize, deleteflag) VALUES (" +
                       std::to_string(id) + ", 'm', " + std::to_string(total) + ", 0, 0);");
    }
    // The id also serves as both hash halves, which keeps the hashes of different blocks distinct.
    void Block(BlockBackupManager& vault, int64_t id, int64_t chunk, int64_t offset, int64_t size, int64_t index) {
        Sql(vault, "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) VALUES (" +
                       std::to_string(id) + ", " + std::to_string(id) + ", " + std::to_string(id) + ", " +
                       std::to_string(index) + ", " + std::to_string(size) + ", " + std::to_string(chunk) + ", " +
                       std::to_string(offset) + ");");
    }
    // Gives empty text for a block that is not carried over. The search database must be attached.
    std::string NewChunkOf(BlockBackupManager& vault, int64_t block) {
        return Rows(vault,
                    "SELECT newchunkid FROM backupsearch.remapping WHERE blockid = " + std::to_string(block) + ";");
    }
};

TEST_F(RepackPlanTest, NewChunksAreGroupedByExpiryWeekAndFilledToAtMostOneMiB) {
    auto vault = OpenedVault();
    const int week = static_cast<int>(vault->GetCurrentCleanupIndex());
    Chunk(*vault, 101, 1000);  // 30 % garbage
    Block(*vault, 1, 101, 0, 300, kCleanupIndexLive);
    Block(*vault, 2, 101, 300, 200, week + 60);
    // Weeks before the current one count as garbage, later ones do not: of 1000 bytes only these
    // 300 are garbage, 30 %.
    Block(*vault, 3, 101, 500, 300, week - 1);
    Block(*vault, 4, 101, 800, 200, week + 2);
    Chunk(*vault, 102, 1000);  // 24 %
    Block(*vault, 5, 102, 0, 240, 0);
    Block(*vault, 6, 102, 240, 760, kCleanupIndexLive);
    Chunk(*vault, 103, 500);  // wholly garbage
    Block(*vault, 7, 103, 0, 500, week - 3);
    Chunk(*vault, 104, 2400000);  // 25 %: three large live records and one garbage
    Block(*vault, 8, 104, 0, 600000, 0);
    // Blocks 9, 10 and 11 at offsets 600000, 1200000 and 1800000 follow the garbage block, so
    // 600000 of 2400000 bytes are garbage, exactly 25 %.
    for (int i = 0; i < 3; ++i) Block(*vault, 9 + i, 104, 600000 * (i + 1), 600000, kCleanupIndexForever);
    vault->Database().UpdateChunksGarbageSize(week);
    // The plan is written into tables of the attached database, so it must be attached before the
    // instructions are generated.
    vault->Database().AttachBackupSearchDB(vault->GetBackupSearchDBPath().GetString());

    const int64_t last = vault->GenerateRepackingInstructions(week);
    EXPECT_EQ(Rows(*vault, "SELECT max(instructionid) FROM backupsearch.instructions;"), std::to_string(last) + "\n");
    // Chunk 102 at 24 % is not read at all, and 103 holds nothing worth reading, so it appears
    // only in the list of chunks to remove.
    EXPECT_EQ(Rows(*vault, "SELECT chunkid FROM backupsearch.instructions WHERE action = 1 ORDER BY instructionid;"),
              "101\n104\n");
    EXPECT_EQ(Rows(*vault, "SELECT chunkid FROM backupsearch.removechunks ORDER BY chunkid;"), "101\n103\n104\n");
    EXPECT_EQ(NewChunkOf(*vault, 1), NewChunkOf(*vault, 2));  // live and 60 weeks ahead share a chunk
    EXPECT_NE(NewChunkOf(*vault, 1), NewChunkOf(*vault, 4));
    EXPECT_EQ(NewChunkOf(*vault, 3), "");  // garbage stays behind
    // Blocks 1, 2 and 9 make 300 + 200 + 600000 = 600500 bytes. Block 10 would raise that to
    // 1200500, above 1048576, so it opens a new chunk, and block 11 opens another because 1200000
    // is too much as well.
    EXPECT_EQ(NewChunkOf(*vault, 9), NewChunkOf(*vault, 1));
    EXPECT_NE(NewChunkOf(*vault, 10), NewChunkOf(*vault, 9));
    EXPECT_NE(NewChunkOf(*vault, 11), NewChunkOf(*vault, 10));
    EXPECT_EQ(Rows(*vault, "SELECT count(*) FROM backupsearch.instructions WHERE action = 2 AND totalsize > 1048576;"),
              "0\n");
    // Every created chunk is uploaded once with the sum of what goes into it.
    EXPECT_EQ(Rows(*vault,
                   "SELECT count(*) FROM backupsearch.instructions u WHERE action = 2 AND totalsize <> (SELECT "
                   "sum(blocklen) FROM backupsearch.remapping r WHERE r.newchunkid = u.chunkid);"),
              "0\n");
    // Every chunk that is opened must also be uploaded, the last, partly filled one included.
    EXPECT_EQ(Rows(*vault, "SELECT count(*) FROM backupsearch.instructions WHERE action = 0;"),
              Rows(*vault, "SELECT count(*) FROM backupsearch.instructions WHERE action = 2;"));
    vault->Database().DetachBackupSearchDB();
}

}  // namespace
