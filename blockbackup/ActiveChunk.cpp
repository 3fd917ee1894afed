/*
 * Fills a chunk by appending block records to one body while indexing each block by its MD5. A
 * block goes from AddBlock to the list, which copies it into a pooled record held by both a vector
 * and a hash. Clearing sends the records back to the shared pool for the next chunk.
 */
#include "blockbackup/ActiveChunk.h"

#include <cstring>

#include "foundation/KFastMutex.h"
#include "foundation/KelvorLAS.h"

namespace {

using BlockPool = KelvorLAS<ActiveBlock, ActiveBlock, KFastMutex>;

// Shared by every vault and thread; never freed record by record.
BlockPool& Pool() {
    static BlockPool pool(64, 25);
    return pool;
}

// The first four MD5 bytes as a little-endian number.
unsigned HashMd5(const unsigned char* md5, int buckets) {
    // Bytes 01 02 00 00 give 513, which lands in bucket 3 of 30.
    const uint32_t value = uint32_t{md5[0]} | uint32_t{md5[1]} << 8 | uint32_t{md5[2]} << 16 | uint32_t{md5[3]} << 24;
    return value % static_cast<uint32_t>(buckets);
}

int CompareMd5(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, 16); }

}  // namespace

void ActiveBlock::Init(const unsigned char* blockMd5, int64_t id, int32_t length, int32_t recordOffset) {
    std::memcpy(md5, blockMd5, sizeof md5);
    blockID = id;
    recordLength = length;
    offset = recordOffset;
}

ActiveBlockList::ActiveBlockList() : hash_(HashMd5, CompareMd5) {}

ActiveBlockList::~ActiveBlockList() { clear(); }

void ActiveBlockList::push_back(const ActiveBlock& block) {
    // Growing the vector first means the later push_back cannot throw and strand a record already
    // taken from the pool.
    blocks_.reserve(blocks_.size() + 1);
    ActiveBlock* record = Pool().Get();
    record->next[0] = record->prev[0] = nullptr;
    record->Init(block.md5, block.blockID, block.recordLength, block.offset);
    blocks_.push_back(record);
    hash_.Insert(record);
}

void ActiveBlockList::clear() {
    // The hash lets go of the records before they return to the pool, where another thread may
    // take them at once.
    hash_.Clear(false);
    for (ActiveBlock* record : blocks_) {
        record->next[0] = record->prev[0] = nullptr;
        Pool().Release(record);
    }
    blocks_.clear();
}

const ActiveBlock* ActiveBlockList::Find(const unsigned char* md5) const { return hash_.Lookup(md5); }

int ActiveBlockPoolTotal() { return Pool().Total(); }

void ActiveChunk::AddBlock(int64_t blockID, const char* head, int headLen, const char* data, int dataLen,
                           const unsigned char* md5) {
    ActiveBlock block;
    // The offset is the body length before appending: with 100 bytes present, a head of 20 and
    // data of 50 give offset 100 and length 70.
    block.Init(md5, blockID, headLen + dataLen, static_cast<int32_t>(body.GetLength()));
    body.CoreAddChars(head, static_cast<unsigned>(headLen));
    body.CoreAddChars(data, static_cast<unsigned>(dataLen));
    blocks.push_back(block);
}

int64_t ActiveChunk::FindBlockByHash(const unsigned char* md5) const {
    const ActiveBlock* block = blocks.Find(md5);
    return block ? block->blockID : -1;
}

void ActiveChunk::Clear() {
    body.Empty();
    chunkID = -1;
    blocks.clear();
}
