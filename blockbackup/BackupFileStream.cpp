// The file stream of one entry: the callbacks of the snapshot reader, the
// forced cut, the inline rule and the deduplication of each block.

#include "blockbackup/BackupFileStream.h"

#include <string>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBTypes.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupConstants.h"
#include "blockbackup/ChunkManager.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortHost.h"

namespace {

constexpr char kHeaderLength = 2;  // counts both header bytes

}  // namespace

BackupFileStream::BackupFileStream(BackupDB& db, ChunkManager& chunks, BackupOperationRunBackup& run)
    : db_(db), chunks_(chunks), run_(run), encoder_(std::make_unique<BlockEncoder>(EncodeThreads)) {}

BackupFileStream::~BackupFileStream() = default;

void BackupFileStream::SetupBoundaryFunctionForActiveFile(const BlockBackupConstants& constants, const char* fileName) {
    int minimum = 0, divisor = 0, maximum = 0;
    constants.GetBlockSizesForFileType(BlockBackupConstants::ExtensionOfFileName(fileName), minimum, divisor, maximum);
    boundary_.SetBlockSizes(minimum, divisor, maximum);
    boundary_.Reset();
    Settle();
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
    if (run_.IsCancelled()) KD_THROW_MSG(xOperationAborted, "Operation aborted");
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
    Deliver(BlockEncoder::Wait::All);
}

void BackupFileStream::Settle() {
    try {
        Deliver(BlockEncoder::Wait::All);
    } catch (const KDException&) {
        // The entry's own failure is the one reported.
        encoder_->Discard();
    }
}

void BackupFileStream::CheckChunkFull(int64_t remaining) {
    if (encoder_->Empty())
        chunks_.CheckChunkFull(remaining);
    else
        encoder_->AddMark(remaining);
}

void BackupFileStream::Deliver(BlockEncoder::Wait wait) {
    encoder_->Deliver(wait, [this](const BlockEncoder::Item& item) {
        if (item.mark) {
            chunks_.CheckChunkFull(item.value);
            return;
        }
        const char* record = item.record.data();
        stored_ += chunks_.AddEncodedBlock(item.value, item.length, record, item.headLen, record + item.headLen,
                                           static_cast<int>(item.record.size()) - item.headLen, item.md5);
    });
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
            AddBlock(first.data(), static_cast<int>(first.size()), final);
            AddBlock(block.data(), length, final);
            return true;
        }
        AddBlock(bytes, length, final);
        return true;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupFileStream::AddBlock(const char* bytes, int length, bool final) {
    unsigned char md5[MD5Helper::DigestLength];
    md5_.Reset();
    md5_.UpdateHash(bytes, length);
    md5_.FinalizeHash(md5);
    int cleanupIndex = kCleanupIndexLive;
    int64_t blockId = chunks_.FindBlockByHash(md5);
    if (blockId == -1) blockId = encoder_->FindBlockByHash(md5);
    if (blockId == -1) blockId = db_.FindBlockByHash(md5, cleanupIndex);
    if (blockId == -1 && final && encoder_->Empty()) {
        // The end of the stream with nothing queued (every small file): a
        // hand-over would only add a thread's wake-up to the wait.
        blockId = db_.GetNextBlockID();
        // The record is made from a copy: AddBlock may overwrite its input.
        std::string copy(bytes, static_cast<size_t>(length));
        stored_ += chunks_.AddBlock(blockId, copy.data(), length, md5);
    } else if (blockId == -1) {
        blockId = db_.GetNextBlockID();
        const CStr key = chunks_.EncryptionKey();
        unsigned char seed[BlockRecordCodec::SeedLength] = {};
        if (key.NotEmpty()) chunks_.Codec().DrawSeed(seed);
        encoder_->AddBlock(blockId, bytes, length, md5, key, seed);
        Deliver(BlockEncoder::Wait::Room);
    }
    file_.AddBlock(blockId, cleanupIndex != kCleanupIndexLive);
}
