#pragma once
// BoundaryFunction: cuts a byte stream into blocks. The caller feeds every byte
// through AddData, calls FinalizeBlock whenever AddData reports a boundary (or
// to force a cut), and at the end of the stream calls FinalizeBlock until it
// yields 0 bytes. Reset comes before every new stream.
//
// Thread safety: one thread at a time.

#include <cstdint>

class BoundaryFunction {
public:
    BoundaryFunction() = default;
    virtual ~BoundaryFunction() = default;
    BoundaryFunction(const BoundaryFunction&) = delete;
    BoundaryFunction& operator=(const BoundaryFunction&) = delete;

    // Block sizes for the next stream. Failures: xAssertFailed when the divisor
    // or the maximum is below 1 or the minimum below 0.
    virtual void SetBlockSizes(int minimum, int divisor, int maximum);
    // Takes bytes from data (advancing data, lowering length) until a block
    // boundary is reached (true) or every byte is taken (false).
    virtual bool AddData(const char*& data, int64_t& length) = 0;
    // The block that ends here: its bytes (valid until the next call) and
    // their count in length, 0 when nothing is left to emit.
    virtual const char* FinalizeBlock(int& length) = 0;
    // Forgets the partial block.
    virtual void Reset() {}

    int GetMinimumBlockSize() const { return minimumBlockSize_; }
    int GetDivisor() const { return divisor_; }
    int GetMaximumBlockSize() const { return maximumBlockSize_; }

protected:
    static constexpr int DefaultDivisor = 1024;

    int minimumBlockSize_ = 1;      // no content boundary before this length
    int divisor_ = DefaultDivisor;  // a fingerprint = 4 modulo this ends a block
    int maximumBlockSize_ = 2048;   // no block is longer
};
