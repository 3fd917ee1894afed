#pragma once
// Eight bytes at a time: finding one byte value in a word without a branch
// per byte. Listings read every pointer name of a directory, so the name
// parse and the attribute decoder scan 16-byte blocks with SSE2 where the
// target has it, and words with these for what is left (or everything).
//
// Thread safety: pure functions. Failures: none.

#include <bit>
#include <cstdint>
#include <cstring>

namespace adv_scan {

// The word scan relies on the first byte in memory being the lowest.
constexpr bool kWordScan = std::endian::native == std::endian::little;

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kOnes = 0x0101010101010101ULL;

inline uint64_t Load(const char* p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}
inline void Store(char* p, uint64_t word) { memcpy(p, &word, sizeof word); }

// 0x80 in each byte of word equal to c, 0 elsewhere (exact: no carries
// between bytes).
inline uint64_t MatchMask(uint64_t word, unsigned char c) {
    const uint64_t v = word ^ (kOnes * c);
    return ~(((v & kLow7) + kLow7) | v | kLow7);
}
// The bytes marked in mask (0x80 each) cleared to 0 in word.
inline uint64_t ClearMarked(uint64_t word, uint64_t mask) { return word & ~((mask >> 7) * 0xFF); }
// Number of marked bytes (each marked byte holds one bit).
inline unsigned CountMarked(uint64_t mask) { return static_cast<unsigned>(((mask >> 7) * kOnes) >> 56); }
// Index of the first marked byte (mask not 0).
inline unsigned FirstMarked(uint64_t mask) { return static_cast<unsigned>(std::countr_zero(mask)) / 8; }

}  // namespace adv_scan
