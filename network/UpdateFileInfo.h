#pragma once
// UpdateFileInfo: the delta engine of one delta upload. It reads the new
// local file through the caller's read callback, finds the stored object's
// blocks in it (weak checksum rolled byte by byte, confirmed by MD5) and
// produces the update body, lazily, as the HTTP client asks for bytes.
//
// Update body (numbers big-endian):
//   type 2, 4-byte length n, n bytes: the headers text (always first)
//   type 0, 4-byte length n, n bytes: literal bytes of the new file
//   type 1, 4-byte first block, 4-byte last block: a run of stored blocks
// The new object is the literals and referenced blocks in record order.
//
// The file is read in chunks of up to ChunkBytes (whole blocks), at most two
// ahead of the scan; the scan works on about two blocks of it
// (incomingBuffer), and about two blocks of records (outgoingBuffer) wait to
// be sent. Runs of matched blocks are flushed once they span more than
// RunFlushBytes so the body keeps moving.
//
// A file read through costs two MD5 passes (the ETag of the whole file, and
// one digest per block to confirm). The whole-file digest runs on StreamMD5's
// helper thread beside the scan; for files of ParallelMinBytes and more the
// block digests are worked out ahead by a BlockConfirmer on a few more
// threads. Neither changes a byte of the body.
//
// Ownership: made on the stack of one upload; hashData and the callback's
// context are the caller's; owns its helper threads. Thread safety: one
// thread calls it (the read callback runs on that thread); the helpers are
// internal.
// Failures: 7 "xInsufficientData" when the file yields fewer bytes than
// its announced size (a file that shrank or failed to read): a short
// object must never be stored in its place. The read callback's own
// exceptions pass through.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "foundation/CStr.h"
#include "network/BlockConfirmer.h"
#include "network/HTTPCallbacks.h"
#include "network/StreamMD5.h"

class KelvorServerRequest;
class UpdateHashData;
struct _BlockHash;

class UpdateFileInfo {
public:
    static constexpr int64_t RunFlushBytes = 1048576;
    static constexpr int64_t ChunkBytes = 2 << 20;         // rounded down to whole blocks, at least one
    static constexpr int64_t ParallelMinBytes = 16 << 20;  // smaller files confirm blocks on the scan's thread
    static constexpr int MaxConfirmThreads = 3;
    enum RecordType : unsigned char { recLiteral = 0, recMatch = 1, recHeaders = 2 };

    UpdateFileInfo(KelvorServerRequest* owner, UpdateHashData* hashData, int64_t fileSize,
                   HTTPReadCallback readCallback, void* readContext);
    UpdateFileInfo(const UpdateFileInfo&) = delete;
    UpdateFileInfo& operator=(const UpdateFileInfo&) = delete;

    // Helper threads confirming blocks ahead of the scan, in place of the
    // choice by file size and cores (0: none). Before the first GenerateNext.
    void SetConfirmThreads(int threads) { confirmThreads = threads; }

    // Tops incomingBuffer up to two blocks (less at the end of the file);
    // true when it holds data.
    bool FillIncomingBuffer();
    void AddHeadersToOutgoingBuffer(const CStr& text);
    void AddLiteralToOutgoingBuffer(const char* data, int length);
    // The pending run; both run fields back to -1.
    void AddMatchToOutgoingBuffer();
    // MD5 of every byte read from the file (16 bytes); ends the digest.
    void FinalizeFileHash(unsigned char* md5);

    // One generation step: appends records until outgoingBuffer holds at
    // least a block or the file is consumed. Unless first, a run that grew
    // past RunFlushBytes is emitted and stop set.
    void GenerateNext(bool first, bool& stop);

    // The update body's read callback: fills buffer with records,
    // generating on demand; got 0 ends the body. Always true.
    bool ReadBody(char* buffer, int* got, int max);
    static bool ReadBodyCallback(char* buffer, int* got, int max, void* info);

    KelvorServerRequest* GetOwner() const { return owner; }
    const CStr& GetOutgoingBuffer() const { return outgoingBuffer; }
    int64_t GetFileBytesLeft() const { return fileBytesLeft; }

private:
    // Looks for a block at window offsets 0 .. bs-1 of incomingBuffer; on
    // a match sets offset and entry, else offset = windows scanned.
    bool ScanForMatch(int& offset, _BlockHash*& entry);
    // A confirmed block of the window (data, length) with weak checksum c:
    // the block after the pending run first when preferNext, then the chain.
    _BlockHash* FindBlock(uint32_t weak, const char* data, int length, bool preferNext);
    void OnMatch(int offset, _BlockHash* entry);
    void OnNoMatch(int scanned);
    void EmitPendingRun();
    bool RunPending() const { return matchEndBlock != -1; }
    void AppendRecordHeader(RecordType type, uint32_t a);
    // Reads the next chunk of the file (false at its end), feeds the file
    // digest and hands the chunk's block windows to the confirmer.
    bool ReadChunk();
    std::shared_ptr<BlockConfirmer::Chunk> NewChunk();
    void SubmitWindows(const std::shared_ptr<BlockConfirmer::Chunk>& chunk);
    // Drops n bytes from the front of incomingBuffer.
    void Consume(unsigned n);

    KelvorServerRequest* owner;                                 // the request this upload belongs to
    UpdateHashData* hashData;                                   // the stored object's block table
    CStr incomingBuffer;                                        // file bytes taken from the chunks and not yet encoded
    CStr outgoingBuffer;                                        // encoded records not yet sent
    StreamMD5 fileHash;                                         // every byte read from the file
    int64_t scanPosition = 0;                                   // file offset of incomingBuffer's first byte
    int64_t chunkSize;                                          // bytes read from the file at a time
    std::deque<std::shared_ptr<BlockConfirmer::Chunk>> chunks;  // read and not yet all in incomingBuffer
    size_t chunkOffset = 0;                                     // bytes of chunks.front() already taken
    int64_t chunkBytesQueued = 0;                               // bytes in chunks not yet taken
    std::vector<std::shared_ptr<BlockConfirmer::Chunk>> spareChunks;  // reused once no helper holds them
    int confirmThreads = -1;                    // helper threads asked for, -1: chosen on the first fill
    std::unique_ptr<BlockConfirmer> confirmer;  // null: blocks are confirmed on this thread
    int32_t matchStartBlock = -1;               // first block of the pending run, -1: none
    int32_t matchEndBlock = -1;                 // last block of the pending run, -1: none
    HTTPReadCallback readCallback;              // the caller's file reader
    void* readContext;                          // its context
    int64_t fileBytesLeft;                      // bytes of the file not yet read
    int32_t blockSize;                          // the table's block size
};
