#pragma once
// Backup runs of a vault over the advanced disk on the in-memory store: a
// local folder to back up, a job over it, a vault that records its event
// reports, and readers of what a run stored (rows, streams read back through
// the chunk manager).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "network/ServerSideSettings.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/blockbackup/VaultInvariants.h"
#include "tests/blockbackup/VaultStore.h"
#include "tests/blockbackup/VaultTestSupport.h"

// A vault that records the event reports of its runs and restores as
// "event/status", and the result text of each.
class EventRecordingVault : public BlockBackupManager {
public:
    using BlockBackupManager::BlockBackupManager;
    ~EventRecordingVault() override { Shutdown(); }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }

protected:
    void ReportRunEvent(BackupOperation&, const char* eventName, const char* status, const CStr& resultText) override {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::string(eventName) + "/" + status);
        texts_.emplace_back(resultText.GetString(), resultText.GetLength());
    }

private:
    std::mutex lock_;
    std::vector<std::string> events_;
    std::vector<std::string> texts_;
};

// size bytes from a seeded generator: content that neither compresses nor
// shares blocks with other seeds.
inline std::string RandomBytes(uint64_t seed, size_t size) {
    SeededRandom random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random.Byte());
    return out;
}

// The stream of a stored version put back together: inline data or its
// blocks read back through the chunk manager; lengths gets each block's.
inline std::string StoredStream(BlockBackupManager& vault, const ActiveFile& file, std::vector<size_t>* lengths) {
    if (file.inlineData.NotEmpty()) return std::string(file.inlineData.GetString(), file.inlineData.GetLength());
    FileReassemblyList blocks;
    vault.Database().GetReassemblyInfoForFileID(file.fileId, blocks);
    std::string stream;
    for (const FileReassemblyInfo* block : blocks.Walk()) {
        vault.Chunks().EnsureDownloadedChunk(block->chunkID);
        const CStr plain = vault.Chunks().ReadBlockData(block->chunkID, block->chunkOffset, block->size);
        stream.append(plain.GetString(), plain.GetLength());
        if (lengths) lengths->push_back(plain.GetLength());
    }
    return stream;
}
// --- chunk validation ---
// The chunks holding blocks of any version named name.
inline std::set<int64_t> ChunksOfFile(BlockBackupManager& vault, const std::string& name) {
    std::set<int64_t> chunks;
    const std::string rows = DatabaseRows(vault.Database(),
                                          "select distinct b.chunkid from blocks b join fileblocks fb on fb.blockid = "
                                          "b.blockid join files f on f.fileid = fb.fileid where f.filename = '" +
                                              name + "'");
    for (size_t at = 0; at < rows.size();) {
        const size_t end = rows.find('\n', at);
        chunks.insert(std::stoll(rows.substr(at, end - at)));
        at = end + 1;
    }
    return chunks;
}
// Makes chunks look written by a cleanup's repacking (no MD5 yet); lost:
// their objects are deleted from the disk's store.
inline void WrittenByCleanup(BlockBackupManager& vault, KelvorDiskBase& disk, const std::set<int64_t>& chunks,
                             bool lost) {
    for (const int64_t chunk : chunks) {
        vault.Database().Exec(("update chunks set md5 = NULL where chunkid = " + std::to_string(chunk)).c_str());
        if (lost) disk.DeleteChunkFile(vault.GetBackupGUID().GetString(), chunk, 0);
    }
}
// What the next cleanup does first: blocks no version uses get index 0, and
// those of them recorded lost go.
inline void DropOrphanedLostBlocks(BlockBackupManager& vault) {
    vault.Database().FileBlockCleanupForOrphanedBlocks();
    vault.Database().DeleteOrphanedValidationBlocks();
}
// What a vault with unrestorable versions breaks: their lost blocks name
// chunks that are gone, from the database and from the store.
inline std::vector<std::string> LostBlockBreaches(BlockBackupManager& vault) {
    std::vector<std::string> lines;
    std::set<std::string> chunks;
    const std::string rows =
        DatabaseRows(vault.Database(), "select blockid, chunkid from blocks where hash1 = 0 and hash2 = 0");
    for (size_t at = 0; at < rows.size();) {
        const size_t bar = rows.find('|', at);
        const size_t end = rows.find('\n', at);
        const std::string chunk = rows.substr(bar + 1, end - bar - 1);
        lines.push_back("block " + rows.substr(at, bar - at) + " names chunk " + chunk + " without a chunks row");
        chunks.insert(chunk);
        at = end + 1;
    }
    for (const std::string& chunk : chunks) lines.push_back("chunk " + chunk + " has no object in the store");
    return lines;
}
// The vault's events without the file-block audit's.
inline std::vector<std::string> EventsBesidesAudit(EventRecordingVault& vault) {
    std::vector<std::string> events;
    for (const std::string& event : vault.Events())
        if (event.rfind("fileblock_audit/", 0) != 0) events.push_back(event);
    return events;
}

class BackupRunFixture : public VaultFixture {
protected:
    BackupRunFixture() {
        mkdir(Source().c_str(), 0700);
        // The options document from a stand-in: no network in these runs.
        auto script = std::make_shared<HostScript>(*onlineClock);
        script->SetFallback([](const HostCall&) { return HostReply::Answer(200, "<options></options>"); });
        options = std::make_unique<ServerSideSettings>([script] { return script->MakeHost(script); }, onlineClock);
        Disk().SetServerSideSettings(options.get());
    }

    std::string Source() const { return dir.Path() + "/src"; }
    std::string SourcePath(const std::string& name) const { return Source() + "/" + name; }
    void Put(const std::string& name, const std::string& content) { WriteFile(SourcePath(name), content); }
    // Sets the modification time of a source entry (seconds since 1970).
    void SetTime(const std::string& name, int64_t seconds) {
        struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(utimes(SourcePath(name).c_str(), times), 0);
    }

    // A job over the source folder; no report upload.
    std::unique_ptr<BackupJobConfig> Job() {
        auto job = std::make_unique<BackupJobConfig>();
        job->jobName.Set("Documents");
        job->backupJobGUID.Set("job-guid-1");
        job->backupJobID.Set(7);
        job->reportSummaries.Set(false);
        job->archiveCleanupConfig.archiveDuration.Set(30);
        auto folder = std::make_unique<BackupDirectoryConfig>();
        folder->directoryName.Set(Source().c_str());
        job->backupDirectories.PutRear(folder.release());
        return job;
    }
    static BackupDirectoryConfig* FirstFolder(BackupJobConfig& job) {
        for (BackupDirectoryConfig* folder : job.backupDirectories.Walk()) return folder;
        return nullptr;
    }

    // What the vault's database and its stored chunks break of the invariants.
    std::vector<std::string> Breaches(BlockBackupManager& vault) {
        const std::map<int64_t, int64_t> lengths = ChunkObjectLengths(Disk(), kVaultGuid);
        VaultInvariantOptions options;
        options.store = &lengths;
        return CheckVaultInvariants(QueryOf(vault.Database()), options);
    }

    std::unique_ptr<EventRecordingVault> OpenedVault() {
        auto vault = std::make_unique<EventRecordingVault>(clock, &onlineCheck);
        vault->OpenBackup(&Disk(), kVaultGuid, obmCreate);
        EXPECT_EQ(OpenResult(*vault), 100);
        return vault;
    }
    // One whole run on the test thread (the vault's worker is idle).
    std::unique_ptr<BackupOperationRunBackup> Run(BlockBackupManager& vault, std::unique_ptr<BackupJobConfig> job) {
        auto op = std::make_unique<BackupOperationRunBackup>(std::move(job), clock);
        vault.ExecuteBackup(*op);
        return op;
    }
    std::unique_ptr<BackupOperationRunBackup> Run(BlockBackupManager& vault) { return Run(vault, Job()); }

    // Chunk objects stored so far.
    size_t ChunkObjects() { return Objects(std::string("BACKUPS/") + kVaultGuid + "/CHUNKS/").size(); }
    // The version of name in the source folder that backup run backupId holds.
    static bool VersionIn(BackupDB& db, int backupId, const std::string& folder, const std::string& name,
                          ActiveFile& file) {
        return db.GetFileInfoForPathAndFile(backupId, folder.c_str(), name.c_str(), file);
    }
    static std::string StreamOf(BlockBackupManager& vault, const ActiveFile& file, std::vector<size_t>* lengths) {
        return StoredStream(vault, file, lengths);
    }
    std::unique_ptr<ServerSideSettings> options;

    // Rows of a query on the vault's database.
    static std::string Rows(BlockBackupManager& vault, const std::string& sql) {
        return DatabaseRows(vault.Database(), sql);
    }
};
