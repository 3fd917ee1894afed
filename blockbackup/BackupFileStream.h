#pragma once
// BackupFileStream: the file stream of one backed-up entry, as the file
// snapshot reader hands it over (IBackupCallback), cut into blocks that are
// deduplicated against the vault and stored through the chunk manager.
//
// Stream layout (a stored format; the restore reads it back):
//   [2][platform][bulk metadata records]   only with an ACL or extended attributes
//   [file data]                            regular files of at least one byte
// A record is name, 0, the value length in decimal ASCII, 0, the value. The
// data offset (2 + record bytes, or 0) and the stream size go to the files
// row. A cut is forced where the data begins, so the data part starts a new
// block. A stream that ends as a single block of at most 99 bytes is kept
// inline in the files row ("blockdata") and has no blocks.
//
// A block is looked up by its MD5 in the chunks still in memory, among the
// blocks being encoded, then in the database; a block found there with
// another cleanup index than live is revived when the file is committed; an
// unknown block gets a new id and goes into the current chunk. Its record is
// made on the encoder's threads (BlockEncoder.h) and placed, with the
// chunk-full checks between blocks, in the order of the cuts; every block of
// an entry is placed by the end of FinishStream (or Settle).
//
// Ownership: the database, chunk manager and run are the caller's. Owns its
// boundary function (one 1,500,000-byte buffer), the entry's ActiveFile and
// the encoder with its threads.
// Thread safety: the vault's worker thread only.
// Failures: 37 when the run is cancelled while data is fed; database and
// chunk failures pass on.

#include <cstdint>
#include <memory>

#include "backup/IBackupCallback.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BlockEncoder.h"
#include "blockbackup/RabinBoundaryFunction.h"
#include "foundation/MD5Helper.h"

class BackupDB;
class BackupOperationRunBackup;
class BlockBackupConstants;
class ChunkManager;

class BackupFileStream : public IBackupCallback {
public:
    static constexpr int kInlineLimit = 99;

    static constexpr int EncodeThreads = 3;

    BackupFileStream(BackupDB& db, ChunkManager& chunks, BackupOperationRunBackup& run);
    ~BackupFileStream() override;
    BackupFileStream(const BackupFileStream&) = delete;
    BackupFileStream& operator=(const BackupFileStream&) = delete;

    // A new entry: the file cleared, block sizes from the name's extension,
    // the boundary function reset, nothing stored yet.
    void SetupBoundaryFunctionForActiveFile(const BlockBackupConstants& constants, const char* fileName);
    // The end of the stream: every byte left becomes a block (or the inline
    // data), then the current chunk is closed when full.
    void FinishStream();
    // After an entry failed: places the blocks already cut, as FinishStream
    // would have, or drops them when that fails too. Never throws.
    void Settle();
    // Emits the block the boundary function holds, if any; final: the stream
    // has ended. False when there was nothing to emit.
    bool FinalizeBlock(bool final);

    ActiveFile& File() { return file_; }
    // Record bytes added to chunks plus inline bytes, for this entry.
    int64_t StoredBytes() const { return stored_; }

    // IBackupCallback.
    void StartBulkMetadataBackup(PlatformVersion platform) override;
    void WriteBulkMetadata(const char* data, int length) override;
    void StartFileBackup() override;
    void WriteFileData(const char* data, int length, int64_t remaining) override;
    void WriteKVMetadata(const char* key, const char* value) override;

private:
    void Feed(const char* data, int64_t length, int64_t remaining);
    // Stores or references one block and appends it to the file's list;
    // final: cut at the end of the stream.
    void AddBlock(const char* bytes, int length, bool final);
    // The chunk-full check after a cut, in its place among the queued blocks.
    void CheckChunkFull(int64_t remaining);
    // Places encoded blocks and runs the checks queued between them.
    void Deliver(BlockEncoder::Wait wait);

    BackupDB& db_;
    ChunkManager& chunks_;
    BackupOperationRunBackup& run_;          // its cancel flag and progress
    RabinBoundaryFunction boundary_;         // cuts of the current entry
    ActiveFile file_;                        // the entry's files row and blocks
    MD5Helper md5_;                          // of each block
    std::unique_ptr<BlockEncoder> encoder_;  // records of new blocks
    int64_t stored_ = 0;                     // bytes this entry added
};
