#pragma once
// ActiveChunk: a chunk object being filled, uploaded or repacked: its id, its
// body (the block records, concatenated) and the blocks it holds, in body
// order and in a 30-bucket hash by MD5 for deduplication lookups.
//
// ActiveBlock records come from one process-wide pool and go back to it when
// a chunk is cleared; chunks themselves are pooled by their owner.
//
// Ownership: a chunk owns its body; its blocks belong to the process pool.
// Thread safety: the pool locks itself; a chunk is written by one thread at a
// time (the vault thread while it is current) and read by others only after
// it was handed over under its owner's lock.

#include <cstdint>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorListLinks.h"

struct ActiveBlock : KelvorListLinks<ActiveBlock> {
    unsigned char md5[16] = {};  // MD5 of the block's plain data
    int64_t blockID = 0;
    int32_t recordLength = 0;  // head and payload in the body
    int32_t offset = 0;        // where the record starts in the body

    void Init(const unsigned char* blockMd5, int64_t id, int32_t length, int32_t recordOffset);
    const unsigned char* Key() const { return md5; }
};

// The blocks of one chunk: pooled records in body order, with the hash.
// Iterates as ActiveBlock&.
class ActiveBlockList {
public:
    ActiveBlockList();
    ~ActiveBlockList();
    ActiveBlockList(const ActiveBlockList&) = delete;
    ActiveBlockList& operator=(const ActiveBlockList&) = delete;

    // Takes a record from the pool, copies the four fields, hashes it.
    void push_back(const ActiveBlock& block);
    // Every record back to the pool.
    void clear();
    size_t size() const { return blocks_.size(); }
    bool empty() const { return blocks_.empty(); }
    // The first block with this MD5, or null.
    const ActiveBlock* Find(const unsigned char* md5) const;

    class const_iterator {
    public:
        explicit const_iterator(std::vector<ActiveBlock*>::const_iterator at) : at_(at) {}
        const ActiveBlock& operator*() const { return **at_; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

    private:
        std::vector<ActiveBlock*>::const_iterator at_;
    };
    const_iterator begin() const { return const_iterator(blocks_.begin()); }
    const_iterator end() const { return const_iterator(blocks_.end()); }

    using Hash = KelvorHash<ActiveBlock, const unsigned char*, const unsigned char*, 30, KNullMutex, 0>;

private:
    std::vector<ActiveBlock*> blocks_;  // body order; records of the pool
    Hash hash_;                         // the same records by MD5
};

// Records the process pool holds in all, free or in use (for tests).
int ActiveBlockPoolTotal();

// Link slot 0: the upload queue or the in-progress list; slot 1: the
// manager's list of active chunks.
struct ActiveChunk : KelvorListLinks<ActiveChunk, 2> {
    int64_t chunkID = -1;  // -1 when empty
    CStr body;             // the records, concatenated
    ActiveBlockList blocks;

    void Init(int64_t id) { chunkID = id; }
    int64_t Key() const { return chunkID; }
    int64_t CurrentSize() const { return body.GetLength(); }
    // Appends head and data as one record at the end of the body.
    void AddBlock(int64_t blockID, const char* head, int headLen, const char* data, int dataLen,
                  const unsigned char* md5);
    // The block id of the block with this MD5 here, or -1.
    int64_t FindBlockByHash(const unsigned char* md5) const;
    // Empty body, id -1, every block back to the pool; capacity is kept.
    void Clear();
};
