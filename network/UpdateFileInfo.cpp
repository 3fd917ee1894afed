/*
 * Turns the new file into a body of literal and block-reference records, on demand. ReadBody
 * drains outgoingBuffer and calls GenerateNext for more, which tops up incomingBuffer from the
 * queued chunks, scans up to one block of start offsets and hands the result to OnMatch or
 * OnNoMatch. Matched blocks gather in a pending run that is written only when it breaks, grows too
 * long or the file ends, so the run has to be emitted before a literal is appended. scanPosition
 * ties the buffers to file offsets, under which helper digests are looked up.
 */
#include "network/UpdateFileInfo.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/UpdateHashData.h"
#include "network/WeakChecksum.h"

namespace {

void AppendBigEndian32(CStr& out, uint32_t v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.CoreAddChars(bytes, 4);
}

}  // namespace

UpdateFileInfo::UpdateFileInfo(KelvorServerRequest* owner, UpdateHashData* hashData, int64_t fileSize,
                               HTTPReadCallback readCallback, void* readContext)
    : owner(owner),
      hashData(hashData),
      readCallback(readCallback),
      readContext(readContext),
      fileBytesLeft(fileSize),
      blockSize(hashData->GetBlockSize()) {
    if (blockSize < 1) KD_THROW_MSG(xAssertFailed, "hashData->blockSize > 0");
    // Relies on the check above, since a block size of 0 would divide by zero. With blocks of 700
    // bytes, 2097152 / 700 is 2995 and a chunk is 2096500 bytes; a 4 MiB block gives 0, raised to
    // one block.
    chunkSize = std::max<int64_t>(1, ChunkBytes / blockSize) * blockSize;
    incomingBuffer.GrowTo(unsigned(2 * int64_t(blockSize)));
    outgoingBuffer.GrowTo(unsigned(2 * int64_t(blockSize)));
}

std::shared_ptr<BlockConfirmer::Chunk> UpdateFileInfo::NewChunk() {
    // A chunk no helper holds any more is filled again (no fresh pages).
    for (auto& spare : spareChunks) {
        if (spare.use_count() == 1) return spare;
    }
    auto chunk = std::make_shared<BlockConfirmer::Chunk>();
    chunk->bytes.resize(size_t(std::min(chunkSize, fileBytesLeft)));
    if (spareChunks.size() < 4) spareChunks.push_back(chunk);
    return chunk;
}

bool UpdateFileInfo::ReadChunk() {
    if (fileBytesLeft == 0) return false;
    if (confirmThreads < 0) {
        // Helpers pay once the file is large and there are cores beyond the
        // scan and the file digest.
        const int spare = int(std::thread::hardware_concurrency()) - 2;
        confirmThreads = fileBytesLeft >= ParallelMinBytes ? std::clamp(spare, 0, MaxConfirmThreads) : 0;
    }
    if (confirmThreads > 0 && !confirmer) confirmer = std::make_unique<BlockConfirmer>(*hashData, confirmThreads);

    const std::shared_ptr<BlockConfirmer::Chunk> chunk = NewChunk();
    const int length = int(std::min<int64_t>(int64_t(chunk->bytes.size()), fileBytesLeft));
    // File offset of the chunk's first byte: what is scanned, plus what waits in incomingBuffer,
    // plus what is still queued. It has to be taken before chunkBytesQueued grows by this chunk.
    chunk->position = scanPosition + int64_t(incomingBuffer.GetLength()) + chunkBytesQueued;
    chunk->length = 0;
    while (chunk->length < length) {
        const int wanted = length - chunk->length;
        int got = 0;
        const bool ok = readCallback(chunk->bytes.data() + chunk->length, &got, wanted, readContext);
        // A reader that stops early (or delivers nothing) would leave the
        // server building a short object and answering success for it.
        if (!ok || got <= 0 || got > wanted)
            KD_THROW(xInsufficientData, "Local file ended %ld bytes before its size of the update",
                     long(fileBytesLeft - chunk->length));
        chunk->length += got;
    }
    fileBytesLeft -= length;
    fileHash.Update(chunk->bytes.data(), size_t(length));
    chunks.push_back(chunk);
    chunkBytesQueued += length;
    if (confirmer) SubmitWindows(chunk);
    return true;
}

// The windows where blocks start if the file goes on matching block after
// block from the scan's position; windows across two chunks, and a short
// last block, are left to the scan.
void UpdateFileInfo::SubmitWindows(const std::shared_ptr<BlockConfirmer::Chunk>& chunk) {
    const int64_t behind = chunk->position - scanPosition;
    // Rounds the distance up to whole blocks so the windows stay aligned with the scan. With
    // scanPosition 100, blocks of 4096 and a chunk at 8392, the distance 8292 becomes 12288 and
    // the first window starts at 12388.
    int64_t at = scanPosition + (behind + blockSize - 1) / blockSize * blockSize;
    for (; at + blockSize <= chunk->position + chunk->length; at += blockSize) confirmer->Submit(chunk, at, blockSize);
}

// Both steps belong together: scanPosition must stay the file offset of the buffer's first byte,
// or FindBlock asks the confirmer for the wrong window.
void UpdateFileInfo::Consume(unsigned n) {
    incomingBuffer.RemoveLeft(n);
    scanPosition += n;
}

bool UpdateFileInfo::FillIncomingBuffer() {
    // Two blocks give each of the blockSize start offsets a full window; fewer bytes are left only
    // at the end of the file.
    int64_t wanted = 2 * int64_t(blockSize) - incomingBuffer.GetLength();
    if (wanted <= 0 && kelvorDebugLevel > 3)
        ExternDebugPrint(
            "In UpdateFileInfo::FillIncomingBuffer() setting wantedBytes=0, with blocksize=%d, "
            "incomingBuffer.GetLength()=%d, fileBytesLeft=%d",
            blockSize, int(incomingBuffer.GetLength()), int(fileBytesLeft));
    while (wanted > 0) {
        if (chunks.empty() && !ReadChunk()) break;
        const BlockConfirmer::Chunk& front = *chunks.front();
        const int64_t n = std::min<int64_t>(wanted, front.length - int64_t(chunkOffset));
        incomingBuffer.CoreAddChars(front.bytes.data() + chunkOffset, unsigned(n));
        chunkOffset += size_t(n);
        chunkBytesQueued -= n;
        wanted -= n;
        if (chunkOffset == size_t(front.length)) {
            chunks.pop_front();
            chunkOffset = 0;
        }
    }
    // One chunk ahead of the scan, so the helpers confirm ahead of it.
    while (chunkBytesQueued < chunkSize && ReadChunk()) {
    }
    return incomingBuffer.NotEmpty();
}

void UpdateFileInfo::AppendRecordHeader(RecordType type, uint32_t a) {
    const char t = char(type);
    outgoingBuffer.CoreAddChars(&t, 1);
    AppendBigEndian32(outgoingBuffer, a);
}

void UpdateFileInfo::AddHeadersToOutgoingBuffer(const CStr& text) {
    AppendRecordHeader(recHeaders, text.GetLength());
    outgoingBuffer.CoreAddChars(text.GetString(), text.GetLength());
}

void UpdateFileInfo::AddLiteralToOutgoingBuffer(const char* data, int length) {
    AppendRecordHeader(recLiteral, uint32_t(length));
    outgoingBuffer.CoreAddChars(data, unsigned(length));
}

void UpdateFileInfo::AddMatchToOutgoingBuffer() {
    AppendRecordHeader(recMatch, uint32_t(matchStartBlock));
    AppendBigEndian32(outgoingBuffer, uint32_t(matchEndBlock));
    matchStartBlock = matchEndBlock = -1;
}

void UpdateFileInfo::EmitPendingRun() {
    if (RunPending()) AddMatchToOutgoingBuffer();
}

// The digest is fed as chunks are read, ahead of the scan, so it covers the whole file only once
// fileBytesLeft is 0.
void UpdateFileInfo::FinalizeFileHash(unsigned char* md5) { fileHash.Finalize(md5); }

// Digests the window at most once, and only after a candidate agrees in weak checksum and length;
// later candidates reuse md5.
_BlockHash* UpdateFileInfo::FindBlock(uint32_t weak, const char* data, int length, bool preferNext) {
    unsigned char md5[MD5Helper::DigestLength];
    bool hashed = false;
    auto confirms = [&](const _BlockHash* entry) {
        if (!hashed) {
            const int64_t position = scanPosition + (data - incomingBuffer.GetString());
            if (confirmer && confirmer->Take(position, length, md5))
                hashData->CountStrongHash();
            else
                hashData->StrongHash(data, length, md5);
        }
        hashed = true;
        return hashData->StrongHashEquals(entry, md5);
    };
    // Chains list the lowest index first, so with equal blocks 3 and 8 and a run ending at 7 the
    // chain alone would answer 3 and break the run. Past the last block GetBlockByIndex gives null
    // and the chain decides.
    if (preferNext) {
        _BlockHash* next = hashData->GetBlockByIndex(matchEndBlock + 1);
        if (next && hashData->CheckChecksumMatch(next, weak) && hashData->GetBlockLength(next) == length &&
            confirms(next))
            return next;
    }
    if (!hashData->MayHaveWeakChecksum(weak)) return nullptr;
    for (_BlockHash* e = hashData->GetChecksumMatch(weak, nullptr); e; e = hashData->GetChecksumMatch(weak, e)) {
        if (hashData->GetBlockLength(e) == length && confirms(e)) return e;
    }
    return nullptr;
}

bool UpdateFileInfo::ScanForMatch(int& offset, _BlockHash*& entry) {
    const char* data = incomingBuffer.GetString();
    const int length = int(incomingBuffer.GetLength());
    RollingWeakChecksum rolling;
    int previous = 0;
    int i = 0;
    for (; i < blockSize && i < length; ++i) {
        // Near the end of the file the window shortens, so that a short last block can match. With
        // blockSize 4 and 6 bytes, offsets 0 to 2 have windows of 4 and offset 3 has one of 3,
        // which takes Shrink instead of Roll.
        const int window = std::min(blockSize, length - i);
        if (i == 0)
            rolling.Start(data, window);
        else if (window == previous)
            rolling.Roll(previous, data[i - 1], data[i - 1 + previous]);
        else
            rolling.Shrink(previous, data[i - 1]);
        previous = window;
        const uint32_t weak = rolling.Value();
        const bool preferNext = i == 0 && RunPending();
        if (!preferNext && !hashData->MayHaveWeakChecksum(weak)) continue;
        entry = FindBlock(weak, data + i, window, preferNext);
        if (entry) {
            offset = i;
            return true;
        }
    }
    offset = i;
    return false;
}

void UpdateFileInfo::OnMatch(int offset, _BlockHash* entry) {
    const int block = hashData->GetBlockIndex(entry);
    // A run grows only when the match is at offset 0 and is the very next block; a repeat of the
    // same block starts a new run. The old run goes out before the literal while the new one stays
    // pending, which keeps the records in file order.
    if (!RunPending() || offset != 0 || block != matchEndBlock + 1) {
        EmitPendingRun();
        matchStartBlock = matchEndBlock = block;
        if (offset != 0) AddLiteralToOutgoingBuffer(incomingBuffer.GetString(), offset);
    } else {
        matchEndBlock = block;
    }
    Consume(unsigned(offset + hashData->GetBlockLength(entry)));
}

void UpdateFileInfo::OnNoMatch(int scanned) {
    EmitPendingRun();
    AddLiteralToOutgoingBuffer(incomingBuffer.GetString(), scanned);
    Consume(unsigned(scanned));
}

void UpdateFileInfo::GenerateNext(bool first, bool& stop) {
    stop = false;
    while (FillIncomingBuffer()) {
        int offset = 0;
        _BlockHash* entry = nullptr;
        if (ScanForMatch(offset, entry))
            OnMatch(offset, entry);
        else
            OnNoMatch(offset);
        // With blocks of 4096 the difference must exceed 256, so a run is flushed at 258 blocks.
        // Setting stop makes ReadBody hand over what it has instead of scanning on.
        if (!first && RunPending() && int64_t(matchEndBlock - matchStartBlock) * blockSize > RunFlushBytes) {
            EmitPendingRun();
            stop = true;
            break;
        }
        if (outgoingBuffer.GetLength() >= unsigned(blockSize) || incomingBuffer.IsEmpty()) break;
    }
    if (incomingBuffer.IsEmpty() && RunPending()) EmitPendingRun();
}

bool UpdateFileInfo::ReadBody(char* buffer, int* got, int max) {
    *got = 0;
    bool stop = false;
    // Copies first and generates afterwards, so leftover records go out before new ones. For a
    // positive max, got stays 0 only when nothing is buffered and the file is used up.
    do {
        const int n = int(std::min<int64_t>(outgoingBuffer.GetLength(), max - *got));
        std::memcpy(buffer + *got, outgoingBuffer.GetString(), size_t(n));
        outgoingBuffer.RemoveLeft(unsigned(n));
        *got += n;
        if (*got == max || stop) break;
        GenerateNext(false, stop);
    } while (*got < max && outgoingBuffer.NotEmpty());
    return true;
}

// The info pointer has to be the UpdateFileInfo itself, since the cast cannot check it.
bool UpdateFileInfo::ReadBodyCallback(char* buffer, int* got, int max, void* info) {
    return static_cast<UpdateFileInfo*>(info)->ReadBody(buffer, got, max);
}
