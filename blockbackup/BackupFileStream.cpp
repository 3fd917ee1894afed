// The file stream of one entry: the callbacks of the snapshot reader, the
// forced cut, the inline rule and the deduplication of each block.

#include "blockbackup/BackupFileStream.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBTypes.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupConstants.h"
#include "blockbackup/ChunkManager.h"
#include "foundation/KDException.h"
#include "foundation/KScopeGuard.h"
#include "foundation/KelvorPortHost.h"

namespace {

constexpr char kHeaderLength = 2;  // counts both header bytes
constexpr int kMaxEncodeThreads = 8;
// The value of a mark ending an entry; chunk-full marks carry -1 or more.
constexpr int64_t kEntryEnd = INT64_MIN;

}  // namespace

int BackupFileStream::DefaultEncodeThreads() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 1, kMaxEncodeThreads);
}

BackupFileStream::BackupFileStream(BackupDB& db, ChunkManager& chunks, BackupOperationRunBackup& run, int encodeThreads)
    : db_(db), chunks_(chunks), run_(run), encoder_(std::make_unique<BlockEncoder>(encodeThreads)) {}

BackupFileStream::~BackupFileStream() = default;

void BackupFileStream::SetupBoundaryFunctionForActiveFile(const BlockBackupConstants& constants, const char* fileName) {
    int minimum = 0, divisor = 0, maximum = 0;
    constants.GetBlockSizesForFileType(BlockBackupConstants::ExtensionOfFileName(fileName), minimum, divisor, maximum);
    boundary_.SetBlockSizes(minimum, divisor, maximum);
    boundary_.Reset();
    // Blocks of an entry that was never ended would count for this one.
    if (unended_) Settle();
    stored_ = 0;
}

void BackupFileStream::StartBulkMetadataBackup(PlatformVersion) {
    // The writer's own platform, whatever the reader was told.
    const char header[2] = {kHeaderLength, static_cast<char>(GetPlatform())};
    Feed(header, sizeof header, -1);
    file_.dataOffset += sizeof header;
}

void BackupFileStream::WriteBulkMetadata(const char* data, int length) {
    Feed(data, length, -1);
    file_.dataOffset += length;
}

void BackupFileStream::StartFileBackup() {
    // The data part starts a block of its own.
    if (file_.dataOffset > 0) FinalizeBlock(false);
}

void BackupFileStream::WriteFileData(const char* data, int length, int64_t remaining) { Feed(data, length, remaining); }

void BackupFileStream::WriteKVMetadata(const char* key, const char* value) { file_.kvMetadata.SetKV(key, value); }

void BackupFileStream::Feed(const char* data, int64_t length, int64_t remaining) {
    if (run_.IsCancelled()) KD_THROW_MSG(xOperationAborted, "");
    file_.size += length;
    run_.processedBytes.fetch_add(length);
    while (length > 0) {
        if (!boundary_.AddData(data, length)) break;
        FinalizeBlock(false);
        CheckChunkFull(remaining);
    }
}

void BackupFileStream::FinishStream() {
    // A cut at a backup break leaves bytes for one more block.
    while (FinalizeBlock(true)) {
    }
    CheckChunkFull(0);
    Deliver(BlockEncoder::Wait::None);
}

void BackupFileStream::EndEntry(EntryDone done) {
    const int64_t stored = std::exchange(stored_, 0);  // the rest counts for the entry, as placed
    unended_ = false;
    if (encoder_->Empty()) {
        done(stored);
        return;
    }
    entries_.push_back({std::move(done), stored});
    encoder_->AddMark(kEntryEnd);
}

void BackupFileStream::Drain() {
    Deliver(BlockEncoder::Wait::All);
    unended_ = false;
}

void BackupFileStream::Settle() {
    try {
        Drain();
    } catch (...) {
        // The entry's own failure is the one reported.
        encoder_->Discard();
        entries_.clear();
        unended_ = false;
    }
}

void BackupFileStream::CheckChunkFull(int64_t remaining) {
    if (encoder_->Empty()) {
        chunks_.CheckChunkFull(remaining);
        return;
    }
    encoder_->AddMark(remaining);
    unended_ = true;
}

void BackupFileStream::Deliver(BlockEncoder::Wait wait) {
    bool ending = false;  // an entry's done function runs
    // Only a failure of the entry being fed leaves the committed ones whole.
    KScopeGuard broken([&] {
        if (ending || !entries_.empty()) broken_ = true;
    });
    encoder_->Deliver(wait, [&](const BlockEncoder::Item& item) {
        if (!item.mark || item.value != kEntryEnd) {
            Place(item);
            return;
        }
        Pending entry = std::move(entries_.front());
        entries_.pop_front();
        ending = true;
        entry.done(entry.stored);
        ending = false;
    });
    broken.Dismiss();
}

void BackupFileStream::Place(const BlockEncoder::Item& item) {
    if (item.mark) {
        chunks_.CheckChunkFull(item.value);
        return;
    }
    const char* record = item.record.data();
    const int64_t length = chunks_.AddEncodedBlock(item.value, item.length, record, item.headLen, record + item.headLen,
                                                   static_cast<int>(item.record.size()) - item.headLen, item.md5);
    // Items come in order: before the oldest pending end, a block is that entry's.
    (entries_.empty() ? stored_ : entries_.front().stored) += length;
}

bool BackupFileStream::FinalizeBlock(bool final) {
    try {
        int length = 0;
        const char* bytes = boundary_.FinalizeBlock(length);
        if (length <= 0) return false;
        if (final && file_.GetBlockCount() == 0 && file_.inlineData.IsEmpty() && length <= kInlineLimit) {
            file_.inlineData.CoreAddChars(bytes, static_cast<unsigned>(length));
            stored_ += length;
            return true;
        }
        if (file_.inlineData.NotEmpty()) {
            // More bytes after a block taken for inline data: the stream is
            // stored as blocks after all.
            const std::string first(file_.inlineData.GetString(), file_.inlineData.GetLength());
            file_.inlineData.Empty();
            stored_ -= static_cast<int64_t>(first.size());
            const std::string block(bytes, static_cast<size_t>(length));
            AddBlock(first.data(), static_cast<int>(first.size()));
            AddBlock(block.data(), length);
            return true;
        }
        AddBlock(bytes, length);
        return true;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupFileStream::AddBlock(const char* bytes, int length) {
    unsigned char md5[MD5Helper::DigestLength];
    md5_.Reset();
    md5_.UpdateHash(bytes, length);
    md5_.FinalizeHash(md5);
    int cleanupIndex = kCleanupIndexLive;
    int64_t blockId = chunks_.FindBlockByHash(md5);
    if (blockId == -1) blockId = encoder_->FindBlockByHash(md5);
    if (blockId == -1) blockId = db_.FindBlockByHash(md5, cleanupIndex);
    if (blockId == -1) {
        blockId = db_.GetNextBlockID();
        const CStr key = chunks_.EncryptionKey();
        unsigned char seed[BlockRecordCodec::SeedLength] = {};
        if (key.NotEmpty()) chunks_.Codec().DrawSeed(seed);
        encoder_->AddBlock(blockId, bytes, length, md5, key, seed);
        unended_ = true;
        Deliver(BlockEncoder::Wait::Room);
    }
    file_.AddBlock(blockId, cleanupIndex != kCleanupIndexLive);
}
