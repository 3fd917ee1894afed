#include "foundation/CStrMgr.h"

#include <cstdlib>

#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"

namespace {

// The shared free lists. Made once and never destroyed, so strings that die
// during static destruction still find their allocator.
struct SharedLists {
    KFastMutex arbiter;                    // guards every list below
    void* head[CStrMgr::ListCount] = {};   // first free block of each list; a block's first bytes link to the next
    size_t count[CStrMgr::ListCount] = {};  // blocks on each list
};

SharedLists& Shared() {
    static SharedLists* lists = new SharedLists;
    return *lists;
}

void*& NextOf(void* block) { return *static_cast<void**>(block); }

void CheckSize(uint64_t bytes) {
    if (bytes == 0 || bytes % 4 != 0) CStr::ThrowPgmError();
}

void* SystemAlloc(uint64_t bytes) {
    void* p = std::malloc(bytes);
    if (!p) KD_THROW(xFailed, "Out of memory allocating %llu bytes for a string", static_cast<unsigned long long>(bytes));
    return p;
}

}  // namespace

void* CStrMgr::Alloc(uint64_t bytes) {
    CheckSize(bytes);
    if (bytes < CachedLimit) {
        SharedLists& s = Shared();
        const unsigned i = static_cast<unsigned>(bytes / 4);
        std::lock_guard<KFastMutex> guard(s.arbiter);
        if (void* block = s.head[i]) {
            s.head[i] = NextOf(block);
            --s.count[i];
            return block;
        }
    }
    return SystemAlloc(bytes);
}

void CStrMgr::Free(void* block, uint64_t bytes) {
    if (!block) return;
    CheckSize(bytes);
    if (bytes >= CachedLimit) {
        std::free(block);
        return;
    }
    SharedLists& s = Shared();
    const unsigned i = static_cast<unsigned>(bytes / 4);
    std::lock_guard<KFastMutex> guard(s.arbiter);
    NextOf(block) = s.head[i];
    s.head[i] = block;
    ++s.count[i];
}

void CStrMgr::CompactFree() { CompactFreePartial(0); }

void CStrMgr::CompactFreePartial(int keep) {
    const size_t k = keep > 0 ? static_cast<size_t>(keep) : 0;
    SharedLists& s = Shared();
    for (unsigned i = 0; i < ListCount; ++i) {
        std::lock_guard<KFastMutex> guard(s.arbiter);
        while (s.count[i] > k) {
            void* block = s.head[i];
            s.head[i] = NextOf(block);
            --s.count[i];
            std::free(block);
        }
    }
}

size_t CStrMgr::CachedBlocks(unsigned list) {
    if (list >= ListCount) return 0;
    SharedLists& s = Shared();
    std::lock_guard<KFastMutex> guard(s.arbiter);
    return s.count[list];
}
