#pragma once
// RemainderTest: answers "x mod d == r" for a fixed 32-bit divisor without a
// division per call. The blocking asks this of every fingerprint, and a 64-bit
// division is the dearest step of its loop.
//
// For d = 2^k * o with o odd, y is a multiple of d exactly when
// rotr(y * o^-1 mod 2^64, k) <= (2^64 - 1) / d (Granlund and Montgomery;
// Hacker's Delight 10-17). x mod d == r is then x >= r and d | (x - r), for
// r < d. The answers equal those of the % operator for every x.
//
// Thread safety: a plain value. Failures: none; a divisor of 0 or one not above
// r answers false for every x, like a remainder that can never be r.

#include <bit>
#include <cstdint>

class RemainderTest {
public:
    RemainderTest() = default;
    RemainderTest(uint64_t divisor, uint64_t remainder) : remainder_(remainder) {
        if (divisor == 0 || divisor <= remainder) return;
        possible_ = true;
        rotation_ = std::countr_zero(divisor);
        const uint64_t odd = divisor >> rotation_;
        // Newton's iteration for the inverse of an odd number modulo 2^64:
        // each step doubles the correct low bits, starting from 3 (odd * odd = 1 mod 8).
        uint64_t inverse = odd;
        for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
        inverse_ = inverse;
        limit_ = UINT64_MAX / divisor;
    }

    bool Matches(uint64_t x) const {
        return possible_ && x >= remainder_ && std::rotr((x - remainder_) * inverse_, rotation_) <= limit_;
    }

private:
    uint64_t remainder_ = 0;  // the remainder asked about
    uint64_t inverse_ = 1;    // inverse of the divisor's odd part modulo 2^64
    int rotation_ = 0;        // power of two in the divisor
    uint64_t limit_ = 0;      // largest quotient of a 64-bit multiple of the divisor
    bool possible_ = false;   // false when no x can leave the remainder
};
