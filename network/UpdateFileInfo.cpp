#include "network/UpdateFileInfo.h"

#include <algorithm>
#include <cstring>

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
    incomingBuffer.GrowTo(unsigned(2 * int64_t(blockSize)));
    outgoingBuffer.GrowTo(unsigned(2 * int64_t(blockSize)));
}

bool UpdateFileInfo::FillIncomingBuffer() {
    if (fileBytesLeft == 0) return incomingBuffer.NotEmpty();
    int64_t wanted = std::min<int64_t>(2 * int64_t(blockSize) - incomingBuffer.GetLength(), fileBytesLeft);
    if (wanted <= 0 && kelvorDebugLevel > 3)
        ExternDebugPrint(
            "In UpdateFileInfo::FillIncomingBuffer() setting wantedBytes=0, with blocksize=%d, "
            "incomingBuffer.GetLength()=%d, fileBytesLeft=%d",
            blockSize, int(incomingBuffer.GetLength()), int(fileBytesLeft));
    while (wanted > 0) {
        const unsigned length = incomingBuffer.GetLength();
        char* buffer = incomingBuffer.GetBuffer(int(length + wanted));
        int got = 0;
        const bool ok = readCallback(buffer + length, &got, int(wanted), readContext);
        // A reader that stops early (or delivers nothing) would leave the
        // server building a short object and answering success for it.
        if (!ok || got <= 0 || got > wanted) {
            incomingBuffer.ReleaseBuffer(int(length));
            KD_THROW(xInsufficientData, "Local file ended %ld bytes before its size of the update",
                     long(fileBytesLeft));
        }
        incomingBuffer.ReleaseBuffer(int(length + unsigned(got)));
        fileHash.UpdateHash(buffer + length, got);
        wanted -= got;
        fileBytesLeft -= got;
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

void UpdateFileInfo::FinalizeFileHash(unsigned char* md5) { fileHash.FinalizeHash(md5); }

_BlockHash* UpdateFileInfo::FindBlock(uint32_t weak, const char* data, int length, bool preferNext) {
    unsigned char md5[MD5Helper::DigestLength];
    bool hashed = false;
    auto confirms = [&](const _BlockHash* entry) {
        if (!hashed) hashData->StrongHash(data, length, md5);
        hashed = true;
        return hashData->StrongHashEquals(entry, md5);
    };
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
    if (!RunPending() || offset != 0 || block != matchEndBlock + 1) {
        EmitPendingRun();
        matchStartBlock = matchEndBlock = block;
        if (offset != 0) AddLiteralToOutgoingBuffer(incomingBuffer.GetString(), offset);
    } else {
        matchEndBlock = block;
    }
    incomingBuffer.RemoveLeft(unsigned(offset + hashData->GetBlockLength(entry)));
}

void UpdateFileInfo::OnNoMatch(int scanned) {
    EmitPendingRun();
    AddLiteralToOutgoingBuffer(incomingBuffer.GetString(), scanned);
    incomingBuffer.RemoveLeft(unsigned(scanned));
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

bool UpdateFileInfo::ReadBodyCallback(char* buffer, int* got, int max, void* info) {
    return static_cast<UpdateFileInfo*>(info)->ReadBody(buffer, got, max);
}
