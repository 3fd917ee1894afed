#pragma once
// BlockRecordCodec: the stored form of one block. A record is a flag byte
// (bit 0: payload deflated, bit 1: payload encrypted), the 16-byte cipher seed
// when encrypted, then the payload. Deflate is the zlib format at the default
// level in one call, kept only when strictly shorter than the block. The
// cipher is AES-256 in counter mode: the IV text is the lower-case hex MD5 of
// the seed, the key is derived from the disk's key text followed by the IV
// text, the counter starts at the MD5 of the IV text.
//
// Records carry no authentication and no key id: a changed byte or another
// key gives wrong bytes, which the MD5 of the restored block catches.
//
// Ownership: owns one work buffer (large enough for any block's deflated
// form) and the arena zlib's state comes from, rewound after every block.
// Thread safety: one thread at a time.
// Failures: xAssertFailed for zlib misuse and records too short to hold their
// head; xInvalidBlockData (162) for a payload that does not inflate;
// xRandomKeyGenerationFailed when no seed can be drawn.

#include <cstdint>
#include <functional>

#include "foundation/BlockAllocator.h"
#include "foundation/CStr.h"

class BlockRecordCodec {
public:
    static constexpr unsigned char FlagCompressed = 1;
    static constexpr unsigned char FlagEncrypted = 2;
    static constexpr int SeedLength = 16;
    static constexpr int MaxHeadLength = 1 + SeedLength;
    static constexpr int MaxBlockLength = 1500000;

    // Fills count bytes of cipher seed; tests put a fixed one in.
    using SeedSource = std::function<void(unsigned char* out, size_t count)>;

    BlockRecordCodec();
    ~BlockRecordCodec();
    BlockRecordCodec(const BlockRecordCodec&) = delete;
    BlockRecordCodec& operator=(const BlockRecordCodec&) = delete;

    // Builds the record of a block: the head goes to head (headLen bytes),
    // payload points at the payload (the work buffer, or data itself, which
    // is then encrypted in place). key empty: no encryption.
    void Encode(char* data, int length, const CStr& key, char head[MaxHeadLength], int& headLen, const char*& payload,
                int& payloadLen);
    // The same with the cipher seed drawn beforehand (DrawSeed; unused when
    // key is empty), so records made on other threads take the seeds in the
    // order their blocks came.
    void EncodeWithSeed(char* data, int length, const CStr& key, const unsigned char seed[SeedLength],
                        char head[MaxHeadLength], int& headLen, const char*& payload, int& payloadLen);
    // The next cipher seed of this codec's source.
    void DrawSeed(unsigned char seed[SeedLength]);
    // Strips, decrypts and inflates one record in place into the block's bytes.
    void Decode(CStr& record, const CStr& key);

    void SetSeedSource(SeedSource source) { seeds_ = std::move(source); }

    // The AES-256-CTR transform of a record payload for a seed and key text.
    static void Crypt(char* payload, int length, const unsigned char seed[SeedLength], const CStr& key);

private:
    void ResetArena() { arena_.Reset(false); }

    BlockAllocator arena_;  // zlib's state, rewound after every block
    char* work_ = nullptr;  // deflate / inflate output
    unsigned long workSize_ = 0;
    SeedSource seeds_;  // null: the foundation's random generator
};
