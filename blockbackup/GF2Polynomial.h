#pragma once
// Polynomial arithmetic over GF(2) for the Rabin fingerprint's tables. Bit i
// of a 64-bit word is the coefficient of x^i; a product of two words is a
// 128-bit value held as a (high, low) pair.
//
// Thread safety: pure functions.
// Failures: polymod by the zero polynomial throws xAssertFailed "d".

#include <cstdint>

struct PolyProduct {
    uint64_t high;  // coefficients of x^64 .. x^127
    uint64_t low;   // coefficients of x^0 .. x^63
};

// 1-based position of the highest set bit, 0 for 0.
int HighestSetBit64(uint64_t v);

// The carry-less product x * y.
PolyProduct PolyMultiply(uint64_t x, uint64_t y);

// (high, low) modulo d.
uint64_t polymod(uint64_t high, uint64_t low, uint64_t d);

// x * y modulo d.
uint64_t PolyMultiplyMod(uint64_t x, uint64_t y, uint64_t d);
