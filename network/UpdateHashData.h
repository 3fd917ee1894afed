#pragma once
// UpdateHashData: the plus server's description of a stored object for a
// delta update: its size, block size, the updatekey to send back, how it is
// encrypted, and one record per block (weak checksum and the first hashSize
// bytes of MD5 over the hash seed and the block). Filled from the server's
// start-update answer; the delta engine (UpdateFileInfo) looks blocks up in
// it by weak checksum and confirms them by MD5.
//
// Start-update answer (all numbers big-endian):
//   0      4        N = 4 + length of the XML text
//   4      N - 4    XML, root "updateinfo" with "crypttype", "cryptsalt",
//                   "filesize", "blocksize", "numblocks", "hashsize",
//                   "hashseed", "updatekey"
//   N      rest     numblocks records of 4 + hashsize bytes; bytes after the
//                   last whole record are ignored
//
// Ownership: the caller owns it from StartUpdate to the end of UpdateFile;
// it owns its records, entries and digest context. Not copyable.
// Thread safety: one delta upload (one thread) at a time.
// Failures: none; an answer that cannot be used makes the parse calls
// answer false and leaves no usable table.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/MD5Helper.h"
#include "network/ServerCryptData.h"

class KXMLDoc;

// One block of the stored object; its index is its position in the table.
struct _BlockHash {
    _BlockHash* next = nullptr;  // next entry of the same bucket chain, null at the end
};

class UpdateHashData {
public:
    static constexpr int BucketCount = 1009;               // hash chains (not a power of two)
    static constexpr int MaxHashSize = 16;                 // an MD5 digest
    static constexpr int MaxBlockSize = 64 * 1024 * 1024;  // the engine holds 2 blocks of the file

    UpdateHashData();
    ~UpdateHashData();
    UpdateHashData(const UpdateHashData&) = delete;
    UpdateHashData& operator=(const UpdateHashData&) = delete;

    // The whole start-update answer (layout above). False for an answer
    // shorter than its header or than the length it announces, a length
    // field under 5, XML that does not parse, or what UpdateFromServerXML
    // refuses.
    bool FromStartUpdateAnswer(const char* answer, int64_t length);

    // Reads the "updateinfo" values and builds the block table over
    // blockRecords (the bytes after the XML). False when the root is not
    // "updateinfo", a size value is missing or unusable (block size not
    // above 0 or above MaxBlockSize, hash size outside 1 to 16, negative
    // counts, a block count that does not fit the file size), or the
    // records do not hold exactly numBlocks whole records.
    bool UpdateFromServerXML(KXMLDoc* doc, CStr& blockRecords);

    // First entry of the chain of weak's bucket (after `after` when given)
    // whose weak checksum equals weak; null when none.
    _BlockHash* GetChecksumMatch(uint32_t weak, _BlockHash* after) const;
    bool CheckChecksumMatch(const _BlockHash* entry, uint32_t weak) const;
    // MD5 over the seed and length bytes of data agrees with the entry's
    // strong hash (its first hashSize bytes).
    bool VerifyChecksumMatch(const _BlockHash* entry, const char* data, int length);
    // The same in two steps, so that one window's digest serves every
    // candidate block: the 16-byte MD5 over the seed and the data, then
    // the comparison with an entry.
    void StrongHash(const char* data, int length, unsigned char* md5);
    // The same digest with the caller's context, counting nothing: safe on
    // helper threads while the table does not change.
    void StrongHash(MD5Helper& context, const char* data, int length, unsigned char* md5) const;
    // A digest made elsewhere (StrongHash with a context) was used.
    void CountStrongHash() { ++strongHashCount; }
    bool StrongHashEquals(const _BlockHash* entry, const unsigned char* md5) const;
    // Null when index is negative or not below numBlocks.
    _BlockHash* GetBlockByIndex(int index) const;
    int GetBlockIndex(const _BlockHash* entry) const;
    // blockSize, or the remainder for a short last block.
    int GetBlockLength(const _BlockHash* entry) const;
    // Cheap test before a chain walk: false means no block has this weak
    // checksum (true may be a false alarm).
    bool MayHaveWeakChecksum(uint32_t weak) const {
        if (weakFilter.empty()) return false;
        const size_t a = FilterSlot(weak, 0x9E3779B97F4A7C15ull);
        const size_t b = FilterSlot(weak, 0xC2B2AE3D27D4EB4Full);
        return ((weakFilter[a / 64] >> (a % 64)) & (weakFilter[b / 64] >> (b % 64)) & 1) != 0;
    }

    const CStr& GetUpdateKey() const { return updateKey; }
    int64_t GetFileSize() const { return fileSize; }
    int32_t GetBlockSize() const { return blockSize; }
    int32_t GetNumBlocks() const { return numBlocks; }
    int32_t GetHashSize() const { return hashSize; }
    uint32_t GetHashSeed() const;
    const _ServerCryptData& GetCryptData() const { return cryptData; }
    // MD5 digests of windows of the file the engine used so far (made by
    // itself or ahead of it by its helpers).
    int64_t GetStrongHashCount() const { return strongHashCount; }

private:
    // Sets the fields from the children of "updateinfo"; false when a
    // value is unusable.
    bool ReadValues(KXMLDoc* doc);
    bool ValuesUsable() const;
    void BuildTable();
    const unsigned char* Record(int index) const;
    uint32_t WeakOf(int index) const;
    // Bit of the weak-checksum filter for one of its two mixers.
    size_t FilterSlot(uint32_t weak, uint64_t mixer) const {
        return size_t((uint64_t(weak) * mixer) >> 40) & (weakFilter.size() * 64 - 1);
    }
    void AddToFilter(uint32_t weak);

    CStr blockRecords;                           // the records after the XML; weak checksums in host order once built
    CStr updateKey;                              // "updatekey", sent back with the update
    int64_t fileSize = -1;                       // bytes of the stored object
    int32_t blockSize = -1;                      // bytes per block
    int32_t numBlocks = -1;                      // records in the table
    int32_t hashSize = -1;                       // strong-hash bytes per record
    unsigned char hashSeed[4] = {0, 0, 0, 0};    // big-endian, as it enters the strong hash
    _ServerCryptData cryptData;                  // encryption of the stored object
    std::unique_ptr<_BlockHash[]> blockEntries;  // numBlocks entries; entry i is block i
    _BlockHash* buckets[BucketCount];            // chain heads, blocks in ascending order
    std::vector<uint64_t> weakFilter;            // two bits per weak checksum present (64 bits a block)
    MD5Helper digest;                            // reused for every strong-hash check
    int64_t strongHashCount = 0;                 // MD5 computations over blocks of the file
};
