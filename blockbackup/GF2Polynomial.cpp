/*
 * Multiplies polynomials by shift and XOR and reduces the 128-bit product by long division;
 * PolyMultiplyMod chains the two.
 */
#include "blockbackup/GF2Polynomial.h"

#include <bit>

#include "foundation/KDException.h"

int HighestSetBit64(uint64_t v) { return std::bit_width(v); }

PolyProduct PolyMultiply(uint64_t x, uint64_t y) {
    // Bit 0 stands apart because y >> 64 would be undefined. For x = 3, y = 3: 3 ^ 6 = 5.
    PolyProduct product{0, (x & 1) ? y : 0};
    for (int i = 1; i < 64; ++i) {
        if (x & (uint64_t{1} << i)) {
            product.high ^= y >> (64 - i);
            product.low ^= y << i;
        }
    }
    return product;
}

uint64_t polymod(uint64_t high, uint64_t low, uint64_t d) {
    if (d == 0) KD_THROW_MSG(xAssertFailed, "d");
    const int k = HighestSetBit64(d) - 1;
    d <<= 63 - k;  // leading coefficient now at bit 63
    if (high != 0) {
        if (high & (uint64_t{1} << 63)) high ^= d;
        // Each step cancels bit i of high; the bits of d shifted out there land in low.
        for (int i = 62; i >= 0; --i) {
            if (high & (uint64_t{1} << i)) {
                high ^= d >> (63 - i);
                low ^= d << (i + 1);
            }
        }
    }
    // Stopping at k leaves a remainder of degree below k.
    for (int i = 63; i >= k; --i) {
        if (low & (uint64_t{1} << i)) low ^= d >> (63 - i);
    }
    return low;
}

uint64_t PolyMultiplyMod(uint64_t x, uint64_t y, uint64_t d) {
    const PolyProduct p = PolyMultiply(x, y);
    return polymod(p.high, p.low, d);
}
