#pragma once
// BlockRestoreRun: the entries of one restore list brought back from a vault
// (BlockBackupManager::ExecuteRestore runs it on the vault's worker thread).
// Each entry is looked up as of its backup id, its chunks are fetched into
// the local chunk cache before anything is written (those of the next files
// of a folder already while earlier ones are written), and its stream is fed
// through the file snapshot layer (RestoreStreamSource.h) into the local
// folder the list names, confined there by RestoreFolder.h.
//
// What a restored entry looks like on disk:
// - a file, link or special file is made under "<name>.<random>" (a file
//   with O_CREAT|O_EXCL|O_NOFOLLOW) and renamed over the target; a failing
//   entry leaves nothing at the target (its temporary is removed), except
//   when that last rename fails: then the data stays under the temporary
//   name the error names;
// - every block is checked against its stored MD5 before it is written;
// - names are written byte for byte as stored;
// - a folder gets its times after everything inside it (post-order);
// - a hard link is made only between two entries of one run that both record
//   more than one link to the same device and inode.
//
// Counting: an entry that fails adds one error and the run goes on; a
// missing entry, or one of a run that is not a complete run of the vault, is
// only printed; an entry whose stored blocks hold more than
// its stream is restored from the bytes that fit and counted as an error.
// The depth limit (14), a cancel (37) and database failures end the run.
//
// Ownership: works on the caller's operation, database, chunk manager and
// disk. Thread safety: the vault's worker thread only.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"

class ActiveFile;
class BackupOperationRestore;
class ChunkManager;
class KDException;
class KelvorDiskBase;
class RestoreFolder;
struct _RestoreFileInfo;

class BlockRestoreRun {
public:
    static constexpr int kMaxDepth = 99;
    static constexpr int kExcessRetries = 3;

    BlockRestoreRun(BackupOperationRestore& op, BackupDB& db, ChunkManager& chunks, KelvorDiskBase* disk, int logId,
                    std::shared_ptr<KDClock> clock);
    ~BlockRestoreRun();
    BlockRestoreRun(const BlockRestoreRun&) = delete;
    BlockRestoreRun& operator=(const BlockRestoreRun&) = delete;

    // One entry of the list: a file, or a folder with its subtree.
    void RestoreEntry(const _RestoreFileInfo& entry, bool overwrite);

    // The file as of backupId into localDir (the list's, trusted) as localName.
    void RestoreOneFileByPath(int backupId, const char* remoteDir, const char* remoteName, const char* localDir,
                              const char* localName, bool overwrite, bool reportMissing);
    // The folder's subtree as of backupId into localPath.
    void RestoreOneDirectoryByPath(int backupId, const char* remotePath, const char* localPath, bool overwrite,
                                   bool reportMissing);

private:
    struct PendingTimes;  // a restored folder's times, set once its contents are in
    // The block list of a file ahead of the one being restored, its chunks
    // wanted from the chunk manager.
    struct PlannedFile {
        int64_t fileId = 0;
        std::unique_ptr<FileReassemblyList> blocks;
        int64_t blockCount = 0;
    };
    // Reads the block lists of the next files of one folder ahead of the
    // restore, so their chunks download while earlier files are written;
    // its end forgets the plans and the wanted chunks not yet started.
    class ReadAhead {
    public:
        static constexpr size_t kFilesAhead = 64;
        static constexpr int64_t kBlocksAhead = 4096;
        explicit ReadAhead(BlockRestoreRun& run) : run_(run) {}
        ~ReadAhead();
        ReadAhead(const ReadAhead&) = delete;
        ReadAhead& operator=(const ReadAhead&) = delete;
        // Plans the files from current on, within the limits above.
        void PlanUpTo(const std::vector<ActiveFile*>& entries, size_t current, const RestoreFolder& folder,
                      bool overwrite);

    private:
        BlockRestoreRun& run_;
        size_t next_ = 0;       // the first entry not looked at
        bool stopped_ = false;  // a block list could not be read: no more planning
    };

    void RestoreOneDirectory(int backupId, int64_t directoryId, const CStr& baseRemotePath,
                             const std::shared_ptr<RestoreFolder>& base, const CStr& currentRemotePath, int depth,
                             bool overwrite);
    // The folder at the stored path's rest below base; null after a failure
    // that is counted against each of its entries.
    std::shared_ptr<RestoreFolder> OpenBelow(const std::shared_ptr<RestoreFolder>& base, const CStr& relative,
                                             char separator);
    void RestoreOneFile(int backupId, ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder,
                        const char* localName, bool overwrite);
    // Steps of RestoreOneFile.
    bool RestoreHardLink(int backupId, ActiveFile& file, const RestoreFolder& folder, const char* localName,
                         const CStr& target);
    void RestoreData(ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder, const char* localName,
                     const CStr& target, CStr& temporary);
    // Feeds the stream to the snapshot layer, retrying once the stored blocks
    // prove longer than the stream; the excess bytes dropped (0 for none).
    int64_t RestoreFileFromChunks(ActiveFile& file, const CStr& path, FileReassemblyList& blocks, unsigned kind);
    // Names the list's chunks to the chunk manager, in reading order.
    void WantChunksOf(const FileReassemblyList& blocks);
    // The planned block list of the file, or null; plans before it are dropped.
    std::unique_ptr<FileReassemblyList> TakePlanned(int64_t fileId);
    void FailEntry(const KDException& e, const char* target);
    void ApplyFolderTimes(std::vector<PendingTimes>& pending);
    void LogWrite(const char* path, int64_t size, int64_t start, const KDException* failure);

    BackupOperationRestore& op_;
    BackupDB& db_;
    ChunkManager& chunks_;
    KelvorDiskBase* const disk_;                    // not owned; may be null in tests
    const int logId_;                               // the logger's run id
    const std::shared_ptr<KDClock> clock_;          // operation line times
    std::vector<PendingTimes>* pending_ = nullptr;  // times of folders restored in the folder being walked
    unsigned options_ = 0;                          // the list's BackupFileOptions
    std::unordered_set<int> runs_;                  // ids of the complete runs
    std::deque<PlannedFile> planned_;               // files of the folder being walked, in order
    int64_t plannedBlocks_ = 0;                     // blocks of planned_
};
