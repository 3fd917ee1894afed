#pragma once
// KFormatScratch: the formatting engine's growing output buffer. Short
// results stay in the object itself; longer ones move to the heap, doubling,
// so any result size works. One object per formatting call; not shared
// between threads.
#include <cstddef>
#include <cstring>
#include <memory>

class CStr;

class KFormatScratch {
public:
    KFormatScratch() = default;
    KFormatScratch(const KFormatScratch&) = delete;
    KFormatScratch& operator=(const KFormatScratch&) = delete;

    void Append(const char* bytes, size_t count) {
        if (count == 0) return;
        std::memcpy(Extend(count), bytes, count);
    }

    // Grows the content by count bytes and returns where they start; the
    // caller fills them.
    char* Extend(size_t count) {
        if (count > capacity_ - size_) Grow(count);
        char* at = data_ + size_;
        size_ += count;
        return at;
    }

    // Drops the last count bytes (count is at most Size()).
    void Shrink(size_t count) { size_ -= count; }

    const char* Data() const { return data_; }
    size_t Size() const { return size_; }

    // Appends the whole content to out (defined beside the engine).
    void AppendTo(CStr& out) const;

private:
    void Grow(size_t count);

    static constexpr size_t kInlineSize = 256;
    char inline_[kInlineSize];       // storage for short results
    std::unique_ptr<char[]> heap_;   // storage once the content outgrows inline_
    char* data_ = inline_;           // current storage, inline_ or heap_
    size_t capacity_ = kInlineSize;  // bytes available at data_
    size_t size_ = 0;                // bytes in use
};
