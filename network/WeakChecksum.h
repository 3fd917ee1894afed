#pragma once
// The weak checksum of the delta update: the cheap first test of whether a
// window of the local file is one of the stored object's blocks. Plus
// servers compute the same value, so its definition is a wire format:
//   each byte counts as a signed 8-bit value (-128 to 127);
//   s1 = x0 + x1 + ... + x(L-1);
//   s2 = L x0 + (L-1) x1 + ... + 1 x(L-1);
//   checksum = (s2 << 16) + (s1 mod 65536), all in 32-bit two's complement.
// Rolling forms move a window by one byte in constant time.
//
// Free functions, reentrant, never throw.

#include <cstdint>

// The checksum of length bytes at data (0 for length <= 0).
uint32_t WeakChecksum(const char* data, int length);

namespace weak_checksum_detail {
inline uint32_t Signed(char byte) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte))); }
inline uint32_t Combine(uint32_t s1, uint32_t s2) { return (s2 << 16) + (s1 & 0xffffu); }
}  // namespace weak_checksum_detail

// The window of length bytes whose checksum is c moves on by one byte: out
// (its first byte) leaves, in (the byte after its end) enters.
inline uint32_t RollWeakChecksum(uint32_t c, int length, char out, char in) {
    using namespace weak_checksum_detail;
    uint32_t s1 = c & 0xffffu;
    uint32_t s2 = c >> 16;
    s1 -= Signed(out);
    s2 -= static_cast<uint32_t>(length) * Signed(out);
    s1 += Signed(in);
    s2 += s1;
    return Combine(s1, s2);
}

// The window loses its first byte out and takes nothing in (the end of the
// data): a window of length bytes becomes one of length - 1.
inline uint32_t ShrinkWeakChecksum(uint32_t c, int length, char out) {
    using namespace weak_checksum_detail;
    uint32_t s1 = (c & 0xffffu) - Signed(out);
    uint32_t s2 = (c >> 16) - static_cast<uint32_t>(length) * Signed(out);
    return Combine(s1, s2);
}

// The same rolling with the two sums kept apart between steps (no packing
// and unpacking on the chain of dependent additions): the form the delta
// engine's byte-by-byte scan uses. Only the low 16 bits of each sum reach
// the value, so sums kept whole give the same checksums.
struct RollingWeakChecksum {
    uint32_t s1 = 0;  // sum of the window's signed bytes
    uint32_t s2 = 0;  // sum of its prefix sums

    void Start(const char* data, int length) {
        const uint32_t c = WeakChecksum(data, length);
        s1 = c & 0xffffu;
        s2 = c >> 16;
    }
    void Roll(int length, char out, char in) {
        using namespace weak_checksum_detail;
        const uint32_t o = Signed(out);
        s1 += Signed(in) - o;
        s2 += s1 - static_cast<uint32_t>(length) * o;
    }
    void Shrink(int length, char out) {
        using namespace weak_checksum_detail;
        const uint32_t o = Signed(out);
        s1 -= o;
        s2 -= static_cast<uint32_t>(length) * o;
    }
    uint32_t Value() const { return weak_checksum_detail::Combine(s1, s2); }
};
