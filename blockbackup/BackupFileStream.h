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
// chunk-full checks between blocks, in the order of the cuts. An entry is
// done when its ids are known (FinishStream): the next entry is read while
// its records are still being made, and what depends on its stored bytes
// (EndEntry) follows once they are placed, entries in their order.
//
// Ownership: the database, chunk manager and run are the caller's. Owns its
// boundary function (one 1,500,000-byte buffer), the entry's ActiveFile and
// the encoder with its threads; queued blocks and entry ends are dropped
// with it.
// Thread safety: the vault's worker thread only; EndEntry's functions run on
// it.
// Failures: 37 when the run is cancelled while data is fed; database and
// chunk failures pass on. A block whose record cannot be made may belong to
// an entry already committed: the stream is then Broken and the run must
// fail.

#include <cstdint>
#include <deque>
#include <functional>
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

    // Called with the entry's stored bytes once all its records are placed.
    using EntryDone = std::function<void(int64_t stored)>;

    // One core is left to the vault thread, which encodes too when it waits.
    static int DefaultEncodeThreads();

    BackupFileStream(BackupDB& db, ChunkManager& chunks, BackupOperationRunBackup& run,
                     int encodeThreads = DefaultEncodeThreads());
    ~BackupFileStream() override;
    BackupFileStream(const BackupFileStream&) = delete;
    BackupFileStream& operator=(const BackupFileStream&) = delete;

    // A new entry: the file cleared, block sizes from the name's extension,
    // the boundary function reset, nothing stored yet.
    void SetupBoundaryFunctionForActiveFile(const BlockBackupConstants& constants, const char* fileName);
    // The end of the stream: every byte left becomes a block (or the inline
    // data), then the current chunk is closed when full. The entry's block
    // ids are all known; their records may still be queued.
    void FinishStream();
    // After the entry's row is committed: done runs once the entry's blocks
    // are placed, at once when none is queued.
    void EndEntry(EntryDone done);
    // Places every queued block and runs every pending EntryDone.
    void Drain();
    // After an entry failed: Drain, or drops what is queued when that fails
    // (Broken then). Never throws.
    void Settle();
    // A record could not be made: an entry committed may lack a block.
    bool Broken() const { return broken_; }
    // Emits the block the boundary function holds, if any; final: the stream
    // has ended. False when there was nothing to emit.
    bool FinalizeBlock(bool final);

    ActiveFile& File() { return file_; }
    // Record bytes placed in chunks plus inline bytes, for this entry so far;
    // 0 once it is ended.
    int64_t StoredBytes() const { return stored_; }

    // IBackupCallback.
    void StartBulkMetadataBackup(PlatformVersion platform) override;
    void WriteBulkMetadata(const char* data, int length) override;
    void StartFileBackup() override;
    void WriteFileData(const char* data, int length, int64_t remaining) override;
    void WriteKVMetadata(const char* key, const char* value) override;

private:
    void Feed(const char* data, int64_t length, int64_t remaining);
    // Queues or references one block and appends it to the file's list.
    void AddBlock(const char* bytes, int length);
    // The chunk-full check after a cut, in its place among the queued blocks.
    void CheckChunkFull(int64_t remaining);
    // Places encoded blocks and runs the checks and entry ends queued
    // between them.
    void Deliver(BlockEncoder::Wait wait);
    void Place(const BlockEncoder::Item& item);

    BackupDB& db_;
    ChunkManager& chunks_;
    BackupOperationRunBackup& run_;          // its cancel flag and progress
    RabinBoundaryFunction boundary_;         // cuts of the current entry
    ActiveFile file_;                        // the entry's files row and blocks
    MD5Helper md5_;                          // of each block
    std::unique_ptr<BlockEncoder> encoder_;  // records of new blocks
    // An ended entry whose blocks are still queued, with the bytes placed for it.
    struct Pending {
        EntryDone done;
        int64_t stored = 0;
    };
    std::deque<Pending> entries_;  // oldest first; each has an end mark queued
    int64_t stored_ = 0;           // bytes this entry added
    bool unended_ = false;         // this entry queued items no EndEntry covers yet
    bool broken_ = false;
};
