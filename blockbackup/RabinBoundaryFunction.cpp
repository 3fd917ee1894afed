/*
 * Cuts a byte stream into blocks where a rolling fingerprint of the latest bytes meets a test, so
 * the cuts follow the content. AddData moves input into buffer_, advancing data and length, and
 * returns true when a block is complete; the caller then fetches it with FinalizeBlock and goes on
 * with the rest of the input. A block that reaches the maximum without a cut ends at its last
 * backup break, if it has one. The bytes behind that break open the next block.
 */
#include "blockbackup/RabinBoundaryFunction.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr int Window = RabinFingerprint::WindowSize;

}  // namespace

RabinBoundaryFunction::RabinBoundaryFunction()
    : fingerprint_(RabinFingerprint::BackupPolynomial),
      buffer_(new char[BufferSize]),
      backupBreakModulus_(divisor_ / 2),
      boundaryTest_(static_cast<uint64_t>(divisor_), BoundaryRemainder) {
    static_assert(std::has_single_bit(unsigned{DefaultDivisor / 2}), "the break test masks with the modulus");
}

void RabinBoundaryFunction::SetBlockSizes(int minimum, int divisor, int maximum) {
    // Blocks are collected in buffer_, so the maximum may not exceed its size.
    BoundaryFunction::SetBlockSizes(minimum, divisor, std::min(maximum, BufferSize));
    boundaryTest_ = RemainderTest(static_cast<uint64_t>(divisor_), BoundaryRemainder);
}

void RabinBoundaryFunction::Reset() {
    fingerprint_.Clear();
    currentLength_ = 0;
    backupBreakPosition_ = 0;
    shiftPending_ = false;
}

void RabinBoundaryFunction::ShiftBackupBreak() {
    // The ranges can overlap, hence memmove. With 1000 bytes held and a break at 700, the last 300
    // move to the front.
    std::memmove(buffer_.get(), buffer_.get() + backupBreakPosition_,
                 static_cast<size_t>(currentLength_ - backupBreakPosition_));
    currentLength_ -= backupBreakPosition_;
    backupBreakPosition_ = 0;
    shiftPending_ = false;
}

bool RabinBoundaryFunction::AddData(const char*& data, int64_t& length) {
    if (shiftPending_) ShiftBackupBreak();
    // The bytes before minimum - 128 are only copied. Kept within the maximum so
    // a minimum above the buffer cannot overrun it.
    const int plainEnd = std::min(minimumBlockSize_ - Window, maximumBlockSize_);
    // With a minimum of 4096, hashing starts at offset 3968, just early enough to fill the
    // 128-byte window at the minimum. A minimum below the window makes plainEnd negative, and
    // hashing starts at once.
    if (currentLength_ < plainEnd && length > 0) {
        const int64_t n = std::min<int64_t>(length, plainEnd - currentLength_);
        std::memcpy(buffer_.get() + currentLength_, data, static_cast<size_t>(n));
        currentLength_ += static_cast<int>(n);
        data += n;
        length -= n;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    const bool boundary = ScanForBoundary(bytes, length);
    data = reinterpret_cast<const char*>(bytes);
    return boundary;
}

bool RabinBoundaryFunction::ScanForBoundary(const uint8_t*& data, int64_t& length) {
    const RemainderTest boundaryTest = boundaryTest_;  // a local copy stays in registers
    const uint64_t breakMask = static_cast<uint64_t>(backupBreakModulus_) - 1;
    while (length > 0) {
        // A full block is reported only while input remains. If the input ends exactly at the
        // maximum, the result is false, and the next call with data returns true without consuming
        // any.
        if (currentLength_ >= maximumBlockSize_) return true;
        int64_t n = std::min<int64_t>(length, maximumBlockSize_ - currentLength_);
        // A byte that leaves the block shorter than the minimum only moves the
        // window: no cut, no break.
        const int64_t below = std::min<int64_t>(n, int64_t{minimumBlockSize_} - 1 - currentLength_);
        if (below > 0) {
            fingerprint_.SlideUntil(data, below, [](uint64_t, int64_t) { return false; });
            std::memcpy(buffer_.get() + currentLength_, data, static_cast<size_t>(below));
            currentLength_ += static_cast<int>(below);
            data += below;
            length -= below;
            n -= below;
            if (n == 0) continue;
        }
        bool boundary = false;
        const int start = currentLength_;
        int breakPosition = backupBreakPosition_;
        const int64_t taken = fingerprint_.SlideUntil(data, n, [&](uint64_t fingerprint, int64_t i) {
            if (boundaryTest.Matches(fingerprint)) {
                boundary = true;
                return true;
            }
            // Stored as a block length that includes this byte: start 4095 and i 10 give 4106. A
            // later match replaces an earlier one, which keeps the block as long as possible.
            if ((fingerprint & breakMask) == BoundaryRemainder) breakPosition = start + static_cast<int>(i) + 1;
            return false;
        });
        backupBreakPosition_ = breakPosition;
        std::memcpy(buffer_.get() + currentLength_, data, static_cast<size_t>(taken));
        currentLength_ += static_cast<int>(taken);
        data += taken;
        length -= taken;
        if (boundary) return true;
    }
    return false;
}

// Also ends the stream: after a cut at a break, a second call without new data returns the bytes
// left over. With nothing held, length is 0.
const char* RabinBoundaryFunction::FinalizeBlock(int& length) {
    if (shiftPending_) ShiftBackupBreak();
    if (currentLength_ >= maximumBlockSize_ && backupBreakPosition_ != 0) {
        // The bytes after the break stay and open the next block.
        length = backupBreakPosition_;
        // The move waits for the next call because the caller still has to read the block from
        // buffer_. The returned pointer holds good only until then.
        shiftPending_ = true;
    } else {
        length = currentLength_;
        currentLength_ = 0;
        backupBreakPosition_ = 0;
    }
    // The next block starts with an empty window, so bytes of this one do not influence its cuts.
    fingerprint_.Clear();
    return buffer_.get();
}
