// The backup side of the chunk manager: records, chunks and the upload pool.

#include "blockbackup/ChunkManager.h"

#include <cstring>

#include "blockbackup/BackupDB.h"
#include "blockbackup/VaultGUID.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "network/KelvorOnlineCheck.h"

namespace {

constexpr int64_t OfflinePollMs = 1000;
}  // namespace

ChunkManager::ChunkManager(BackupDB& database, std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : db_(database), clock_(std::move(clock)), onlineCheck_(onlineCheck) {}

ChunkManager::~ChunkManager() {
    // The abort comes first so that workers in a retry pause or between two buffers give up early,
    // which keeps the shut-down wait short.
    RaiseAbort();
    ShutdownUploadThreads();
    // A worker still busy after the shut-down wait (a slow request) reaches
    // this object when its request returns: wait until the pool is empty.
    if (pool_.WorkerCount() > 0) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Chunk upload threads still busy after the shut-down wait: %ld",
                             static_cast<long>(pool_.WorkerCount()));
        pool_.Shutdown(0);
    }
    std::lock_guard<std::mutex> lock(chunksLock_);
    // Every chunk stays on activeChunks_ from allocation to release, so this one list also reaches
    // the chunk being filled and those left in the upload queue.
    while (ActiveChunk* chunk = activeChunks_.RemoveFirst()) {
        chunk->Clear();
        chunkPool_.Release(chunk);
    }
}

KelvorOnlineCheck& ChunkManager::Online() { return onlineCheck_ ? *onlineCheck_ : KelvorOnlineCheck::Instance(); }

void ChunkManager::SetBackupGUID(const char* guid) {
    // Throws before the assignment, so a rejected GUID leaves the previous one in place.
    RequireVaultGUID(guid);
    guid_ = guid;
}

void ChunkManager::SetTargetChunkSize(int64_t minimum, int64_t target, int64_t maximum) {
    // Stored as given; CheckChunkFull relies on minimum <= target <= maximum.
    minimum_ = minimum;
    target_ = target;
    maximum_ = maximum;
}

bool ChunkManager::Sleep(int64_t ms) {
    return clock_->SleepMs(ms, [this] { return abort_.load(); });
}

// --- state -----------------------------------------------------------------

void ChunkManager::ResetState() {
    {
        std::lock_guard<std::mutex> lock(chunksLock_);
        // A new run may start only when the previous one has given up all its chunks, through
        // WaitForUploadCompletion or AbortUploads. Clearing the abort flag earlier would let
        // leftover chunks upload after all.
        if (activeChunks_.Count() != 0) KD_THROW_MSG(xAssertFailed, "activeChunks.Count() == 0");
    }
    abort_.store(false);
    std::lock_guard<std::mutex> lock(exceptionLock_);
    uploadException_.reset();
}

void ChunkManager::StartUploadThreads(int count) {
    // The first call fixes the thread count; later calls change nothing until
    // ShutdownUploadThreads has run.
    if (threadsStarted_) return;
    threadCount_ = count > 0 ? count : 1;
    pool_.Init(1, threadCount_, RunUploadThread, this);
    threadsStarted_ = true;
}

void ChunkManager::ShutdownUploadThreads() {
    if (!threadsStarted_) return;
    pool_.Shutdown(static_cast<unsigned>(shutdownWait_.count()));
    threadsStarted_ = false;
}

std::unique_ptr<KDException> ChunkManager::GetUploadException() const {
    std::lock_guard<std::mutex> lock(exceptionLock_);
    return uploadException_ ? std::make_unique<KDException>(*uploadException_) : nullptr;
}

void ChunkManager::SetUploadException(const KDException& e) {
    {
        std::lock_guard<std::mutex> lock(exceptionLock_);
        // Only the first failure is kept, and it is stored before the abort is raised. The other
        // workers then fail with xOperationAborted, which would otherwise hide the real cause.
        if (!uploadException_) uploadException_ = std::make_unique<KDException>(e);
    }
    RaiseAbort();
}

void ChunkManager::StartAbortUploads() { RaiseAbort(); }

void ChunkManager::RaiseAbort() {
    abort_.store(true);
    {
        // A waiter between its look at the flag and its wait holds the lock:
        // taking it here means the notice below cannot fall between the two.
        std::lock_guard<std::mutex> lock(chunksLock_);
    }
    chunksChanged_.notify_all();
}

int ChunkManager::QueuedChunkCount() const {
    std::lock_guard<std::mutex> lock(chunksLock_);
    return uploadQueue_.Count();
}

int ChunkManager::InProgressChunkCount() const {
    std::lock_guard<std::mutex> lock(chunksLock_);
    return inProgress_.Count();
}

int ChunkManager::ActiveChunkCount() const {
    std::lock_guard<std::mutex> lock(chunksLock_);
    return activeChunks_.Count();
}

int64_t ChunkManager::CurrentChunkID() const { return current_ ? current_->chunkID : -1; }

// --- filling ----------------------------------------------------------------

void ChunkManager::AllocateNewChunk() {
    const int64_t id = db_.GetNextChunkID();
    ActiveChunk* chunk = chunkPool_.Get();
    // Slot 0 links a chunk into uploadQueue_ or inProgress_, slot 1 into activeChunks_. That is
    // how a chunk can be on activeChunks_ and on one transfer list at once, but not on both
    // transfer lists.
    chunk->next[0] = chunk->prev[0] = nullptr;
    chunk->Init(id);
    // A pooled body sized once for the largest chunk: growing by doubling
    // would leave every pooled chunk holding up to twice that.
    if (chunk->body.GetAllocLength() < static_cast<unsigned>(maximum_)) {
        chunk->body.GetBuffer(static_cast<int>(maximum_));
        chunk->body.ReleaseBuffer(0);
    }
    {
        std::lock_guard<std::mutex> lock(chunksLock_);
        activeChunks_.PutRear(chunk);
    }
    current_ = chunk;
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("Allocated Chunk:  ID = %ld", id);
}

void ChunkManager::ReleaseChunk(ActiveChunk* chunk) {
    {
        std::lock_guard<std::mutex> lock(chunksLock_);
        activeChunks_.Remove(chunk);
    }
    chunk->Clear();
    chunkPool_.Release(chunk);
}

int ChunkManager::AddBlock(int64_t blockID, char* data, int length, const unsigned char* md5) {
    if (kelvorDebugLevel.load() > 4)
        ExternDebugPrint("CHUNK MANAGER: ADDBLOCK. Chunk not null = %d, BlockLength = %d, maxChunkSize = %d",
                         current_ != nullptr, length, static_cast<int>(maximum_));
    // The plain length decides, as the record's length is unknown before Encode. With 1,000,000
    // bytes in the chunk, a block of 600,000 would make 1,600,000, above the default maximum of
    // 1,572,864, so the chunk is queued and the block opens a new one.
    if (current_ && current_->CurrentSize() + length > maximum_) QueueCurrentChunkForUpload();
    if (!current_) AllocateNewChunk();

    char head[BlockRecordCodec::MaxHeadLength];
    int headLen = 0;
    const char* payload = nullptr;
    int payloadLen = 0;
    codec_.Encode(data, length, EncryptionKey(), head, headLen, payload, payloadLen);
    return AppendRecord(blockID, head, headLen, payload, payloadLen, md5);
}

int ChunkManager::AddEncodedBlock(int64_t blockID, int length, const char* head, int headLen, const char* payload,
                                  int payloadLen, const unsigned char* md5) {
    // Tests the plain length and not the record's, so that blocks fall into the same chunks as
    // through AddBlock.
    if (current_ && current_->CurrentSize() + length > maximum_) QueueCurrentChunkForUpload();
    if (!current_) AllocateNewChunk();
    return AppendRecord(blockID, head, headLen, payload, payloadLen, md5);
}

CStr ChunkManager::EncryptionKey() const { return disk_ ? disk_->GetEncryptionKey() : CStr(); }

int ChunkManager::AddRecord(int64_t blockID, const char* head, int headLen, const char* payload, int payloadLen,
                            const unsigned char* md5) {
    if (current_ && current_->CurrentSize() + headLen + payloadLen > maximum_) QueueCurrentChunkForUpload();
    if (!current_) AllocateNewChunk();
    return AppendRecord(blockID, head, headLen, payload, payloadLen, md5);
}

int ChunkManager::AppendRecord(int64_t blockID, const char* head, int headLen, const char* payload, int payloadLen,
                               const unsigned char* md5) {
    if (kelvorDebugLevel.load() > 4)
        ExternDebugPrint("Adding Block to Chunk %ld: Block ID = %ld, headLen=%d, dataLen=%d", current_->chunkID,
                         blockID, headLen, payloadLen);
    // No lock is taken: until it is queued, the chunk's contents are touched by the vault thread
    // alone.
    current_->AddBlock(blockID, head, headLen, payload, payloadLen, md5);
    IncrementNewDataCounter(headLen + payloadLen);
    return headLen + payloadLen;
}

int64_t ChunkManager::FindBlockByHash(const unsigned char* md5) {
    // The lock keeps a worker from clearing a chunk during the walk, since it must first take the
    // chunk off this list. It does so only after CommitChunk, so a stored block is found either
    // here or in the database, with no gap between.
    std::lock_guard<std::mutex> lock(chunksLock_);
    for (ActiveChunk* chunk : activeChunks_.Walk()) {
        const int64_t id = chunk->FindBlockByHash(md5);
        if (id != -1) {
            if (kelvorDebugLevel.load() > 4)
                ExternDebugPrint("CHUNK MANAGER: Found Block. ChunkID=%ld Block ID=%ld", chunk->chunkID, id);
            return id;
        }
    }
    return -1;
}

void ChunkManager::CheckChunkFull(int64_t remaining) {
    if (!current_) return;
    // A negative remaining stands for an unknown amount and counts as a full chunk, so any size
    // above the target closes.
    if (remaining < 0) remaining = maximum_;
    const int64_t size = current_->CurrentSize();
    bool close = false;
    if (size < minimum_)
        close = false;
    else if (size >= maximum_)
        close = true;
    else if (size > minimum_ && remaining == 0)
        close = true;
    else if (size < target_)
        close = false;
    else
        close = size > target_ && size + remaining > maximum_;
    if (!close) return;
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("CHUNK MANAGER: Finalizing Chunk ID=%ld", current_->chunkID);
    QueueCurrentChunkForUpload();
}

void ChunkManager::QueueCurrentChunkForUpload() {
    if (!current_) return;
    // Copied now because a worker may upload and release the chunk as soon as the lock below is
    // dropped.
    const int64_t id = current_->chunkID;
    {
        std::unique_lock<std::mutex> lock(chunksLock_);
        // After an abort the chunk is queued even above the limit: a worker still has to take it,
        // fail it and return it to the pool.
        chunksChanged_.wait(lock, [this] { return uploadQueue_.Count() < MaxQueuedChunks || abort_.load(); });
        uploadQueue_.PutRear(current_);
    }
    current_ = nullptr;
    if (!threadsStarted_) StartUploadThreads(1);
    pool_.WorkerSignal();
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("Queued Chunk %ld for upload", id);
}

void ChunkManager::WaitForUploadCompletion() {
    if (current_) {
        if (kelvorDebugLevel.load() > 4)
            ExternDebugPrint("CHUNK MANAGER: Finalizing Final Chunk. ChunkID=%ld", current_->chunkID);
        // The last chunk goes out whatever its size, even below the minimum.
        QueueCurrentChunkForUpload();
    }
    {
        // Not ended by the flag: a failed upload sets it, and the rest drain.
        std::unique_lock<std::mutex> lock(chunksLock_);
        chunksChanged_.wait(lock, [this] { return uploadQueue_.Count() == 0 && inProgress_.Count() == 0; });
    }
    // Throws a copy; the stored failure stays readable until ResetState.
    if (std::unique_ptr<KDException> e = GetUploadException()) throw *e;
}

void ChunkManager::AbortUploads() {
    RaiseAbort();
    {
        std::unique_lock<std::mutex> lock(chunksLock_);
        // Without started threads nobody would empty the queue, so its count matters only while
        // they run.
        chunksChanged_.wait(
            lock, [this] { return !((threadsStarted_ && uploadQueue_.Count() != 0) || inProgress_.Count() != 0); });
    }
    // The chunk being filled is on no transfer list, so no worker will release it; its blocks are
    // dropped without being committed.
    if (current_) {
        ActiveChunk* chunk = current_;
        current_ = nullptr;
        ReleaseChunk(chunk);
    }
}

// --- the upload pool -------------------------------------------------------

void* ChunkManager::RunUploadThread(void* self) {
    static_cast<ChunkManager*>(self)->UploadThread();
    return nullptr;
}

void ChunkManager::UploadThread() {
    while (KThreadPool::WorkerWait()) {
        ActiveChunk* chunk = nullptr;
        {
            std::lock_guard<std::mutex> lock(chunksLock_);
            chunk = uploadQueue_.RemoveFirst();
            if (chunk) inProgress_.PutRear(chunk);
        }
        // A wake-up may find the queue already empty; the worker then simply waits again.
        if (!chunk) continue;
        chunksChanged_.notify_all();  // room in the queue
        try {
            UploadChunk(chunk);
        } catch (const KDException& e) {
            SetUploadException(e);
        } catch (const std::exception& e) {
            // Thrown and caught at once to turn a foreign exception into a KDException, the one
            // type uploadException_ can hold.
            try {
                KD_THROW(xFailed, "Chunk upload failed: %s", e.what());
            } catch (const KDException& wrapped) {
                SetUploadException(wrapped);
            }
        }
        {
            std::lock_guard<std::mutex> lock(chunksLock_);
            // Both removals come before Clear, so FindBlockByHash cannot meet a chunk that is
            // being emptied. A failed chunk leaves the same way, without its blocks having been
            // committed.
            inProgress_.Remove(chunk);
            activeChunks_.Remove(chunk);
        }
        chunk->Clear();
        chunkPool_.Release(chunk);
        chunksChanged_.notify_all();
    }
}

bool ChunkManager::OnChunkDataUpload(char* buffer, int* length, int maximum, void* context) {
    auto* helper = static_cast<ChunkDataTransferHelper*>(context);
    ChunkManager* self = helper->manager;
    if (self->abort_.load()) KD_THROW_MSG(xOperationAborted, "");
    const ActiveChunk* chunk = helper->chunkInProgress;
    const int64_t left = chunk->CurrentSize() - helper->bytesTransferred;
    // Hands out the smaller of what is left and what fits. A body of 1,000,000 bytes read 65,536
    // at a time gives 15 full buffers, then 16,960 bytes, then a length of 0.
    const int64_t n = left < maximum ? left : maximum;
    if (n > 0) std::memcpy(buffer, chunk->body.GetString() + helper->bytesTransferred, static_cast<size_t>(n));
    *length = static_cast<int>(n);
    helper->bytesTransferred += n;
    self->IncrementUploadCounter(n);
    return true;
}

bool ChunkManager::PauseBeforeRetry(const KDException& e, int64_t pauseMs) {
    // While offline, a connection failure waits for the network without a time limit, asking every
    // OfflinePollMs; only an abort ends that wait early. Other failures just pause.
    if (e.IsConnectionException() && !Online().IsOnlineNow()) {
        while (!abort_.load() && !Online().IsOnline(true)) Sleep(OfflinePollMs);
        return !abort_.load();
    }
    return Sleep(pauseMs);
}

// Throws the chunk's final failure; success leaves it committed.
void ChunkManager::UploadChunk(ActiveChunk* chunk) {
    if (!chunk) KD_THROW_MSG(xAssertFailed, "cdh.chunkInProgress != NULL");
    ChunkDataTransferHelper helper{chunk, 0, this};
    for (int tries = 0;;) {
        try {
            // The last attempt's bytes were taken off when it failed.
            helper.bytesTransferred = 0;
            // Runs while the failure unwinds, before the catch below, and takes this attempt's
            // bytes off the counter. The negative delta wraps as an unsigned value, which still
            // subtracts correctly.
            KScopeGuard uncount([&] { IncrementUploadCounter(-helper.bytesTransferred); });
            if (abort_.load()) KD_THROW_MSG(xOperationAborted, "");
            if (!disk_) KD_THROW_MSG(xAssertFailed, "disk != NULL");
            disk_->WriteChunkFile(guid_.GetString(), chunk->chunkID, chunk->CurrentSize(), OnChunkDataUpload, &helper,
                                  logBackupId_);
            uncount.Dismiss();
        } catch (const KDException& e) {
            // Failures one to five are retried after pauses of 1, 2, 3, 4 and 5 seconds; the sixth
            // finds tries at 5 and is thrown on. That makes six attempts.
            if (tries > 4 || e.IsNonRetriableException()) throw;
            ++tries;
            if (!PauseBeforeRetry(e, int64_t{tries} * 1000)) KD_THROW_MSG(xOperationAborted, "");
            continue;
        }
        break;
    }
    // Committed only after the whole object is stored, so the database does not list blocks whose
    // chunk never arrived. It stands outside the retry loop: a database failure does not send the
    // chunk again.
    db_.CommitChunk(chunk);
}
