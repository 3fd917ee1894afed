// The repacking of a cleanup: the plan (which live blocks of which chunks go
// to which new chunks) and its execution through the disk's garbage-
// collection session, on the plus server or by the client-side collector.
//
// Any failure of the session, a repack answered false included, ends it
// (GCComplete) and fails the run before anything is committed. An old chunk
// counts as repacked only when every new chunk its sort map names was
// uploaded and is listed with exactly the planned length.

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/GarbageCollector.h"
#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/KelvorDiskAdvVaultSupport.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDebugLog.h"

namespace {

struct PlannedChunk {
    int64_t id = 0;
    int64_t length = 0;
};

// The waits of the disk's client-side collector end on the cleanup's cancel
// for as long as this lives.
class CollectorStopScope {
public:
    CollectorStopScope(KelvorDiskBase* disk, BackupOperation& op) {
        auto* advanced = dynamic_cast<KelvorDiskAdv*>(disk);
        collector_ = advanced ? dynamic_cast<GarbageCollector*>(&advanced->GarbageCollector()) : nullptr;
        if (collector_) collector_->SetStopCheck([&op] { return op.IsCancelled(); });
    }
    ~CollectorStopScope() {
        if (collector_) collector_->SetStopCheck(nullptr);
    }
    CollectorStopScope(const CollectorStopScope&) = delete;
    CollectorStopScope& operator=(const CollectorStopScope&) = delete;

private:
    GarbageCollector* collector_ = nullptr;
};

}  // namespace

int64_t BlockBackupManager::GenerateRepackingInstructions(int currentCleanupIndex) {
    int64_t last = 0;
    db_.BeginTransaction();
    try {
        db_.CreateRemoveChunksList(kRepackThreshold);
        // Open new chunks by group: the expiry week, or one group for
        // everything a year or more ahead.
        std::map<int64_t, PlannedChunk> open;
        BlockToRepackArray blocks(64, 100);
        const int64_t farGroup = int64_t{currentCleanupIndex} + kRepackGroupWeeks;
        for (int64_t chunk = -1; db_.GetNextRepackChunk(chunk);) {
            db_.GetBlocksToRepackForChunk(chunk, &blocks, currentCleanupIndex);
            std::vector<PlannedChunk> closed;
            for (int i = 0; i < blocks.Count(); ++i) {
                const BlockToRepack& block = *blocks.GetAt(i);
                const int64_t group = std::min<int64_t>(block.cleanupIndex, farGroup);
                auto at = open.find(group);
                // An empty new chunk takes even a block larger than the limit.
                if (at != open.end() && at->second.length > 0 && at->second.length + block.size > kRepackChunkSize) {
                    closed.push_back(at->second);
                    open.erase(at);
                    at = open.end();
                }
                if (at == open.end()) {
                    const int64_t id = db_.GetNextChunkID();
                    last = db_.InsertRepackingInstruction(raCreateChunk, id, 0);
                    at = open.emplace(group, PlannedChunk{id, 0}).first;
                }
                db_.InsertRemapping(block.blockID, block.size, chunk, block.chunkOffset, at->second.id,
                                    static_cast<int>(at->second.length));
                at->second.length += block.size;
            }
            last = db_.InsertRepackingInstruction(raRepackChunk, chunk, 0);
            for (const PlannedChunk& done : closed)
                last = db_.InsertRepackingInstruction(raUploadChunk, done.id, static_cast<int>(done.length));
        }
        for (const auto& still : open)
            last =
                db_.InsertRepackingInstruction(raUploadChunk, still.second.id, static_cast<int>(still.second.length));
        db_.CommitTransaction();
    } catch (...) {
        db_.RollbackTransaction();
        throw;
    }
    return last;
}

void BlockBackupManager::PerformRepackingInstructions(BackupOperationGarbageCollection& op) {
    const char* guid = guid_.GetString();
    CStr session = disk_->GCStart(guid, logId_);
    std::map<int64_t, int64_t> planned;                   // new chunk -> length its sort maps give it
    std::map<int64_t, std::set<int64_t>> newChunksOfOld;  // old chunk -> the new chunks holding its blocks
    std::map<int64_t, int64_t> uploaded;                  // new chunk -> planned length
    try {
        CollectorStopScope stopScope(disk_, op);
        int64_t instruction = 0;
        RepackingAction action = raCreateChunk;
        int64_t chunk = 0;
        while (db_.GetNextRepackingInstruction(instruction, action, chunk)) {
            if (op.IsCancelled()) KD_THROW_MSG(xOperationAborted, "");
            switch (action) {
                case raCreateChunk:
                    disk_->GCCreateChunk(guid, chunk, logId_);
                    planned[chunk] = 0;
                    break;
                case raRepackChunk: {
                    CStr sortMap = db_.GenerateSortMapForRemappingChunk(chunk);
                    std::set<int64_t>& targets = newChunksOfOld[chunk];
                    for (const GarbageCollector::SortMapRun& run : GarbageCollector::ParseSortMap(sortMap)) {
                        planned[run.newChunkID] += run.length;
                        targets.insert(run.newChunkID);
                    }
                    if (!disk_->GCDownloadAndRepackChunk(guid, session, chunk, sortMap, logId_))
                        KD_THROW(xFailed, "The repacking of chunk %ld failed", chunk);
                    break;
                }
                case raUploadChunk:
                    disk_->GCUploadChunk(guid, session, chunk, logId_);
                    ++op.totalNewChunks;
                    uploaded[chunk] = planned.count(chunk) ? planned[chunk] : -1;
                    if (uploaded.size() == 1) CrashPoint("gc-first-upload");
                    break;
                default:
                    KD_THROW(xAssertFailed, "Unknown repacking action %d", static_cast<int>(action));
            }
            op.instructionsProcessed.fetch_add(1);
        }
    } catch (...) {
        try {
            disk_->GCComplete(session, logId_);
        } catch (const KDException& e) {
            if (kelvorDebugLevel.load() > 2) ExternDebugPrintExceptionText(etError, e, "Error");
        }
        throw;
    }
    disk_->GCComplete(session, logId_);
    if (!uploaded.empty()) VerifyRepackedChunkLengths(uploaded);
    CommitRepacking(uploaded, newChunksOfOld, op.cleanupWeek);
    CrashPoint("gc-remap-committed");
}

// One listing of the vault's chunks: a new chunk stored short or long would
// leave blocks pointing at the wrong bytes once the old chunk is gone.
void BlockBackupManager::VerifyRepackedChunkLengths(const std::map<int64_t, int64_t>& planned) {
    std::map<int64_t, int64_t> listed;
    VaultListPtr<ChunkFileList> chunks(disk_->GetChunkFileList(guid_.GetString(), UINT64_MAX));
    for (ChunkFileInfo* chunk = chunks ? chunks->GetFirst() : nullptr; chunk; chunk = chunks->NextItem(chunk))
        if (planned.count(chunk->chunkId) != 0) listed[chunk->chunkId] = chunk->size;
    for (const auto& [id, length] : planned) {
        const auto found = listed.find(id);
        if (found == listed.end()) KD_THROW(xBackupVaultUploadFailed, "Repacked chunk %ld is not stored", id);
        if (found->second != length)
            KD_THROW(xBackupVaultUploadFailed, "Repacked chunk %ld is stored with %ld bytes instead of %ld", id,
                     found->second, length);
    }
}

// The expired versions go in the same transaction as the blocks of the
// flagged chunks: no version is ever left naming a deleted block.
void BlockBackupManager::CommitRepacking(const std::map<int64_t, int64_t>& uploaded,
                                         const std::map<int64_t, std::set<int64_t>>& newChunksOfOld, int week) {
    db_.BeginTransaction();
    try {
        for (const auto& stored : uploaded) db_.UpdateInstructionSuccess(stored.first, 1);
        for (const auto& [old, targets] : newChunksOfOld) {
            const bool all = std::all_of(targets.begin(), targets.end(),
                                         [&](int64_t target) { return uploaded.count(target) != 0; });
            if (all) db_.UpdateInstructionSuccess(old, 1);
        }
        db_.InsertNewRemappingChunks();
        db_.RemoveFailedRemappingChunks();
        db_.UpdateBlocksRemapping();
        db_.UpdateChunksDeleteFlag();
        db_.DeleteFlaggedChunkBlocks();
        db_.DeleteExpiredFiles(week);
        db_.DeleteExpiredBackups(week);
        db_.CommitTransaction();
    } catch (...) {
        db_.RollbackTransaction();
        throw;
    }
}
