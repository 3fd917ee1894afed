// Block allocator of CStr: per-thread caches in front of shared free lists.
//
// Each thread keeps its own small free lists, so the common path (a string
// made and dropped on one thread) takes no lock. A thread list that grows past
// its bound hands half its blocks to the shared list; an empty thread list
// refills a batch from it. A thread's blocks move to the shared lists when the
// thread ends; after that (static destruction) frees go straight there.
// Lock order: only the arbiter; it is never held while calling out.
#include "foundation/CStrMgr.h"

#include <cstdlib>
#include <mutex>

#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KD_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KD_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KD_POISON(p, n) ((void)(p), (void)(n))
#define KD_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr unsigned kLists = CStrMgr::ListCount;

// One set of free lists; a free block's first bytes link to the next one.
struct FreeLists {
    void* head[kLists];
    size_t count[kLists];
};

size_t BlockBytes(unsigned list) { return size_t{list} * 4; }

// Under the address sanitizer a cached block is poisoned behind its link, so a
// use after free is caught while the leak checker still follows the links.
void Push(FreeLists& l, unsigned i, void* block) {
    *static_cast<void**>(block) = l.head[i];
    KD_POISON(static_cast<char*>(block) + sizeof(void*), BlockBytes(i) - sizeof(void*));
    l.head[i] = block;
    ++l.count[i];
}

void* Pop(FreeLists& l, unsigned i) {
    void* block = l.head[i];
    if (!block) return nullptr;
    KD_UNPOISON(static_cast<char*>(block) + sizeof(void*), BlockBytes(i) - sizeof(void*));
    l.head[i] = *static_cast<void**>(block);
    --l.count[i];
    return block;
}

// Moves up to n blocks of list i from one set to another.
void Move(FreeLists& from, FreeLists& to, unsigned i, size_t n) {
    while (n-- > 0) {
        void* block = Pop(from, i);
        if (!block) return;
        Push(to, i, block);
    }
}

// The shared lists. Made once and never destroyed, so strings that die during
// static destruction still find their allocator.
struct SharedLists {
    KFastMutex arbiter;    // guards lists
    FreeLists lists = {};  // blocks any thread may take
};

SharedLists& Shared() {
    static SharedLists* shared = new SharedLists;
    return *shared;
}

// Per-thread lists: trivially destructible so they stay usable while the
// thread's other objects are destroyed; the flusher below empties them.
struct ThreadLists {
    FreeLists lists;
    bool registered;  // the flusher of this thread exists
    bool ended;       // the flusher ran: this thread's cache is closed
};
thread_local constinit ThreadLists t_cache = {};

// Bound of one thread list: about 8 KB of blocks, at least 8 blocks.
size_t ThreadBound(unsigned list) {
    const size_t n = 8192 / BlockBytes(list);
    return n < 8 ? 8 : n;
}

void FlushThreadLists() {
    SharedLists& s = Shared();
    std::lock_guard<KFastMutex> guard(s.arbiter);
    for (unsigned i = 1; i < kLists; ++i) Move(t_cache.lists, s.lists, i, t_cache.lists.count[i]);
}

struct ThreadFlusher {
    ~ThreadFlusher() {
        FlushThreadLists();
        t_cache.ended = true;
    }
};

// The thread's cache, or null once the thread is ending.
ThreadLists* ThreadCache() {
    ThreadLists* t = &t_cache;
    if (t->ended) return nullptr;
    if (!t->registered) {
        thread_local ThreadFlusher flusher;
        (void)flusher;
        t->registered = true;
    }
    return t;
}

// Checks the size and raises it to the smallest block that holds a free-list link.
uint64_t CheckSize(uint64_t bytes) {
    if (bytes == 0 || bytes % 4 != 0) CStr::ThrowPgmError();
    return bytes < sizeof(void*) ? sizeof(void*) : bytes;
}

void* SystemAlloc(uint64_t bytes) {
    void* p = std::malloc(bytes);
    if (!p) {
        KD_THROW(xFailed, "Out of memory allocating %llu bytes for a string", static_cast<unsigned long long>(bytes));
    }
    return p;
}

void* AllocShared(unsigned i, ThreadLists* t) {
    SharedLists& s = Shared();
    std::lock_guard<KFastMutex> guard(s.arbiter);
    void* block = Pop(s.lists, i);
    if (block && t) Move(s.lists, t->lists, i, ThreadBound(i) / 2);  // refill a batch
    return block;
}

}  // namespace

void* CStrMgr::Alloc(uint64_t bytes) {
    bytes = CheckSize(bytes);
    if (bytes >= CachedLimit) return SystemAlloc(bytes);
    const unsigned i = static_cast<unsigned>(bytes / 4);
    ThreadLists* t = ThreadCache();
    if (t) {
        if (void* block = Pop(t->lists, i)) return block;
    }
    if (void* block = AllocShared(i, t)) return block;
    return SystemAlloc(bytes);
}

void CStrMgr::Free(void* block, uint64_t bytes) {
    if (!block) return;
    bytes = CheckSize(bytes);
    if (bytes >= CachedLimit) {
        std::free(block);
        return;
    }
    const unsigned i = static_cast<unsigned>(bytes / 4);
    ThreadLists* t = ThreadCache();
    if (t && t->lists.count[i] < ThreadBound(i)) {
        Push(t->lists, i, block);
        return;
    }
    SharedLists& s = Shared();
    std::lock_guard<KFastMutex> guard(s.arbiter);
    Push(s.lists, i, block);
    if (t) Move(t->lists, s.lists, i, t->lists.count[i] / 2);  // keep room for the next frees
}

void CStrMgr::CompactFree() { CompactFreePartial(0); }

void CStrMgr::CompactFreePartial(int keep) {
    const size_t k = keep > 0 ? static_cast<size_t>(keep) : 0;
    if (ThreadCache()) FlushThreadLists();
    SharedLists& s = Shared();
    for (unsigned i = 0; i < kLists; ++i) {
        std::lock_guard<KFastMutex> guard(s.arbiter);
        while (s.lists.count[i] > k) std::free(Pop(s.lists, i));
    }
}

size_t CStrMgr::CachedBlocks(unsigned list) {
    if (list >= kLists) return 0;
    size_t n = 0;
    if (ThreadLists* t = ThreadCache()) n = t->lists.count[list];
    SharedLists& s = Shared();
    std::lock_guard<KFastMutex> guard(s.arbiter);
    return n + s.lists.count[list];
}
