#pragma once
// RabinBoundaryFunction: content-defined blocking with the rolling Rabin
// fingerprint. Every constant and rule here is part of the stored data's
// identity; a vault deduplicates against earlier runs only when the cuts come
// out where they did then.
//
// The rules, per block:
// - The first minimum - 128 bytes are copied without fingerprinting, so the
//   window covers the 128 bytes before the earliest allowed boundary.
// - After each further byte: fingerprint mod divisor = 4 at a length of at
//   least the minimum ends the block there (content boundary); otherwise
//   fingerprint mod 512 = 4 at such a length records a backup break.
// - At the maximum without a content boundary the block ends at the last
//   backup break when there is one; the bytes after it open the next block and
//   are not fingerprinted again. Otherwise the block ends at the maximum.
// - Each block starts with a zeroed window.
// The break modulus is 512 for every file: half the divisor at construction,
// never half of the divisor set for a file.
//
// Ownership: owns its 1,500,000-byte block buffer (one allocation, reused).
// Thread safety: one thread at a time.
// Failures: SetBlockSizes as in BoundaryFunction; nothing else throws.

#include <cstdint>
#include <memory>

#include "blockbackup/BoundaryFunction.h"
#include "blockbackup/RabinFingerprint.h"
#include "blockbackup/RemainderTest.h"

class RabinBoundaryFunction : public BoundaryFunction {
public:
    static constexpr int BufferSize = 1500000;
    static constexpr int BoundaryRemainder = 4;

    RabinBoundaryFunction();

    // A maximum above BufferSize is lowered to BufferSize.
    void SetBlockSizes(int minimum, int divisor, int maximum) override;
    bool AddData(const char*& data, int64_t& length) override;
    const char* FinalizeBlock(int& length) override;
    // Fingerprint cleared, no partial block, no break, nothing pending.
    void Reset() override;

    int GetBackupBreakModulus() const { return backupBreakModulus_; }

private:
    // Moves the bytes after the backup break to the front of the buffer.
    void ShiftBackupBreak();
    // Fingerprints bytes from data until a content boundary (true) or the end
    // of what may enter the buffer; appends the bytes taken.
    bool ScanForBoundary(const uint8_t*& data, int64_t& length);

    RabinFingerprint fingerprint_;    // the rolling fingerprint of the block
    std::unique_ptr<char[]> buffer_;  // bytes of the block being formed
    int currentLength_ = 0;           // bytes in buffer_
    const int backupBreakModulus_;    // 512: half the default divisor
    int backupBreakPosition_ = 0;     // length at the last break at or after the minimum, or 0
    bool shiftPending_ = false;       // buffer_ still holds the bytes after a break cut
    RemainderTest boundaryTest_;      // fingerprint mod divisor == 4
};
