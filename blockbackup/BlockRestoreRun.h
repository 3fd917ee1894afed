#pragma once
// BlockRestoreRun: the entries of one restore list brought back from a vault
// (BlockBackupManager::ExecuteRestore runs it on the vault's worker thread).
// Each entry is looked up as of its backup id, its chunks are fetched into
// the local chunk cache before anything is written (those of the next files,
// also of the next folders, already while earlier ones are written), and its
// stream is fed through the file snapshot layer (RestoreStreamSource.h) into
// the local folder the list names, confined there by RestoreFolder.h.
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
// Writers: a regular file that is not hard-linked is written, checked and
// renamed on a writer thread (RestoreWriters.h) once its chunks are local,
// while the worker walks on and fetches the chunks of the next entries.
// Everything else of an entry (counters, log lines, failures counted, the
// restore log, folder times, links, folders and special files) happens on
// the worker in the order of the entries, exactly as with no writer.
//
// Ownership: works on the caller's operation, database, chunk manager and
// disk. Thread safety: the vault's worker thread only; the writer threads
// are its own and end before each list entry returns.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/RestoreWriters.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"

class ActiveFile;
class BackupOperationRestore;
class BlockRecordCodec;
class ChunkManager;
class KDException;
class KelvorDiskBase;
class RestoreFolder;
struct _RestoreFileInfo;

class BlockRestoreRun {
public:
    static constexpr int kMaxDepth = 99;
    static constexpr int kExcessRetries = 3;

    // writerThreads 0: every entry is written on the worker itself.
    BlockRestoreRun(BackupOperationRestore& op, BackupDB& db, ChunkManager& chunks, KelvorDiskBase* disk, int logId,
                    std::shared_ptr<KDClock> clock, int writerThreads = RestoreWriters::kThreads);
    ~BlockRestoreRun();
    BlockRestoreRun(const BlockRestoreRun&) = delete;
    BlockRestoreRun& operator=(const BlockRestoreRun&) = delete;

    // One entry of the list: a file, or a folder with its subtree; every
    // writer job of it has ended and been counted when it returns or throws.
    void RestoreEntry(const _RestoreFileInfo& entry, bool overwrite);

private:
    struct PendingTimes;  // a restored folder's times, set once its contents are in
    using TimesList = std::vector<PendingTimes>;
    struct FileJob;  // a file written on a writer thread
    // Keeps an entry's row and its folder's pending times alive until the
    // entry is finished.
    struct EntryContext {
        std::shared_ptr<const void> owner;  // holds the entry's ActiveFile
        std::shared_ptr<TimesList> times;   // the times of folders restored here; may be null
    };
    // The block list of a file ahead of the one being restored, its chunks
    // wanted from the chunk manager.
    struct PlannedFile {
        int64_t fileId = 0;
        std::unique_ptr<FileReassemblyList> blocks;
        int64_t blockCount = 0;
    };
    // One folder of a subtree, read from the database: its entries current
    // in the backup and its recorded sub-folders.
    struct WalkFolder {
        int64_t id = 0;
        CStr path;  // as stored
        int depth = 0;
        uint64_t sequence = 0;                             // its place in the walk
        ActiveFileList files;                              // owns the entries
        std::vector<ActiveFile*> entries;                  // of files, in order
        std::vector<std::pair<int64_t, CStr>> subfolders;  // id and stored path, in order
    };
    // The folders of one subtree in restore order (pre-order, sub-folders in
    // the database's order), read ahead of the restore, and the block lists
    // of the next files, so their chunks download while earlier files are
    // written: past the end of the folder being restored when entries are
    // overwritten (otherwise only an open folder can tell what is restored).
    // Its end forgets the plans and the wanted chunks not yet started.
    class ReadAhead {
    public:
        static constexpr size_t kFilesAhead = 64;
        static constexpr int64_t kBlocksAhead = 4096;
        static constexpr size_t kFoldersAhead = 64;
        ReadAhead(BlockRestoreRun& run, int backupId, bool overwrite)
            : run_(run), backupId_(backupId), overwrite_(overwrite) {}
        ~ReadAhead();
        ReadAhead(const ReadAhead&) = delete;
        ReadAhead& operator=(const ReadAhead&) = delete;
        // The folder the restore comes to next: read ahead already, or read
        // now (then the walk goes on below it). Throws the database's failure.
        std::shared_ptr<WalkFolder> Take(int64_t id, const CStr& path, int depth);
        // Plans the files from entry current of folder (being restored, open
        // as open) on, within the limits above.
        void PlanUpTo(const std::shared_ptr<WalkFolder>& folder, size_t current, const RestoreFolder& open);

    private:
        std::shared_ptr<WalkFolder> Read(int64_t id, const CStr& path, int depth);
        // Reads the next folder of the walk into ahead_; false at its end.
        bool ReadNext();
        // The folder after planFolder_ in the walk, read when needed; null at the end.
        std::shared_ptr<WalkFolder> FolderAfterPlanned();

        BlockRestoreRun& run_;
        const int backupId_;
        const bool overwrite_;
        uint64_t sequence_ = 0;                               // of the last folder read
        std::vector<std::tuple<int64_t, CStr, int>> unread_;  // id, path, depth; the next on top
        std::deque<std::shared_ptr<WalkFolder>> ahead_;       // read, not taken; in restore order
        std::shared_ptr<WalkFolder> planFolder_;              // the folder planning is in
        size_t planNext_ = 0;                                 // its first entry not looked at
        bool stopped_ = false;  // a block list or folder could not be read: no more planning
    };

    // RestoreEntry's work; the writers are drained by the caller.
    void RestoreListEntry(const _RestoreFileInfo& entry, bool overwrite);
    // The file as of backupId into localDir (the list's, trusted) as localName.
    void RestoreOneFileByPath(int backupId, const char* remoteDir, const char* remoteName, const char* localDir,
                              const char* localName, bool overwrite, bool reportMissing,
                              const std::shared_ptr<TimesList>& times);
    // The folder's subtree as of backupId into localPath.
    void RestoreOneDirectoryByPath(int backupId, const char* remotePath, const char* localPath, bool overwrite,
                                   bool reportMissing);
    void RestoreOneDirectory(int backupId, int64_t directoryId, const CStr& baseRemotePath,
                             const std::shared_ptr<RestoreFolder>& base, const CStr& currentRemotePath, int depth,
                             bool overwrite, ReadAhead& ahead);
    // The folder at the stored path's rest below base; null after a failure
    // that is counted against each of its entries.
    std::shared_ptr<RestoreFolder> OpenBelow(const std::shared_ptr<RestoreFolder>& base, const CStr& relative,
                                             char separator);
    // Queues the entry: a plain file to a writer (QueueFileData), anything
    // else to be restored on the worker in its turn (RestoreOneFileNow).
    void RestoreOneFile(int backupId, ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder,
                        const char* localName, bool overwrite, const EntryContext& context);
    void RestoreOneFileNow(int backupId, ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder,
                           const char* localName, bool overwrite, TimesList* times);
    // Steps of RestoreOneFileNow.
    bool RestoreHardLink(int backupId, ActiveFile& file, const RestoreFolder& folder, const char* localName,
                         const CStr& target);
    void RestoreData(ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder, const char* localName,
                     const CStr& target, CStr& temporary, TimesList* times);
    // A plain file: checked and its chunks fetched here, written by a writer,
    // counted and logged by its finish step on the worker.
    void QueueFileData(ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder, const CStr& localName,
                       bool overwrite, const EntryContext& context);
    // The writer's part: temporary file, stream, rename, times.
    void WriteFile(FileJob& job, ActiveFile& file, const RestoreFolder& folder, const CStr& localName);
    void FinishFile(FileJob& job, const ActiveFile& file, std::exception_ptr failure);
    // Feeds the stream to the snapshot layer, retrying once the stored blocks
    // prove longer than the stream; the excess bytes dropped (0 for none).
    // codec null: over the operation's cursor (the worker); else over a
    // cursor of its own decoding with codec (a writer).
    int64_t RestoreFileFromChunks(ActiveFile& file, const CStr& path, FileReassemblyList& blocks, unsigned kind,
                                  BlockRecordCodec* codec);
    // Names the list's chunks to the chunk manager, in reading order.
    void WantChunksOf(const FileReassemblyList& blocks);
    // The planned block list of the file, or null; plans before it are dropped.
    std::unique_ptr<FileReassemblyList> TakePlanned(int64_t fileId);
    void FailEntry(const KDException& e, const char* target);
    void ApplyFolderTimes(TimesList& pending);
    void LogWrite(const char* path, int64_t size, int64_t start, const KDException* failure);
    // A codec for a writer's decoding, given back when done.
    std::unique_ptr<BlockRecordCodec> TakeCodec();
    void GiveCodec(std::unique_ptr<BlockRecordCodec> codec);

    BackupOperationRestore& op_;
    BackupDB& db_;
    ChunkManager& chunks_;
    KelvorDiskBase* const disk_;                             // not owned; may be null in tests
    const int logId_;                                        // the logger's run id
    const std::shared_ptr<KDClock> clock_;                   // operation line times
    const bool useWriters_;                                  // plain files go to writers_
    unsigned options_ = 0;                                   // the list's BackupFileOptions
    std::unordered_set<int> runs_;                           // ids of the complete runs
    std::deque<PlannedFile> planned_;                        // files of the folder being walked, in order
    int64_t plannedBlocks_ = 0;                              // blocks of planned_
    std::mutex codecLock_;                                   // codecs_
    std::vector<std::unique_ptr<BlockRecordCodec>> codecs_;  // idle codecs of the writers
    // Last: its threads use the members above and are joined first.
    RestoreWriters writers_;
};
