/*
 * Turns one block into a record and back: a flags byte, a seed when the block is encrypted, then
 * the payload. Encoding compresses into work_, keeps that form only if it is smaller, and with a
 * key encrypts whichever buffer was chosen; decoding undoes these steps in reverse, guided by the
 * flags. zlib takes its memory from arena_, which is rewound after each block. Since encoding and
 * decoding share work_ and arena_, one codec serves one thread at a time, and a returned payload
 * must be used before the next call.
 */
#include "blockbackup/BlockRecordCodec.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "diskcore/ActiveOperation.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KHashUtil.h"
#include "foundation/KRandom.h"

namespace {

voidpf ArenaAlloc(voidpf opaque, uInt items, uInt size) {
    return static_cast<BlockAllocator*>(opaque)->Alloc(size_t{items} * size);
}

// The arena frees everything at once, after the block.
void ArenaFree(voidpf, voidpf) {}

// Rewinds the arena however the block ends.
struct ArenaRewind {
    BlockAllocator& arena;
    ~ArenaRewind() { arena.Reset(false); }
};

z_stream ArenaStream(BlockAllocator& arena) {
    z_stream stream{};
    stream.zalloc = ArenaAlloc;
    stream.zfree = ArenaFree;
    stream.opaque = &arena;
    return stream;
}

void CheckZlib(bool ok, const char* expression) {
    if (!ok) KD_THROW_MSG(xAssertFailed, expression);
}

}  // namespace

BlockRecordCodec::BlockRecordCodec() : arena_(65536) {
    // The bound for the longest block lets one deflate call with Z_FINISH finish for any permitted
    // length.
    workSize_ = compressBound(MaxBlockLength);
    work_ = new char[workSize_];
}

BlockRecordCodec::~BlockRecordCodec() { delete[] work_; }

// Works in place and serves both directions: Decode calls it with the same seed and key to undo
// what encoding did. The IV is the hash text of the seed, so the record has to carry the seed but
// not the IV.
void BlockRecordCodec::Crypt(char* payload, int length, const unsigned char seed[SeedLength], const CStr& key) {
    CStr ivText;
    CalculateHashString(seed, SeedLength, ivText);
    ActiveOperation operation(nullptr, OperationType::Read, "");
    operation.InitCrypt(key.GetString(), ivText.GetString(), ctAES256);
    operation.Encrypt(payload, length);
}

void BlockRecordCodec::DrawSeed(unsigned char seed[SeedLength]) {
    if (seeds_)
        seeds_(seed, SeedLength);
    else
        GetRandomBytes(seed, SeedLength);
}

void BlockRecordCodec::Encode(char* data, int length, const CStr& key, char head[MaxHeadLength], int& headLen,
                              const char*& payload, int& payloadLen) {
    if (length < 0 || length > MaxBlockLength) KD_THROW(xAssertFailed, "block length %d", length);
    // Without a key the seed stays zero and is neither used nor stored.
    unsigned char seed[SeedLength] = {};
    if (key.NotEmpty()) DrawSeed(seed);
    EncodeWithSeed(data, length, key, seed, head, headLen, payload, payloadLen);
}

void BlockRecordCodec::EncodeWithSeed(char* data, int length, const CStr& key, const unsigned char seed[SeedLength],
                                      char head[MaxHeadLength], int& headLen, const char*& payload, int& payloadLen) {
    if (length < 0 || length > MaxBlockLength) KD_THROW(xAssertFailed, "block length %d", length);
    ArenaRewind rewind{arena_};
    z_stream stream = ArenaStream(arena_);
    int zlibResult = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    CheckZlib(zlibResult == Z_OK, "zlib_result == Z_OK");
    stream.next_in = reinterpret_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = reinterpret_cast<Bytef*>(work_);
    stream.avail_out = static_cast<uInt>(workSize_);
    zlibResult = deflate(&stream, Z_FINISH);
    const uLong compressed = stream.total_out;
    const int endResult = deflateEnd(&stream);
    CheckZlib(zlibResult == Z_STREAM_END, "zlib_result == Z_STREAM_END");
    CheckZlib(endResult == Z_OK, "zlib_result == Z_OK");

    unsigned char flags = 0;
    char* out = data;
    payloadLen = length;
    // Only a real gain counts: 4096 bytes that deflate to 4095 go out compressed, while at 4096 or
    // more the plain bytes are stored and the flag stays clear.
    if (compressed < static_cast<uLong>(length)) {
        if (kelvorDebugLevel.load() > 4)
            ExternDebugPrint("Compressed block with %d bytes to %d bytes", length, static_cast<int>(compressed));
        flags |= FlagCompressed;
        out = work_;
        payloadLen = static_cast<int>(compressed);
    }
    headLen = 1;
    if (key.NotEmpty()) {
        // Encryption comes after compression, since encrypted bytes would hardly shrink. For a
        // block stored uncompressed this overwrites the caller's data.
        Crypt(out, payloadLen, seed, key);
        std::memcpy(head + 1, seed, SeedLength);
        flags |= FlagEncrypted;
        headLen = MaxHeadLength;
    }
    head[0] = static_cast<char>(flags);
    payload = out;
}

void BlockRecordCodec::Decode(CStr& record, const CStr& key) {
    if (record.GetLength() < 1) KD_THROW_MSG(xAssertFailed, "rOneBlock.Len() > 0");
    const auto flags = static_cast<unsigned char>(record.GetAt(0));
    // Only the two known flags may be set; with any other bit the layout of the rest is unknown,
    // so nothing is interpreted.
    if ((flags & ~(FlagCompressed | FlagEncrypted)) != 0)
        KD_THROW(xInvalidBlockData, "Block record with unknown flags 0x%02X", static_cast<int>(flags));
    unsigned headLen = 1;
    if (flags & FlagEncrypted) {
        if (key.IsEmpty()) KD_THROW_MSG(xAssertFailed, "encryptionKey.Len() > 0");
        if (record.GetLength() <= static_cast<unsigned>(MaxHeadLength))
            KD_THROW_MSG(xAssertFailed, "rOneBlock.Len() > AES_BLOCK_SIZE+1");
        headLen = MaxHeadLength;
        unsigned char seed[SeedLength];
        std::memcpy(seed, record.GetString() + 1, SeedLength);
        char* body = record.GetBuffer(static_cast<int>(record.GetLength()));
        Crypt(body + headLen, static_cast<int>(record.GetLength() - headLen), seed, key);
        record.ReleaseBuffer(static_cast<int>(record.GetLength()));
    }
    // From here the record has lost its head, so a failure below leaves the caller with a changed
    // record.
    record.RemoveLeft(headLen);
    if (!(flags & FlagCompressed)) return;

    ArenaRewind rewind{arena_};
    z_stream stream = ArenaStream(arena_);
    int zlibResult = inflateInit(&stream);
    CheckZlib(zlibResult == Z_OK, "zlib_result == Z_OK");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(record.GetString()));
    stream.avail_in = record.GetLength();
    stream.next_out = reinterpret_cast<Bytef*>(work_);
    stream.avail_out = static_cast<uInt>(workSize_);
    // The whole output has to fit work_ in one call; a truncated stream, or one that expands
    // further, does not reach Z_STREAM_END and is rejected below.
    zlibResult = inflate(&stream, Z_FINISH);
    const uLong plain = stream.total_out;
    inflateEnd(&stream);
    if (zlibResult != Z_STREAM_END) {
        // Four bytes at two digits each plus the terminator fill the nine characters.
        char hex[9] = {};
        const unsigned shown = record.GetLength() < 4 ? record.GetLength() : 4;
        for (unsigned i = 0; i < shown; ++i)
            std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>(record.GetAt(i)));
        KD_THROW(xInvalidBlockData, "Unable to decompress block starting with 0x%s and length %d (%d)", hex,
                 static_cast<int>(record.GetLength()), zlibResult);
    }
    record.Empty();
    record.CoreAddChars(work_, static_cast<unsigned>(plain));
}
