// The restore side of the chunk manager: downloads into the local chunk cache
// and reading one record back.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "blockbackup/ChunkManager.h"
#include "configuration/BucketConfig.h"
#include "diskcore/DiskDataCallbacks.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "foundation/MD5Helper.h"
#include "foundation/UniqueFd.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// FetchChunk hands this to PauseBeforeRetry between two attempts; the attempt that gives up
// rethrows without waiting.
constexpr int64_t RetryPauseMs = 1000;

}  // namespace

// Saving, reading and deleting all take the file name from here, so they agree on it. Chunk 7
// gives the cache directory, the guid, then "-7.chunk"; no separator is added between directory
// and guid.
CStr ChunkManager::GetLocalChunkPath(int64_t chunkID) const {
    CStr path;
    if (disk_ && disk_->GetRunningConfiguration()) path = disk_->GetRunningConfiguration()->GetBucketCacheDirectory();
    path.AppendFormat("%s-%ld.chunk", guid_.GetString(), chunkID);
    return path;
}

// Takes one piece of a chunk from ReadChunkFile and appends it to the chunk that FetchChunk is
// filling. The helper arrives through userData, since a plain callback has no object of its own.
// Throwing is how an abort ends a transfer already under way.
void ChunkManager::OnChunkDataDownload(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* helper = static_cast<ChunkDataTransferHelper*>(context.userData);
    ChunkManager* self = helper->manager;
    if (self->abort_.load()) KD_THROW_MSG(xOperationAborted, "Operation aborted");
    CStr& body = helper->chunkInProgress->body;
    // Summed in 64 bits, so the addition cannot wrap before it is compared with the allocation.
    const uint64_t need = uint64_t{body.GetLength()} + static_cast<uint64_t>(length);
    if (need > body.GetAllocLength()) {
        // Grown once to the announced size (no more than a chunk can be), else
        // doubled: growing by each piece copied the whole body every time.
        const uint64_t announced =
            static_cast<uint64_t>(std::clamp<int64_t>(context.totalLength, 0, MaximumChunkSize * 4));
        // The largest of the three wins, so the result is never below need. With 100000 bytes
        // allocated, 100010 needed and no announced size, the body grows to 200000. A negative
        // announced size counts as 0.
        body.GrowTo(static_cast<unsigned>(std::max({need, announced, uint64_t{body.GetAllocLength()} * 2})));
    }
    body.CoreAddChars(data, static_cast<unsigned>(length));
    helper->bytesTransferred += length;
    self->IncrementDownloadCounter(length);
}

// The flag is set before the downloads are told, so code that looks at abort_ after that call
// already sees it. FetchChunk looks before each attempt and OnChunkDataDownload at each piece.
void ChunkManager::StartAbortDownloads() {
    abort_.store(true);
    downloads_.Abort();
}

void ChunkManager::WantChunk(int64_t chunkID) {
    if (cached_.count(chunkID) == 0) downloads_.Want(chunkID);
}

// Returns once the chunk is in cached_, or throws. Chunks that landed in the background are taken
// in first, as the wanted one may be among them. When Await reports false, the chunk is downloaded
// on the calling thread.
void ChunkManager::EnsureDownloadedChunk(int64_t chunkID) {
    AdoptChunks(downloads_.TakeLanded());
    if (cached_.count(chunkID) != 0) return;
    std::vector<int64_t> landed;
    bool fetched = false;
    try {
        fetched = downloads_.Await(chunkID, landed);
    } catch (...) {
        // Other chunks may have landed before the failure. They are recorded even so, because
        // cleaning deletes by downloaded_ and would otherwise not know their files.
        AdoptChunks(landed);
        throw;
    }
    AdoptChunks(landed);
    if (fetched) return;
    FetchChunk(chunkID);
    // Reached only when FetchChunk did not throw, so a failed chunk is not marked as cached.
    AdoptChunks({chunkID});
}

// Keeps cached_, downloaded_ and usedLast_ in step. An ID already in cached_ is skipped, so a
// chunk reported twice gets one entry in each list; new ones go to the young end.
void ChunkManager::AdoptChunks(const std::vector<int64_t>& chunkIDs) {
    for (int64_t id : chunkIDs) {
        if (!cached_.insert(id).second) continue;
        downloaded_.push_back(id);
        usedLast_.push_back(id);
    }
}

// Downloads a chunk into memory and then writes it to the cache, starting again from an empty body
// after each failure. A failed save is caught by the same loop, so it also leads to a new download
// while attempts remain.
void ChunkManager::FetchChunk(int64_t chunkID) {
    if (!disk_) KD_THROW_MSG(xAssertFailed, "disk != NULL");
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Downloading Chunk -- ID = %ld", chunkID);
    ActiveChunk chunk;
    ChunkDataTransferHelper helper{&chunk, 0, this};
    for (int attempt = 1;; ++attempt) {
        try {
            // The last attempt's bytes were taken off when it failed.
            chunk.Clear();
            // Runs on every exit by exception, before the catch block, and takes this attempt's
            // bytes off the counter. Without it a retried chunk would be counted more than once.
            // Dismiss keeps the count once the file is saved.
            KScopeGuard uncount([&] { IncrementDownloadCounter(-chunk.CurrentSize()); });
            if (abort_.load()) KD_THROW_MSG(xOperationAborted, "Operation aborted");
            chunk.Init(chunkID);
            helper.bytesTransferred = 0;
            disk_->ReadChunkFile(guid_.GetString(), chunkID, OnChunkDataDownload, &helper, logBackupId_);
            SaveChunkLocally(chunk);
            uncount.Dismiss();
            return;
        } catch (const KDException& e) {
            // A chunk object that is not there will not appear by asking again.
            const KDException* refused = e.FindNestedException(xHTTPBadResult);
            if (attempt >= DownloadAttempts || e.IsNonRetriableException() || (refused && refused->httpStatus == 404))
                throw;
            // A pause that returns false is reported as an abort, not as the download error that
            // led to it.
            if (!PauseBeforeRetry(e, RetryPauseMs)) KD_THROW_MSG(xOperationAborted, "Operation aborted");
        }
    }
}

void ChunkManager::SaveChunkLocally(const ActiveChunk& chunk) {
    const CStr path = GetLocalChunkPath(chunk.chunkID);
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Saving Chunk File: %s", path.GetString());
    FileSystemCalls& fs = FileSystemCalls::Current();
    // O_TRUNC lets a new attempt replace an older file of the same chunk. O_NOFOLLOW makes the
    // open fail on a symbolic link, and 0600 limits the new file to its owner.
    UniqueFd fd(fs.Open(path.GetString(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        KD_THROW(xFileOpenFailed, "Failed to write Chunk file during restoration: %s.  Error = %s (%d)",
                 path.GetString(), strerror(err), err);
    }
    const char* data = chunk.body.GetString();
    size_t left = chunk.body.GetLength();
    while (left > 0) {
        const ssize_t n = fs.Write(fd.Get(), data, left);
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk; treating it as
            // progress would loop forever. The error is saved before the close and unlink below,
            // which can change errno.
            const int err = n < 0 ? errno : ENOSPC;
            fd.Reset();
            fs.Unlink(path.GetString());
            KD_THROW(xFileWriteFailed, "Error writing chunk file during restoration.  Error = %s (%d)", strerror(err),
                     err);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Closing can report a write error that the writes themselves did not, so the chunk counts as
    // saved only after this. The file is removed on failure, so no doubtful copy stays in the
    // cache.
    if (fd.Close() != 0) {
        const int err = errno;
        fs.Unlink(path.GetString());
        KD_THROW(xFileWriteFailed, "Error writing chunk file during restoration.  Error = %s (%d)", strerror(err), err);
    }
}

// Call with heldLock_ taken. The stamp goes up on every call, even on a miss, so
// ActivateRestorationChunk can give heldStamp_ to the slot it fills right after and make it the
// youngest.
std::shared_ptr<const CStr> ChunkManager::TouchHeldChunk(int64_t chunkID) const {
    ++heldStamp_;
    for (HeldChunk& held : held_) {
        if (held.chunkID != chunkID) continue;
        held.lastUse = heldStamp_;
        return held.bytes;
    }
    return nullptr;
}

// Returns the whole chunk from memory, reading the file only on a miss. The result is shared, so
// replacing or forgetting the slot does not free bytes a caller still uses.
std::shared_ptr<const CStr> ChunkManager::ActivateRestorationChunk(int64_t chunkID) const {
    {
        std::lock_guard<std::mutex> guard(heldLock_);
        if (std::shared_ptr<const CStr> held = TouchHeldChunk(chunkID)) return held;
    }
    // Read without the lock: the other readers go on meanwhile. Two readers
    // of one chunk may both read it; the first to come back holds it.
    std::shared_ptr<const CStr> bytes = ReadLocalChunk(chunkID);
    std::lock_guard<std::mutex> guard(heldLock_);
    // Looked up again because another reader may have stored the chunk while the lock was free.
    // Its copy is used and this one dropped, so a chunk does not fill two slots.
    if (std::shared_ptr<const CStr> held = TouchHeldChunk(chunkID)) return held;
    // The slot used longest ago makes room; an unread slot is emptied first.
    // A reader still holding its bytes keeps them alive.
    if (held_.size() < HeldChunks) held_.emplace_back();
    HeldChunk* slot = &held_.front();
    for (HeldChunk& held : held_)
        if (held.lastUse < slot->lastUse) slot = &held;
    slot->bytes = std::move(bytes);
    slot->chunkID = chunkID;
    slot->lastUse = heldStamp_;
    return slot->bytes;
}

std::shared_ptr<const CStr> ChunkManager::ReadLocalChunk(int64_t chunkID) const {
    const CStr path = GetLocalChunkPath(chunkID);
    FileSystemCalls& fs = FileSystemCalls::Current();
    UniqueFd fd(fs.Open(path.GetString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd) {
        const int err = errno;
        KD_THROW(xFileOpenFailed, "Failed to open Chunk file during restoration: %s.  Error = %s (%d)",
                 path.GetString(), strerror(err), err);
    }
    struct stat info {};
    if (fs.Fstat(fd.Get(), &info) != 0 || info.st_size < 0 || info.st_size > MaximumChunkSize * 4) {
        const int err = errno;
        KD_THROW(xFileReadFailed, "Failed to read entire chunk file during restoration.  Error = %s (%d)",
                 strerror(err), err);
    }
    const auto size = static_cast<int>(info.st_size);
    auto bytes = std::make_shared<CStr>();
    char* buffer = bytes->GetBuffer(size);
    int have = 0;
    // One read may return fewer bytes than asked, so reading goes on until the size from Fstat is
    // reached. An early end leaves have short, and the check below throws instead of returning
    // part of a chunk.
    while (have < size) {
        const ssize_t n = fs.Read(fd.Get(), buffer + have, static_cast<size_t>(size - have));
        if (n <= 0) break;
        have += static_cast<int>(n);
    }
    if (have != size) {
        const int err = errno;
        bytes->ReleaseBuffer(0);
        KD_THROW(xFileReadFailed, "Failed to read entire chunk file during restoration.  Error = %s (%d)",
                 strerror(err), err);
    }
    bytes->ReleaseBuffer(size);
    return bytes;
}

// Empties the slot but leaves it in held_. The last use of 0 makes it the first to be filled
// again, and the ID of -1 keeps lookups for the old chunk from finding it.
void ChunkManager::ForgetHeldChunk(int64_t chunkID) {
    std::lock_guard<std::mutex> guard(heldLock_);
    for (HeldChunk& held : held_) {
        if (held.chunkID != chunkID) continue;
        held.chunkID = -1;
        held.bytes.reset();
        held.lastUse = 0;
    }
}

CStr ChunkManager::RecordAt(int64_t chunkID, int64_t offset, int length) const {
    const std::shared_ptr<const CStr> chunk = ActivateRestorationChunk(chunkID);
    CStr record;
    const int64_t size = chunk->GetLength();
    // Comparing with size - offset avoids offset + length, which could overflow. In a chunk of 100
    // bytes, offset 90 allows a length of 10 but not 11; offset 100 with length 0 gives an empty
    // record.
    if (offset < 0 || length < 0 || offset > size || length > size - offset)
        KD_THROW_MSG(xAssertFailed, "data_for_file.Len() == totalBlockLength");
    record.CoreAddChars(chunk->GetString() + offset, static_cast<unsigned>(length));
    return record;
}

// Decodes with the current key only and compares no hash. It works through the shared codec_,
// unlike the const overload below, which takes the caller's codec so that threads can each bring
// their own.
CStr ChunkManager::ReadBlockData(int64_t chunkID, int64_t offset, int length) {
    CStr record = RecordAt(chunkID, offset, length);
    const CStr key = disk_ ? disk_->GetEncryptionKey() : CStr();
    codec_.Decode(record, key);
    return record;
}

CStr ChunkManager::ReadBlockData(int64_t chunkID, int64_t offset, int length, const BlockHashHalves& expected) {
    return ReadBlockData(chunkID, offset, length, expected, codec_);
}

CStr ChunkManager::ReadBlockData(int64_t chunkID, int64_t offset, int length, const BlockHashHalves& expected,
                                 BlockRecordCodec& codec) const {
    // Two zero halves mark a block as lost, so it is refused before any chunk is read.
    if (expected.hash1 == 0 && expected.hash2 == 0)
        KD_THROW(xInvalidBlockData, "Block at offset %ld of chunk %ld is lost", offset, chunkID);
    const CStr record = RecordAt(chunkID, offset, length);
    CStr plain;
    // One decoding with key: true when it gives the stored MD5.
    auto matches = [&](const CStr& key) {
        // Decode works in place, so each key starts from a fresh copy of the record. After a
        // failed try plain holds useless bytes, and it is returned only after a match.
        plain.Empty();
        plain.CoreAddChars(record.GetString(), record.GetLength());
        try {
            codec.Decode(plain, key);
        } catch (const KDException& e) {
            // These two codes can simply mean a wrong key. Any other error is passed on, so it is
            // not mistaken for a block that fails its MD5.
            if (e.code != xInvalidBlockData && e.code != xAssertFailed) throw;
            return false;  // another key may still fit
        }
        MD5Helper md5;
        unsigned char digest[MD5Helper::DigestLength];
        md5.UpdateHash(plain.GetString(), plain.GetLength());
        md5.FinalizeHash(digest);
        const BlockHashHalves got = SplitBlockHash(digest);
        return got.hash1 == expected.hash1 && got.hash2 == expected.hash2;
    };
    const CStr current = disk_ ? disk_->GetEncryptionKey() : CStr();
    if (matches(current)) return plain;
    // The flag is read from the record's first byte, hence the length test. Other keys are tried
    // only for an encrypted record, as a key makes no difference to a plain one; the current key
    // is skipped because it has just failed.
    const bool encrypted = record.GetLength() > 0 && (record.GetAt(0) & BlockRecordCodec::FlagEncrypted) != 0;
    if (encrypted && disk_ &&
        disk_->GetKeyManager().FindDecryptionKey([&](const CStr& key) { return key != current && matches(key); }))
        return plain;
    KD_THROW(xInvalidBlockData, "Block at offset %ld of chunk %ld does not match its stored MD5", offset, chunkID);
}

void ChunkManager::UnpinChunk(int64_t chunkID) {
    const auto found = pinned_.find(chunkID);
    if (found != pinned_.end() && --found->second <= 0) pinned_.erase(found);
}

void ChunkManager::DropChunk(int64_t chunkID) {
    // The pin is tested first: were the erase to run first, a pinned chunk would leave cached_
    // while its file stayed.
    if (pinned_.count(chunkID) != 0 || cached_.erase(chunkID) == 0) return;
    DeleteLocalChunk(chunkID);
    ForgetHeldChunk(chunkID);
    downloaded_.erase(std::remove(downloaded_.begin(), downloaded_.end(), chunkID), downloaded_.end());
    usedLast_.erase(std::remove(usedLast_.begin(), usedLast_.end(), chunkID), usedLast_.end());
}

void ChunkManager::DeleteLocalChunk(int64_t chunkID) {
    const CStr path = GetLocalChunkPath(chunkID);
    // A file that is already gone counts as deleted. Other failures are at most logged, so
    // cleaning carries on with the remaining chunks.
    if (FileSystemCalls::Current().Unlink(path.GetString()) == 0 || errno == ENOENT) return;
    const int err = errno;
    try {
        KD_THROW(xFileDeleteFailed, "Unable to delete Chunk File (%d): %s File=%s", err, strerror(err),
                 path.GetString());
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 2) PrintExceptionText(etError, e, "Failed to delete local chunk file");
    }
}

// Trims downloaded_, oldest first, and then starts a new round of usedLast_. With 10 downloaded, 6
// of them in usedLast_ and a limit of 4, it keeps 6 and drops 4.
void ChunkManager::CleanOldestChunks() {
    if (downloaded_.size() <= CachedChunksKept) return;
    // With [1,2,3,4] downloaded and 2 used, the order becomes [1,3,4,2]. When both lists are
    // equally long, keep covers every entry and nothing is dropped, so the order does not matter.
    if (usedLast_.size() < downloaded_.size()) {
        // Recently used chunks move to the young end so they are kept.
        for (int64_t id : usedLast_) {
            auto at = std::find(downloaded_.begin(), downloaded_.end(), id);
            if (at != downloaded_.end()) downloaded_.erase(at);
            downloaded_.push_back(id);
        }
    }
    const size_t keep = std::max(CachedChunksKept, usedLast_.size());
    const int64_t drop = static_cast<int64_t>(downloaded_.size()) - static_cast<int64_t>(keep);
    if (drop < 0) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint(
                "Unexpected error cleaning chunk files during restore.  Downloaded=%d, Used Last=%d, To "
                "Keep = %d",
                static_cast<int>(downloaded_.size()), static_cast<int>(usedLast_.size()), static_cast<int>(keep));
    } else {
        // A pinned chunk is still being read: it stays, oldest first.
        std::vector<int64_t> kept;
        for (int64_t i = 0; i < drop; ++i) {
            const int64_t id = downloaded_[static_cast<size_t>(i)];
            if (pinned_.count(id) != 0) {
                kept.push_back(id);
                continue;
            }
            DeleteLocalChunk(id);
            cached_.erase(id);
            ForgetHeldChunk(id);
        }
        downloaded_.erase(downloaded_.begin(), downloaded_.begin() + drop);
        // Pinned chunks return to the front and are looked at first next time. Dropping 3 of
        // [1,2,3,4,5] with 2 pinned leaves [2,4,5], so the list can stay above the limit for a
        // while.
        downloaded_.insert(downloaded_.begin(), kept.begin(), kept.end());
    }
    usedLast_.clear();
}

void ChunkManager::CleanAllDownloadedChunks() {
    // The downloads end first: a chunk landing later would stay behind.
    for (int64_t id : downloads_.Stop()) DeleteLocalChunk(id);
    for (int64_t id : downloaded_) DeleteLocalChunk(id);
    downloaded_.clear();
    cached_.clear();
    usedLast_.clear();
    pinned_.clear();
    std::lock_guard<std::mutex> guard(heldLock_);
    held_.clear();
}
