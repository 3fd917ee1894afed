#pragma once
// BlockRestoreRun: the entries of one restore list brought back from a vault
// (BlockBackupManager::ExecuteRestore runs it on the vault's worker thread).
// Each entry is looked up as of its backup id, its chunks are fetched into
// the local chunk cache (those of the next files, also of the next folders,
// already while earlier ones are written), and its stream is fed through the
// file snapshot layer (RestoreStreamSource.h) into the local folder the list
// names, confined there by RestoreFolder.h. A file in no more chunks than
// the limits allow (StreamedChunks.h) has all of them local before a byte of
// it is written; a bigger one is written as its chunks come, with a window of
// them in the cache, so a file needs its own size on disk and no more.
//
// What a restored entry looks like on disk:
// - a file, link or special file is made under "<name>.<random>" (a file
//   with O_CREAT|O_EXCL|O_NOFOLLOW) and renamed over the target in one step;
//   a failing entry leaves the target as it was (its temporary is removed),
//   except when that last rename fails: then the data stays under the
//   temporary name the error names;
// - a file's data is synced before the rename and the rename synced after
//   it, so after a crash the target holds its old content or its new
//   content, whole: the worker syncs the file and its folder, the writers'
//   files are synced in batches (RestoreCommits.h); a link or special file
//   has no data to lose and is only renamed;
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
// Writers: a regular file that is not hard-linked and lies in few enough
// chunks is written and checked on a writer thread (RestoreWriters.h) once
// its chunks are local, and synced and renamed by the commit thread, while
// the worker walks on and fetches the chunks of the next entries.
// Everything else of an entry (counters, log lines, failures counted, the
// restore log, folder times, links, folders, special files and files in many
// chunks) happens on the worker in the order of the entries, exactly as with
// no writer; a file's finish step waits until it is in place.
//
// Ownership: works on the caller's operation, database, chunk manager and
// disk. Thread safety: the vault's worker thread only; the writer threads
// are its own and end before each list entry returns.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/RestoreCommits.h"
#include "blockbackup/RestoreWriters.h"
#include "blockbackup/StreamedChunks.h"
#include "foundation/AtomicFile.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"

class ActiveFile;
class BackupOperationRestore;
class BlockRecordCodec;
class ChunkManager;
class KDException;
class KelvorDiskBase;
class RestoreFolder;
class StreamedChunks;
struct _RestoreFileInfo;

class BlockRestoreRun {
public:
    static constexpr int kMaxDepth = 99;
    static constexpr int kExcessRetries = 3;
    // Folders with entries in flight (each holds a descriptor) before the
    // walk waits for the oldest entries to finish.
    static constexpr size_t kHeldFolders = 256;

    // writerThreads 0: every entry is written on the worker itself.
    BlockRestoreRun(BackupOperationRestore& op, BackupDB& db, ChunkManager& chunks, KelvorDiskBase* disk, int logId,
                    std::shared_ptr<KDClock> clock, int writerThreads = RestoreWriters::kThreads,
                    RestoreChunkLimits limits = {});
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
        size_t chunkRuns = 0;  // its chunk runs wanted ahead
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
    // At most the chunks limits.ahead allows are wanted ahead, so the cache
    // holds no more of what is still to be written.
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
    // counted and logged by its finish step on the worker. False for a file
    // in too many chunks to hold at once (it is left to RestoreOneFileNow).
    bool QueueFileData(ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder, const CStr& localName,
                       bool overwrite, const EntryContext& context);
    // The writer's part: temporary file and stream, then the file handed to
    // the commits (rename and times).
    void WriteFile(const std::shared_ptr<FileJob>& job, ActiveFile& file, const RestoreFolder& folder,
                   const CStr& localName);
    void FinishFile(FileJob& job, const ActiveFile& file, std::exception_ptr failure);
    // A writer is done reading the job's chunks (any thread).
    void MarkWritten(const std::shared_ptr<FileJob>& job);
    // Unpins the chunks of the jobs written since the last call and trims
    // the cache.
    void ReleaseWritten();
    // False when the job's chunks were not pinned (any more).
    bool Unpin(FileJob& job);
    // Null once the job's file is in place and durable; else its failure.
    std::exception_ptr WaitForCommit(const FileJob& job);
    // The failure of a sync, rename or folder sync of a restored entry.
    [[noreturn]] static void ThrowCommitFailure(AtomicFile::Step step, int error, const RestoreFolder& folder,
                                                const CStr& temporary, const CStr& target);
    // Feeds the stream to the snapshot layer, retrying once the stored blocks
    // prove longer than the stream; the excess bytes dropped (0 for none).
    // codec null: over the operation's cursor (the worker); else over a
    // cursor of its own decoding with codec (a writer, or the worker with
    // streamed: its chunks fetched as the blocks are read).
    int64_t RestoreFileFromChunks(ActiveFile& file, const CStr& path, FileReassemblyList& blocks, unsigned kind,
                                  BlockRecordCodec* codec, StreamedChunks* streamed = nullptr);
    // Names the list's chunks to the chunk manager, in reading order: those
    // of its first `runs` chunk runs.
    void WantChunksOf(const FileReassemblyList& blocks, size_t runs = static_cast<size_t>(-1));
    // The file's chunks are too many to hold at once: written as they come.
    bool Streams(const FileReassemblyList& blocks) const;
    // Whether a planned file reads a chunk (as planned now).
    std::function<bool(int64_t)> PlannedChunks() const;
    // Waits until the chunks pinned for queued files leave room for more.
    void HoldFewerChunks(size_t more);
    // Adds the bytes downloaded since the last call to the progress.
    void CountDownloads(const ActiveFile& file);
    // The planned block list of the file, or null; plans before it are dropped.
    std::unique_ptr<FileReassemblyList> TakePlanned(int64_t fileId);
    // Below kHeldFolders folders in flight, finishing the oldest entries.
    void HoldFewerFolders();
    void FailEntry(const KDException& e, const char* target);
    void ApplyFolderTimes(TimesList& pending);
    // An operation line; end: when the entry was done (-1: now).
    void LogWrite(const char* path, int64_t size, int64_t start, const KDException* failure, int64_t end = -1);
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
    const RestoreChunkLimits limits_;                        // how much of the chunk cache it fills
    unsigned options_ = 0;                                   // the list's BackupFileOptions
    std::unordered_set<int> runs_;                           // ids of the complete runs
    std::deque<PlannedFile> planned_;                        // files of the folder being walked, in order
    int64_t plannedBlocks_ = 0;                              // blocks of planned_
    size_t plannedChunks_ = 0;                               // chunk runs planned_ wanted
    std::mutex codecLock_;                                   // codecs_
    std::vector<std::unique_ptr<BlockRecordCodec>> codecs_;  // idle codecs of the writers
    std::vector<std::weak_ptr<RestoreFolder>> heldFolders_;  // opened by the walk, maybe in flight
    std::mutex writtenLock_;                                 // written_
    std::condition_variable writtenChanged_;                 // a job joined written_
    std::vector<std::shared_ptr<FileJob>> written_;          // read by their writers, still pinned
    // The writers add to it: joined after them.
    RestoreCommits commits_;
    // Last: its threads use the members above and are joined first.
    RestoreWriters writers_;
};
