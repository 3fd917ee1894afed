/*
 * Builds the tables that let the fingerprint slide by one byte with only shifts and XORs. Order
 * matters: AddByte reads T_ to compute sizeShift_, from which U_ is built.
 */
#include "blockbackup/RabinFingerprint.h"

#include <cstring>

#include "blockbackup/GF2Polynomial.h"
#include "foundation/KDException.h"

RabinFingerprint::RabinFingerprint(uint64_t polynomial) : polynomial_(polynomial) {
    if (polynomial == 0) KD_THROW_MSG(xAssertFailed, "d");
    const int xshift = HighestSetBit64(polynomial) - 1;
    // The top byte of a fingerprint indexes T: the degree must leave room for it.
    if (xshift < 8) KD_THROW_MSG(xAssertFailed, "HighestSetBit64(polynomial) > 8");
    shift_ = xshift - 8;
    T1_ = polymod(0, uint64_t{1} << xshift, polynomial);
    // The OR-ed term cancels, in the XOR, what the shift leaves at or above the degree; at degree
    // 63 only j's lowest bit fits.
    for (uint64_t j = 0; j < 256; ++j) T_[j] = PolyMultiplyMod(j, T1_, polynomial) | (j << xshift);
    sizeShift_ = 1;
    for (int i = 1; i < WindowSize; ++i) sizeShift_ = AddByte(sizeShift_, 0);
    for (uint64_t i = 0; i < 256; ++i) U_[i] = PolyMultiplyMod(i, sizeShift_, polynomial);
    Clear();
}

void RabinFingerprint::Clear() {
    fingerprint_ = 0;
    std::memset(window_, 0, sizeof(window_));
}
