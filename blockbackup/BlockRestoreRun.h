#pragma once
// BlockRestoreRun: the entries of one restore list brought back from a vault
// (BlockBackupManager::ExecuteRestore runs it on the vault's worker thread).
// Each entry is looked up as of its backup id, its chunks are fetched into
// the local chunk cache before anything is written, and its stream is fed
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
};
