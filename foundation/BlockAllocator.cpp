/*
 * Serves small allocations from a chain of larger blocks and releases them all together, never
 * singly. Alloc moves a pointer forward in the current block and turns to AllocNewBlock when the
 * request does not fit. Reset either rewinds to the first block and keeps the chain for reuse, or
 * hands each block to FreeBlock, which stores it for other arenas or frees it. Only that shared
 * store is locked; an arena's own fields are not, so one arena must not be used by two threads at
 * once.
 */
#include "foundation/BlockAllocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/CStr.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer each block goes to free(), where a later use of it can be detected.
constexpr bool kRecycleBuild = false;
#else
constexpr bool kRecycleBuild = true;
#endif

// Spare blocks of every recycling arena, chained through their own first
// bytes. Made once and never destroyed: arenas may be torn down during exit.
struct SpareStore {
    std::mutex lock;       // guards the fields below
    void* head = nullptr;  // last block given back, or null
    size_t bytes = 0;      // data bytes held
};

SpareStore& Spares() {
    static SpareStore* store = new SpareStore;
    return *store;
}

// With an Alignment of 8, say, address 13 needs 3 bytes and address 16 needs 0; the outer
// remainder turns the 8 of the second case into 0.
size_t PaddingFor(const char* p) {
    auto address = reinterpret_cast<uintptr_t>(p);
    return (BlockAllocator::Alignment - address % BlockAllocator::Alignment) % BlockAllocator::Alignment;
}

}  // namespace

BlockAllocator::BlockAllocator(int defaultBlockSize, bool recycleBlocks)
    : defaultSize(defaultBlockSize > 0 ? static_cast<size_t>(defaultBlockSize) : 0),
      recycle(recycleBlocks && kRecycleBuild && defaultBlockSize > 0) {}

BlockAllocator::Block* BlockAllocator::NewBlock(size_t size) {
    if (recycle && size == defaultSize) {
        SpareStore& spares = Spares();
        std::lock_guard<std::mutex> guard(spares.lock);
        // Arenas of other block sizes share the store: only a block as large
        // as asked for serves.
        if (spares.head && static_cast<Block*>(spares.head)->capacity >= size) {
            // A block larger than defaultSize keeps its capacity, so FreeBlock later frees it
            // instead of storing it again.
            auto* block = static_cast<Block*>(spares.head);
            spares.head = block->next;
            spares.bytes -= block->capacity;
            block->next = nullptr;
            return block;
        }
    }
    void* memory = std::malloc(sizeof(Block) + size);
    return memory ? new (memory) Block{nullptr, nullptr, size} : nullptr;
}

void BlockAllocator::FreeBlock(Block* block) {
    // Blocks made or grown for large requests have another capacity and go straight to the heap.
    if (recycle && block->capacity == defaultSize) {
        SpareStore& spares = Spares();
        std::lock_guard<std::mutex> guard(spares.lock);
        if (spares.bytes + defaultSize <= SpareBytes) {
            block->next = static_cast<Block*>(spares.head);
            spares.head = block;
            spares.bytes += defaultSize;
            return;
        }
    }
    std::free(block);
}

BlockAllocator::~BlockAllocator() { Reset(true); }

void* BlockAllocator::Alloc(size_t n) {
    size_t pad = current ? PaddingFor(current->nextFree) : 0;
    // Testing pad first keeps bytesLeft - pad from wrapping below zero.
    if (!current || pad > bytesLeft || n > bytesLeft - pad) {
        if (n > defaultSize && n > SIZE_MAX / 3) return nullptr;
        // With a defaultSize of 4096, a request for 5000 gets a block of 15000 and leaves 10000
        // for later ones.
        if (!AllocNewBlock(n > defaultSize ? 3 * n : defaultSize)) return nullptr;
        // Holds only while Data() of a block starts at a multiple of Alignment.
        pad = 0;
    }
    char* result = current->nextFree + pad;
    current->nextFree = result + n;
    bytesLeft -= pad + n;
    lastAlloc = result;
    return result;
}

bool BlockAllocator::AllocNewBlock(size_t size) {
    if (size > SIZE_MAX - sizeof(Block)) return false;
    Block* successor = current ? current->next : nullptr;
    // After a rewind the blocks behind current hold nothing live, so realloc may move this one. If
    // it fails, the old block stays linked and the arena unchanged.
    if (successor && successor->capacity < size) {
        void* grown = std::realloc(successor, sizeof(Block) + size);
        if (!grown) return false;
        successor = static_cast<Block*>(grown);
        successor->capacity = size;
        current->next = successor;
    }
    if (!successor) {
        successor = NewBlock(size);
        if (!successor) return false;
        if (current)
            current->next = successor;
        else
            first = successor;
    }
    MakeCurrent(successor);
    return true;
}

void BlockAllocator::MakeCurrent(Block* block) {
    current = block;
    current->nextFree = current->Data();
    bytesLeft = current->capacity;
}

void BlockAllocator::Reset(bool freeBlocks) {
    // Makes AttemptExpand refuse pointers from before the reset.
    lastAlloc = nullptr;
    if (freeBlocks) {
        while (first) {
            Block* next = first->next;
            FreeBlock(first);
            first = next;
        }
        current = nullptr;
        bytesLeft = 0;
        return;
    }
    if (first)
        MakeCurrent(first);
    else
        bytesLeft = 0;
}

char* BlockAllocator::CopyBytes(const char* text, size_t n) {
    // n + 1 would wrap to 0.
    if (n == SIZE_MAX) return nullptr;
    auto* copy = static_cast<char*>(Alloc(n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

namespace {
char emptyText[1] = {'\0'};  // answer for null texts; never arena memory
}  // namespace

char* BlockAllocator::StrDup(const char* text) { return text ? CopyBytes(text, std::strlen(text)) : emptyText; }

char* BlockAllocator::StrDup(const CStr& text) { return CopyBytes(text.GetString(), text.GetLength()); }

char* BlockAllocator::StrDupN(const char* text, size_t n) {
    // Reads at most n bytes, so text needs no terminator within them: "abcdef" with 3 gives "abc".
    return text ? CopyBytes(text, strnlen(text, n)) : emptyText;
}

// n is the number of bytes to add, not the new size. Only the latest allocation can grow, since
// nothing lies behind it yet.
bool BlockAllocator::AttemptExpand(void* p, int n) {
    if (!p || p != lastAlloc || n < 0 || static_cast<size_t>(n) > bytesLeft) return false;
    current->nextFree += n;
    bytesLeft -= static_cast<size_t>(n);
    return true;
}
