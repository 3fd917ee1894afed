/*
 * Provides the vault, clock and checks shared by the cleanup tests. A test sets the options, opens
 * the vault, builds a known garbage layout, runs a cleanup and then compares the store, the
 * database and the restored files with what the fixture remembers. That memory is two maps of file
 * contents, the IDs of three chunks and the cleanup index taken before the last cleanup. The stack
 * can be closed and rebuilt on the same settings and cache, after which options and vault have to
 * be set up again.
 */
#pragma once
// Vault cleanups on the advanced disk of the real stack against the local
// object store: a vault of three chunks that become wholly garbage, 30 % and
// 24 % garbage once the vault's clock has moved weeks forward (the disk keeps
// real dates, which the store checks), and the read-back and block restore
// of every kept backup with the invariants against the stored chunks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/GarbageCollector.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "network/ServerSideSettings.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/blockbackup/KeptBackups.h"
#include "tests/blockbackup/VaultInvariants.h"
#include "tests/blockbackup/VaultOpenWait.h"
#include "tests/blockbackup/VaultStore.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestScript.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/stack/KDTestStack.h"

inline constexpr const char* kVault = "5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e";
inline constexpr int64_t kWeekMs = 604800LL * 1000;

// The same seed gives the same bytes, so a failure can be reproduced. Build uses a different seed
// for each file, which keeps their contents from being shared as equal blocks.
inline std::string GcRandomBytes(uint64_t seed, size_t size) {
    SeededRandom random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random.Byte());
    return out;
}

class GcSwiftFixture : public ::testing::Test {
protected:
    GcSwiftFixture() {
        KDTestStack::Settings settings;
        settings.bucket = bucket.Name();
        settings.cacheFolder = folder.Path() + "/service/";
        settings.mountPath = folder.Path() + "/mnt";
        KDTestStack::WriteSettingsFile(SettingsFile(), settings);
        MakeStack();
        mkdir(Source().c_str(), 0700);
    }
    ~GcSwiftFixture() override { CloseStack(); }

    std::string SettingsFile() const { return folder.Path() + "/settings.xml"; }
    // Also serves to restart after CloseStack. The disk is a new object each time, so the
    // collector is installed again here, and UseOptions has to be called again by the test.
    void MakeStack() {
        stack = std::make_unique<KDTestStack>(SettingsFile(), folder.Path() + "/cache");
        disk = dynamic_cast<KelvorDiskAdvS3*>(&stack->FormatDisk());
        disk->SetGarbageCollector(std::make_unique<GarbageCollector>(clock));
        mkdir(disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString(), 0700);
    }
    // Shuts the vault down while its disk still exists, then drops the borrowed pointer before the
    // stack that owns the disk. A second call does no harm, so a test may close early and leave
    // the destructor to run it again.
    void CloseStack() {
        if (vault) vault->Shutdown();
        vault.reset();
        disk = nullptr;
        stack.reset();
    }

    // Answers every options request with the given document. Needs a disk, so it comes after
    // MakeStack. The lambda holds its own copy of the text, because requests may come after this
    // call has returned.
    void UseOptions(const std::string& document) {
        auto script = std::make_shared<HostScript>(*optionsClock);
        script->SetFallback([document](const HostCall&) { return HostReply::Answer(200, document.c_str()); });
        options = std::make_unique<ServerSideSettings>([script] { return script->MakeHost(script); }, optionsClock);
        disk->SetServerSideSettings(options.get());
    }
    std::string Source() const { return folder.Path() + "/src"; }
    // Used by both the backups and the cleanup, so the cleanup sees the same GUID and the same
    // retention setting as the runs that filled the vault.
    std::unique_ptr<BackupJobConfig> Job() const {
        auto job = std::make_unique<BackupJobConfig>();
        job->jobName.Set("Swift cleanup");
        job->backupJobGUID.Set("swift-cleanup-job");
        job->reportSummaries.Set(false);
        job->archiveCleanupConfig.archiveDuration.Set(30);
        auto directory = std::make_unique<BackupDirectoryConfig>();
        directory->directoryName.Set(Source().c_str());
        job->backupDirectories.PutRear(directory.release());
        return job;
    }
    void OpenVault(OpenBackupMode mode = obmCreate) {
        vault = std::make_unique<BlockBackupManager>(clock);
        vault->OpenBackup(disk, kVault, mode);
        ASSERT_EQ(WaitForVaultOpen(*vault, std::chrono::seconds(60)), 100);
    }
    void Run() {
        auto op = std::make_unique<BackupOperationRunBackup>(Job(), clock);
        vault->ExecuteBackup(*op);
        ASSERT_EQ(op->errorCount, 0);
        ASSERT_GT(op->backupId, 0);
    }
    // Writes all the files first and backs them up in a single run, so files passed together
    // belong to the same backup.
    void Add(const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) {
            WriteFile(Source() + "/" + name, content);
            contents[name] = content;
            written[name] = content;
        }
        Run();
    }
    // Deletes the names from the folder and from contents, but leaves them in written: older
    // backups can still hold them, and the restore check needs their bytes.
    void Remove(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            unlink((Source() + "/" + name).c_str());
            contents.erase(name);
        }
        Run();
    }
    // Meant to be called right after a run, when the highest ID belongs to the chunk just written.
    // It needs at least one chunk row, since the conversion throws on text without a number.
    int64_t NewestChunk() {
        const std::string rows = DatabaseRows(vault->Database(), "SELECT max(chunkid) FROM chunks;");
        return std::stoll(rows);
    }
    // Three chunks: wholly garbage, 30 % and 24 % garbage once the weeks pass.
    void Build() {
        Add({{"whole.bin", GcRandomBytes(1, 100000)}});
        whole = NewestChunk();
        // The name gives the share in percent: 30000 of 100000 bytes become garbage when a30.bin
        // is deleted, and the 70000 of k70.bin stay in use.
        Add({{"a30.bin", GcRandomBytes(2, 30000)}, {"k70.bin", GcRandomBytes(3, 70000)}});
        thirty = NewestChunk();
        // Here 24000 of 100000 bytes become garbage. The cleanup is expected to leave this chunk
        // alone but to repack the one with 30 %, so the two lie on either side of its limit.
        Add({{"a24.bin", GcRandomBytes(4, 24000)}, {"k76.bin", GcRandomBytes(5, 76000)}});
        twentyFour = NewestChunk();
        Remove({"whole.bin", "a30.bin", "a24.bin"});
        // Six weeks are 42 days or 3628800000 ms, more than 32 bits hold as a signed number, hence
        // the 64-bit constant. The run that follows puts a backup at the new date.
        clock->AdvanceMs(6 * kWeekMs);
        Run();
    }
    std::unique_ptr<BackupOperationGarbageCollection> Cleanup() {
        auto jobs = std::make_unique<BackupJobConfigList>("backupJobs");
        jobs->PutRear(Job().release());
        auto op = std::make_unique<BackupOperationGarbageCollection>(std::move(jobs), false, clock);
        // Taken before the cleanup runs, so the checks can tell whether the last cleanup index
        // moved to this value or, after a failure, did not.
        week = vault->GetCurrentCleanupIndex();
        vault->ExecuteGarbageCollection(*op);
        return op;
    }
    // Checks three ways: reading back against the files still in the folder, restoring against
    // every name ever backed up, and the invariants against the stored chunks.
    void ExpectKeptBackupsIntact() {
        const KeptBackupsReport kept = ReadKeptBackups(*vault, Source(), contents);
        EXPECT_GT(kept.versions, 0);
        EXPECT_EQ(kept.faults, std::vector<std::string>{});
        // The counter gives each call an empty folder of its own, so files left by an earlier
        // restore cannot hide a missing one.
        const std::string target = folder.Path() + "/restored-" + std::to_string(++restores);
        const KeptBackupsReport restored = RestoreKeptBackups(*vault, Source(), written, target);
        // The restore also covers deleted names that a kept backup may still hold, so it can find
        // more versions than the read-back, but not fewer.
        EXPECT_GE(restored.versions, kept.versions);
        EXPECT_EQ(restored.faults, std::vector<std::string>{});
        const std::map<int64_t, int64_t> lengths = ChunkObjectLengths(*disk, kVault);
        VaultInvariantOptions invariants;
        invariants.store = &lengths;
        EXPECT_EQ(CheckVaultInvariants(QueryOf(vault->Database()), invariants), std::vector<std::string>{});
    }
    // Expects the wholly unused chunk to be gone without a successor, the 30 % one to be replaced
    // by a single new chunk with its live data, and the 24 % one to be untouched.
    void ExpectCollected(const BackupOperationGarbageCollection& op) {
        const std::map<int64_t, int64_t> lengths = ChunkObjectLengths(*disk, kVault);
        EXPECT_EQ(lengths.count(whole), 0u);
        EXPECT_EQ(lengths.count(thirty), 0u);
        EXPECT_EQ(lengths.count(twentyFour), 1u);
        EXPECT_EQ(op.totalNewChunks, 1);
        for (const auto& [id, length] : lengths) EXPECT_LE(length, BlockBackupManager::kRepackChunkSize) << id;
        EXPECT_EQ(vault->GetLastCleanupIndex(), week);
        bool journaled = false;
        BackupGCJournalList* journals = disk->GetBackupGCJournals(kVault);
        // One matching entry is enough; journals of other cleanups may be in the list too.
        for (const BackupGCJournalInfo* info : journals->Walk()) journaled |= info->backupId == op.cleanupBackupId;
        // The list belongs to the caller, so its entries are cleared before the list itself is
        // deleted.
        journals->Clear(true);
        delete journals;
        EXPECT_TRUE(journaled);
    }

    KDTestTempDir folder;
    KDTestStackBucket bucket{"kd-gc"};
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskAdvS3* disk = nullptr;
    // The vault's time: real dates at first, then weeks ahead; pauses cost nothing.
    std::shared_ptr<KDFakeClock> clock = KDFakeClock::AdvancingFrom(time(nullptr));
    // Separate from the vault's clock, so moving the vault ahead by weeks does not age the
    // options.
    std::shared_ptr<KDFakeClock> optionsClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::unique_ptr<ServerSideSettings> options;
    std::unique_ptr<BlockBackupManager> vault;
    std::map<std::string, std::string> contents;  // the names still in the folder -> their bytes
    std::map<std::string, std::string> written;   // every name ever backed up -> its bytes
    int restores = 0;                             // block restores so far, each into a folder of its own
    int64_t whole = 0, thirty = 0, twentyFour = 0;
    int64_t week = 0;
};
