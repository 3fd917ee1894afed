#pragma once
// CStrMgr: the block allocator behind CStr's descriptors and text blocks.
//
// Blocks under 1024 bytes are recycled through 256 free lists, one per block
// size in 4-byte steps (list i holds blocks of exactly 4*i bytes); they go back
// to the system only through CompactFree / CompactFreePartial. Larger blocks come
// from and return to the system allocator directly.
//
// Thread safety: every operation may be called from any thread. Each thread
// keeps a small bounded cache of free blocks in front of the shared free lists,
// which one process-wide recursive lock (the arbiter) guards; a thread's cache
// moves to the shared lists when the thread ends. CompactFree and
// CompactFreePartial reach the shared lists and the calling thread's cache.
// Failures: Alloc throws KDException code 1 when the system has no memory;
// a size that is zero or not a multiple of 4 is a program error (code 1,
// "CStr error (3)").

#include <cstddef>
#include <cstdint>

class CStrMgr {
public:
    static constexpr unsigned ListCount = 256;
    static constexpr uint64_t CachedLimit = 1024;  // blocks of this size and up are never cached

    static void* Alloc(uint64_t bytes);
    static void Free(void* block, uint64_t bytes);

    // Returns every cached block to the system, list by list.
    static void CompactFree();
    // The same, but leaves keep blocks in every list holding more than keep.
    static void CompactFreePartial(int keep);

    // Blocks now cached in list i, the calling thread's and the shared ones.
    static size_t CachedBlocks(unsigned list);
};
