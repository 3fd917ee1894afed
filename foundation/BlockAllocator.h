#pragma once

#include <cstddef>

class CStr;

// BlockAllocator: an arena. Allocations are packed into large blocks and given
// back only as a whole, by rewinding (Reset(false): the blocks are kept and reused
// in order) or freeing (Reset(true), destruction). Every allocation starts at an
// address aligned to alignof(std::max_align_t), so arena records may hold
// pointers and 64-bit fields.
//
// A request of n bytes that does not fit the current block makes a new block
// current: the default block size, or 3 x n when n is larger. The free end of the
// block left behind is not used again before a rewind.
//
// With recycleBlocks, blocks of the default size that Reset(true) or the
// destructor gives up go to a store shared by the process (at most
// SpareBytes), and new blocks of the default size come from it first: an
// arena made again and again (a document per call) then writes to memory
// already mapped instead of faulting fresh pages in. Builds with
// AddressSanitizer free them instead, so freed nodes stay detectable.
//
// Ownership: the arena owns its blocks; every pointer it handed out becomes
// invalid at the next Reset. Thread safety: none; one owner, one thread at a
// time (the shared store of spare blocks locks itself).
// Failures: Alloc, the string copies and AllocNewBlock report a request that
// cannot be met (exhausted memory, or a size that would overflow) by null / false;
// the arena stays usable.
class BlockAllocator {
public:
    static constexpr size_t Alignment = alignof(std::max_align_t);
    static constexpr size_t SpareBytes = 64u << 20;

    explicit BlockAllocator(int defaultBlockSize, bool recycleBlocks = false);
    ~BlockAllocator();
    BlockAllocator(const BlockAllocator&) = delete;
    BlockAllocator& operator=(const BlockAllocator&) = delete;

    void* Alloc(size_t n);
    bool AllocNewBlock(size_t size);
    void Reset(bool freeBlocks);

    // NUL-terminated copies in arena memory; a null text gives a static empty
    // text that is not arena memory. Null when the arena cannot serve the copy.
    char* StrDup(const char* text);
    char* StrDup(const CStr& text);             // the whole length, inner NULs included
    char* StrDupN(const char* text, size_t n);  // at most n bytes of the text

    // Grows the most recent allocation by n bytes in place when p is that
    // allocation and the current block has room; otherwise changes nothing.
    bool AttemptExpand(void* p, int n);

    size_t BytesLeft() const { return bytesLeft; }

private:
    // Block header; the block's data bytes follow it, suitably aligned.
    struct alignas(std::max_align_t) Block {
        char* nextFree;   // next unused data byte
        Block* next;      // next block of the chain, null at the end
        size_t capacity;  // data bytes of the block

        char* Data() { return reinterpret_cast<char*>(this + 1); }
    };

    char* CopyBytes(const char* text, size_t n);
    void MakeCurrent(Block* block);
    Block* NewBlock(size_t size);
    void FreeBlock(Block* block);

    Block* first = nullptr;     // head of the chain, null before the first allocation
    Block* current = nullptr;   // block allocations are served from
    char* lastAlloc = nullptr;  // start of the most recent Alloc, for AttemptExpand
    size_t bytesLeft = 0;       // free bytes at the end of the current block
    size_t defaultSize;         // data bytes of a normal block
    bool recycle;               // blocks of defaultSize go through the shared store of spares
};
