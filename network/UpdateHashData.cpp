/*
 * Parses the answer to a start-update request into a lookup table of block checksums.
 * FromStartUpdateAnswer splits the XML from the records, UpdateFromServerXML reads and checks the
 * values, and BuildTable runs only after those checks, so the lookups use blockSize and hashSize
 * without testing them again. An entry carries just a chain link; its index, found by pointer
 * distance, leads to the record with both checksums. Candidates come from the filter and a bucket
 * chain and are settled by the strong hash.
 */
#include "network/UpdateHashData.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/KXMLDoc.h"

namespace {

uint32_t ReadBigEndian32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A whole decimal number (blanks around it allowed); false otherwise.
bool ParseDecimal(const char* text, int64_t& value) {
    // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end != '\0') return false;
    value = v;
    return true;
}

// int32 fields: a value outside int32 counts as unusable (-1 stays).
void ReadInt32(const char* text, int32_t& field, bool& usable) {
    int64_t v = 0;
    if (!ParseDecimal(text, v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        usable = false;
        return;
    }
    field = int32_t(v);
}

}  // namespace

UpdateHashData::UpdateHashData() {
    for (auto& head : buckets) head = nullptr;
}

UpdateHashData::~UpdateHashData() = default;

bool UpdateHashData::FromStartUpdateAnswer(const char* answer, int64_t length) {
    if (answer == nullptr || length < 4) return false;
    const uint32_t announced = ReadBigEndian32(reinterpret_cast<const unsigned char*>(answer));
    // Under 5 there is no XML at all; longer than the answer cannot be sliced.
    if (announced < 5 || int64_t(announced) > length) return false;
    KXMLDoc doc;
    if (doc.ParseDocument(answer + 4, size_t(announced - 4), false) != 1) return false;
    CStr records;
    records.CoreAddChars(answer + announced, unsigned(length - announced));
    return UpdateFromServerXML(&doc, records);
}

bool UpdateHashData::UpdateFromServerXML(KXMLDoc* doc, CStr& records) {
    KXMLElement* root = doc ? doc->GetRootElement() : nullptr;
    if (root == nullptr || root->name != "updateinfo") return false;
    // The old table goes first, so a failure further down leaves the lookups finding nothing. The
    // seed is cleared too, because an absent hashseed is not refused and must not inherit the
    // previous one.
    blockEntries.reset();
    weakFilter.clear();
    std::memset(hashSeed, 0, sizeof(hashSeed));
    if (!ReadValues(doc) || !ValuesUsable()) return false;
    blockRecords = records;
    const int64_t recordSize = int64_t(hashSize) + 4;
    // The division drops an incomplete tail: with hashSize 16 a record is 20 bytes, so 3 blocks
    // need 60 to 79 bytes and 80 is refused.
    if (int64_t(blockRecords.GetLength()) / recordSize != numBlocks) return false;
    BuildTable();
    return true;
}

bool UpdateHashData::ReadValues(KXMLDoc* doc) {
    // The value -1 marks a number not seen; an empty or absent element leaves it in place and
    // ValuesUsable then refuses the answer.
    fileSize = blockSize = numBlocks = hashSize = -1;
    bool usable = true;
    for (KXMLElement* child = doc->GetRootElement()->GetFirstChild(); child; child = child->GetNextSibling()) {
        const char* text = child->GetData();
        if (text[0] == '\0') continue;
        const KXMLString& name = child->name;
        if (name == "crypttype") {
            cryptData.cryptType = text;
        } else if (name == "cryptsalt") {
            cryptData.cryptSalt = text;
        } else if (name == "filesize") {
            if (!ParseDecimal(text, fileSize)) usable = false;
        } else if (name == "blocksize") {
            ReadInt32(text, blockSize, usable);
        } else if (name == "numblocks") {
            ReadInt32(text, numBlocks, usable);
        } else if (name == "hashsize") {
            ReadInt32(text, hashSize, usable);
        } else if (name == "hashseed") {
            int64_t seed = 0;
            if (!ParseDecimal(text, seed) || seed < 0 || seed > int64_t(std::numeric_limits<uint32_t>::max())) {
                usable = false;
            } else {
                for (int i = 0; i < 4; ++i) hashSeed[i] = static_cast<unsigned char>(uint32_t(seed) >> (24 - 8 * i));
            }
        } else if (name == "updatekey") {
            updateKey = text;
        }
    }
    return usable;
}

bool UpdateHashData::ValuesUsable() const {
    if (fileSize < 0 || numBlocks < 0) return false;
    // Without a strong hash a weak-checksum collision would splice a wrong
    // block into the new object.
    if (hashSize < 1 || hashSize > MaxHashSize) return false;
    if (blockSize < 1 || blockSize > MaxBlockSize) return false;
    // Block lengths are derived from the file size: the count must agree.
    // (Rounded up without adding first: a size near the 64-bit limit must
    // not overflow.)
    return fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0) == numBlocks;
}

void UpdateHashData::BuildTable() {
    for (auto& head : buckets) head = nullptr;
    blockEntries = std::make_unique<_BlockHash[]>(size_t(numBlocks));
    // A filter of 64 bits a block with two probes lets about one window in a
    // thousand past without a block of its weak checksum: the byte-by-byte
    // scan of changed data rarely walks a chain.
    size_t filterBits = 1024;
    while (filterBits < size_t(numBlocks) * 64 && filterBits < (size_t(1) << 24)) filterBits <<= 1;
    // The bit count is a power of two because FilterSlot masks with the size minus one, and it
    // stops at 2^24 because the shift by 40 there leaves 24 bits. 100 blocks ask for 6400 bits and
    // get 8192. The size must be set before AddToFilter computes slots.
    weakFilter.assign(filterBits / 64, 0);

    const int recordSize = hashSize + 4;
    char* bytes = blockRecords.GetBuffer(0);
    _BlockHash* tails[BucketCount] = {};
    for (int i = 0; i < numBlocks; ++i) {
        char* record = bytes + int64_t(i) * recordSize;
        const uint32_t weak = ReadBigEndian32(reinterpret_cast<const unsigned char*>(record));
        // Rewrites the checksum in place in host order, so WeakOf can copy it out directly. The
        // same record bytes can therefore be built from only once: on a little-endian machine a
        // second pass would reverse them again.
        std::memcpy(record, &weak, sizeof(weak));
        _BlockHash* entry = &blockEntries[size_t(i)];
        const uint32_t bucket = weak % BucketCount;
        // Appending at the tail keeps a chain in ascending block order, so the first hit for
        // repeated content is the lowest index.
        if (tails[bucket])
            tails[bucket]->next = entry;
        else
            buckets[bucket] = entry;
        tails[bucket] = entry;
        AddToFilter(weak);
    }
    blockRecords.ReleaseBuffer(int(blockRecords.GetLength()));
}

// Both mixers must equal those in MayHaveWeakChecksum; a difference would hide blocks that are
// present. Slot 130 is bit 2 of word 2.
void UpdateHashData::AddToFilter(uint32_t weak) {
    for (uint64_t mixer : {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full}) {
        const size_t slot = FilterSlot(weak, mixer);
        weakFilter[slot / 64] |= uint64_t(1) << (slot % 64);
    }
}

const unsigned char* UpdateHashData::Record(int index) const {
    return reinterpret_cast<const unsigned char*>(blockRecords.GetString()) + int64_t(index) * (hashSize + 4);
}

uint32_t UpdateHashData::WeakOf(int index) const {
    uint32_t weak;
    // Copied bytewise because a record need not be aligned: hashSize 5 makes records of 9 bytes.
    std::memcpy(&weak, Record(index), sizeof(weak));
    return weak;
}

_BlockHash* UpdateHashData::GetChecksumMatch(uint32_t weak, _BlockHash* after) const {
    if (!blockEntries) return nullptr;
    // Different checksums share a bucket, for example 5 and 1014 both fall in bucket 5, so the
    // full value is compared. A hit passed back as after resumes behind it, and must come from the
    // same bucket's chain.
    for (_BlockHash* entry = after ? after->next : buckets[weak % BucketCount]; entry; entry = entry->next) {
        if (WeakOf(GetBlockIndex(entry)) == weak) return entry;
    }
    return nullptr;
}

bool UpdateHashData::CheckChecksumMatch(const _BlockHash* entry, uint32_t weak) const {
    return WeakOf(GetBlockIndex(entry)) == weak;
}

bool UpdateHashData::VerifyChecksumMatch(const _BlockHash* entry, const char* data, int length) {
    unsigned char md5[MD5Helper::DigestLength];
    StrongHash(data, length, md5);
    return StrongHashEquals(entry, md5);
}

// Works on the shared digest member, so it belongs to the scan's thread; helpers need the overload
// with their own context.
void UpdateHashData::StrongHash(const char* data, int length, unsigned char* md5) {
    StrongHash(digest, data, length, md5);
    ++strongHashCount;
}

void UpdateHashData::StrongHash(MD5Helper& context, const char* data, int length, unsigned char* md5) const {
    context.Reset();
    context.UpdateHash(hashSeed, sizeof(hashSeed));
    context.UpdateHash(data, length);
    context.FinalizeHash(md5);
}

bool UpdateHashData::StrongHashEquals(const _BlockHash* entry, const unsigned char* md5) const {
    // Skips the 4 weak bytes and compares just the hashSize bytes in the record, at most 16, which
    // keeps the read inside md5.
    return std::memcmp(md5, Record(GetBlockIndex(entry)) + 4, size_t(hashSize)) == 0;
}

_BlockHash* UpdateHashData::GetBlockByIndex(int index) const {
    if (index < 0 || index >= numBlocks || !blockEntries) return nullptr;
    return &blockEntries[size_t(index)];
}

// Holds only for entries of the current table, since UpdateFromServerXML releases the old array
// when it starts on a new answer.
int UpdateHashData::GetBlockIndex(const _BlockHash* entry) const { return int(entry - blockEntries.get()); }

int UpdateHashData::GetBlockLength(const _BlockHash* entry) const {
    // An object of 10000 bytes in blocks of 4096 has 3 blocks, and the last one is 1808 bytes
    // long.
    const int64_t remainder = fileSize % blockSize;
    if (GetBlockIndex(entry) == numBlocks - 1 && remainder != 0) return int(remainder);
    return blockSize;
}

uint32_t UpdateHashData::GetHashSeed() const { return ReadBigEndian32(hashSeed); }
