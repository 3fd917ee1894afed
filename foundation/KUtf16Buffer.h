#pragma once
// A UTF-16 working buffer for the Unicode functions: a stack area that holds
// typical paths, moved to the heap only for longer texts.
// Ownership: owns its storage. Thread safety: one thread.

#include <cstdint>
#include <memory>

namespace kd_unicode {

class U16Buffer {
public:
    static constexpr int32_t InlineUnits = 1024;

    U16Buffer() = default;
    U16Buffer(const U16Buffer&) = delete;
    U16Buffer& operator=(const U16Buffer&) = delete;

    char16_t* Data() { return m_heap ? m_heap.get() : m_inline; }
    const char16_t* Data() const { return m_heap ? m_heap.get() : m_inline; }
    int32_t Capacity() const { return m_capacity; }
    // Room for at least units; the contents are not kept.
    void Reserve(int32_t units) {
        if (units <= m_capacity) return;
        m_heap = std::make_unique<char16_t[]>(static_cast<size_t>(units));
        m_capacity = units;
    }

    int32_t length = 0;  // units in use, not counting a terminator

private:
    char16_t m_inline[InlineUnits];      // typical paths live here
    std::unique_ptr<char16_t[]> m_heap;  // longer texts
    int32_t m_capacity = InlineUnits;    // units available in Data()
};

}  // namespace kd_unicode
