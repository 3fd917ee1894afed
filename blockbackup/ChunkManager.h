#pragma once
// ChunkManager: the stored data of one backup vault. New blocks become block
// records (BlockRecordCodec.h) packed into chunks of about 1 MiB; full chunks
// go to a pool of upload threads that store each as one object and only then
// commit its blocks to the vault database. Blocks of chunks still in memory
// answer deduplication lookups. For restore, chunk objects are downloaded
// into a local cache ("<cache dir><vault>-<id>.chunk") and read one record at
// a time; chunks the restore names ahead are fetched by a few download
// threads meanwhile (ChunkDownloads.h).
//
// Memory: at most five full chunks wait for upload; the vault thread blocks
// until an upload takes one rather than queue more. Chunks and block records
// are pooled.
//
// Ownership: built over the vault's BackupDB; the disk, clock and online check
// are not owned. Owns its chunks, the pool and the local chunk files it made.
// Thread safety: the vault thread calls everything; StartAbortUploads and
// StartAbortDownloads may come from any thread, and ReadBlockData with a
// codec of the caller's from the restore's writer threads. The download
// threads only fetch and save chunk files; the cache lists and pins stay the
// vault thread's; the chunk files held in memory have a lock of their own. The
// upload queue, the in-progress list and the active chunks share one lock,
// so a chunk moving from the queue to upload is never on neither list; every
// change that a wait of the vault thread looks for (a chunk leaving the queue
// or the in-progress list, the abort flag set) is announced on
// chunksChanged_, so the waits wake at once instead of polling. Counters are
// atomic.
// Lock order: chunksLock_, then the database's own lock (CommitChunk runs
// without chunksLock_).
// Failures: KDException; the first final upload failure is stored, aborts
// the rest and is rethrown by WaitForUploadCompletion.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blockbackup/ActiveChunk.h"
#include "blockbackup/BackupDBTypes.h"
#include "blockbackup/BlockRecordCodec.h"
#include "blockbackup/ChunkDownloads.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "foundation/KThreadPool.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorList.h"

class BackupDB;
class KelvorDiskBase;
class KelvorOnlineCheck;
struct HTTPDataReceivedContext;

class ChunkManager {
public:
    static constexpr int64_t MinimumChunkSize = 768000;
    static constexpr int64_t TargetChunkSize = 1048576;
    static constexpr int64_t MaximumChunkSize = 1572864;
    static constexpr int MaxQueuedChunks = 5;
    static constexpr int UploadAttempts = 6;
    static constexpr int DownloadAttempts = 21;
    static constexpr size_t CachedChunksKept = 50;
    static constexpr size_t HeldChunks = 8;  // chunk files held in memory while restoring (all readers)

    // onlineCheck null: KelvorOnlineCheck::Instance().
    explicit ChunkManager(BackupDB& database, std::shared_ptr<KDClock> clock = KDClock::System(),
                          KelvorOnlineCheck* onlineCheck = nullptr);
    ~ChunkManager();
    ChunkManager(const ChunkManager&) = delete;
    ChunkManager& operator=(const ChunkManager&) = delete;

    // --- set-up ---
    void SetKelvorDisk(KelvorDiskBase* disk) { disk_ = disk; }
    // A vault GUID names objects and local files: 32 hexadecimal digits
    // (VaultGUID.h), else 29.
    void SetBackupGUID(const char* guid);
    void SetLogBackupID(int id) { logBackupId_ = id; }
    void SetTargetChunkSize(int64_t minimum, int64_t target, int64_t maximum);
    int64_t GetMaxChunkSize() const { return maximum_; }
    BlockRecordCodec& Codec() { return codec_; }

    // --- backup ---
    void ResetState();
    void StartUploadThreads(int count);
    // Waits for the workers up to the shut-down wait (30 s); a worker still
    // busy then is waited for without limit by the destructor, so no worker
    // ever reaches a destroyed manager.
    void ShutdownUploadThreads();
    void SetShutdownWait(std::chrono::milliseconds wait) { shutdownWait_ = wait; }
    int64_t UploadThreadCount() const { return pool_.WorkerCount(); }
    // Returns the record length (head and payload). data may be overwritten.
    int AddBlock(int64_t blockID, char* data, int length, const unsigned char* md5);
    // A block's record made elsewhere (BlockRecordCodec), placed as AddBlock
    // places the block of plain length `length`. Returns the record length.
    int AddEncodedBlock(int64_t blockID, int length, const char* head, int headLen, const char* payload, int payloadLen,
                        const unsigned char* md5);
    // The key AddBlock encrypts with (empty: none).
    CStr EncryptionKey() const;
    // Appends a record made elsewhere (head and payload as BlockRecordCodec
    // lays them out), for feeding ready chunk bodies to the upload pool.
    int AddRecord(int64_t blockID, const char* head, int headLen, const char* payload, int payloadLen,
                  const unsigned char* md5);
    int64_t FindBlockByHash(const unsigned char* md5);
    void CheckChunkFull(int64_t remaining);
    void QueueCurrentChunkForUpload();
    void WaitForUploadCompletion();
    void AbortUploads();
    void StartAbortUploads();
    void StartAbortDownloads();
    bool AbortRequested() const { return abort_.load(); }
    // A copy of the stored upload failure, or null.
    std::unique_ptr<KDException> GetUploadException() const;
    // For monitoring and tests.
    int QueuedChunkCount() const;
    int InProgressChunkCount() const;
    int ActiveChunkCount() const;
    int64_t CurrentChunkID() const;

    // --- restore ---
    // Names a chunk the restore will read soon, in reading order: fetched
    // ahead unless it is in the cache already.
    void WantChunk(int64_t chunkID);
    // Forgets the wanted chunks no download has started on.
    void DropWantedChunks() { downloads_.DropQueued(); }
    // The chunk in the local cache: taken from the downloads ahead, or
    // fetched now; the failure of its download is thrown as it was raised.
    void EnsureDownloadedChunk(int64_t chunkID);
    CStr ReadBlockData(int64_t chunkID, int64_t offset, int length);
    // The block checked against the MD5 halves it was stored under: the
    // disk's encryption key first, then its other decryption keys in order
    // (records name no key). 162 for a lost block (halves 0, 0) and when no
    // key gives the stored MD5; the message names no key.
    CStr ReadBlockData(int64_t chunkID, int64_t offset, int length, const BlockHashHalves& expected);
    // The same from any thread, decoded with the caller's codec; the chunk
    // must stay in the cache meanwhile (pinned, or read before it is trimmed).
    CStr ReadBlockData(int64_t chunkID, int64_t offset, int length, const BlockHashHalves& expected,
                       BlockRecordCodec& codec) const;
    // Chunks an entry still being written reads: a trim keeps them.
    void PinChunk(int64_t chunkID) { ++pinned_[chunkID]; }
    void UnpinChunk(int64_t chunkID);
    size_t PinnedChunkCount() const { return pinned_.size(); }
    // Enters the chunks the downloads ahead have landed into the cache.
    void AdoptLanded() { AdoptChunks(downloads_.TakeLanded()); }
    // The chunk is in the local cache (as far as landed chunks were adopted).
    bool IsLocal(int64_t chunkID) const { return cached_.count(chunkID) != 0; }
    // Deletes the chunk from the cache now, unless it is pinned; a later
    // reader fetches it again.
    void DropChunk(int64_t chunkID);
    // Trims the cache to the newest CachedChunksKept chunks and those the
    // last entry used; pinned chunks stay.
    void CleanOldestChunks();
    void CleanAllDownloadedChunks();
    CStr GetLocalChunkPath(int64_t chunkID) const;
    const std::vector<int64_t>& DownloadedChunks() const { return downloaded_; }
    int DownloadThreadCount() const { return downloads_.ThreadCount(); }

    // The online check the transfers wait on.
    KelvorOnlineCheck& Online();

    // --- counters ---
    uint64_t GetUploadCounter() const { return uploadCounter_.load(); }
    uint64_t GetDownloadCounter() const { return downloadCounter_.load(); }
    uint64_t GetNewDataCounter() const { return newDataCounter_.load(); }
    void ClearUploadCounter() { uploadCounter_.store(0); }
    void ClearDownloadCounter() { downloadCounter_.store(0); }
    // The bytes downloaded since the last call, the counter cleared.
    int64_t TakeDownloadCounter() { return static_cast<int64_t>(downloadCounter_.exchange(0)); }
    void ClearNewDataCounter() { newDataCounter_.store(0); }
    void IncrementUploadCounter(int64_t delta) { uploadCounter_.fetch_add(static_cast<uint64_t>(delta)); }
    void IncrementDownloadCounter(int64_t delta) { downloadCounter_.fetch_add(static_cast<uint64_t>(delta)); }
    void IncrementNewDataCounter(int64_t delta) { newDataCounter_.fetch_add(static_cast<uint64_t>(delta)); }

    // The context of one object transfer, handed to the transfer callbacks.
    struct ChunkDataTransferHelper {
        ActiveChunk* chunkInProgress = nullptr;
        int64_t bytesTransferred = 0;  // this attempt
        ChunkManager* manager = nullptr;
    };

private:
    using ChunkPool = KelvorLAS<ActiveChunk, ActiveChunk, KFastMutex>;
    using TransferList = KelvorList<ActiveChunk, KNullMutex, 0>;
    using ActiveList = KelvorList<ActiveChunk, KNullMutex, 1>;

    static void* RunUploadThread(void* self);
    void UploadThread();
    void UploadChunk(ActiveChunk* chunk);
    void AllocateNewChunk();
    int AppendRecord(int64_t blockID, const char* head, int headLen, const char* payload, int payloadLen,
                     const unsigned char* md5);
    void ReleaseChunk(ActiveChunk* chunk);
    void SetUploadException(const KDException& e);
    // Sets the abort flag and wakes every wait on the lists.
    void RaiseAbort();
    // Between failed attempts: waits for the network or pauses; false when aborted.
    bool PauseBeforeRetry(const KDException& e, int64_t pauseMs);
    bool Sleep(int64_t ms);
    static bool OnChunkDataUpload(char* buffer, int* length, int maximum, void* context);
    static void OnChunkDataDownload(const char* data, int length, const HTTPDataReceivedContext& context);
    // One chunk object into its local file, with the download retries; any
    // thread.
    void FetchChunk(int64_t chunkID);
    // Enters chunks fetched ahead into the cache lists.
    void AdoptChunks(const std::vector<int64_t>& chunkIDs);
    void SaveChunkLocally(const ActiveChunk& chunk);
    // The chunk's bytes, read from its local file unless held already; any
    // thread.
    std::shared_ptr<const CStr> ActivateRestorationChunk(int64_t chunkID) const;
    // The chunk's local file read whole; any thread.
    std::shared_ptr<const CStr> ReadLocalChunk(int64_t chunkID) const;
    // The held bytes of the chunk, marked used now, or null; heldLock_ held.
    std::shared_ptr<const CStr> TouchHeldChunk(int64_t chunkID) const;
    void ForgetHeldChunk(int64_t chunkID);
    // The stored record at offset of the chunk, as it lies in the chunk.
    CStr RecordAt(int64_t chunkID, int64_t offset, int length) const;
    void DeleteLocalChunk(int64_t chunkID);

    std::atomic<bool> abort_{false};
    ChunkPool chunkPool_{5, 25};
    BackupDB& db_;
    std::shared_ptr<KDClock> clock_;
    KelvorOnlineCheck* onlineCheck_;
    BlockRecordCodec codec_;
    // A chunk read back for restore. A file's stream begins with a metadata
    // block that many files share, so its chunk and the data's are read in
    // turn: a few are held rather than one.
    struct HeldChunk {
        int64_t chunkID = -1;  // -1: empty
        std::shared_ptr<const CStr> bytes;
        uint64_t lastUse = 0;  // heldStamp_ of the last read
    };
    mutable std::mutex heldLock_;          // held_ and heldStamp_
    mutable std::vector<HeldChunk> held_;  // at most HeldChunks
    mutable uint64_t heldStamp_ = 0;
    std::unordered_map<int64_t, int> pinned_;  // chunk: entries in flight reading it
    std::vector<int64_t> downloaded_;          // oldest first
    std::unordered_set<int64_t> cached_;       // the ids of downloaded_
    std::vector<int64_t> usedLast_;            // downloaded since the last trim
    KelvorDiskBase* disk_ = nullptr;
    CStr guid_;

    mutable std::mutex chunksLock_;          // the three lists below
    std::condition_variable chunksChanged_;  // a chunk left the queue or upload, or abort was raised
    TransferList uploadQueue_;
    TransferList inProgress_;
    ActiveList activeChunks_;
    KThreadPool pool_{"ChunkUploadThreads"};
    ActiveChunk* current_ = nullptr;  // being filled: on activeChunks_ only

    int64_t minimum_ = MinimumChunkSize;
    int64_t target_ = TargetChunkSize;
    int64_t maximum_ = MaximumChunkSize;
    std::atomic<uint64_t> uploadCounter_{0};
    std::atomic<uint64_t> downloadCounter_{0};
    std::atomic<uint64_t> newDataCounter_{0};
    int logBackupId_ = 0;
    bool threadsStarted_ = false;
    std::chrono::milliseconds shutdownWait_{30000};  // of ShutdownUploadThreads
    int threadCount_ = 0;
    std::atomic<int> uploadsRunning_{0};  // worker bodies between wake-up and the chunk's end
    mutable std::mutex exceptionLock_;
    std::unique_ptr<KDException> uploadException_;
    // Last: its threads use the members above and are joined first.
    ChunkDownloads downloads_{[this](int64_t chunkID) { FetchChunk(chunkID); }};
};
