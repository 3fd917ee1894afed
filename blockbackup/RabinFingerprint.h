#pragma once
// RabinFingerprint: the rolling fingerprint of the last 128 bytes, a Rabin
// fingerprint over GF(2) modulo a fixed polynomial. After Clear and n bytes
// the fingerprint equals that of the last min(n, 128) bytes preceded by zero
// bytes. The tables and constants are part of the stored data's identity:
// cut points of earlier backups must come out again bit for bit.
//
// Ownership: plain value, no resources.
// Thread safety: one thread at a time; the tables are constant after
// construction.
// Failures: the constructor throws xAssertFailed "d" for the zero polynomial.

#include <cstdint>

class RabinFingerprint {
public:
    static constexpr int WindowSize = 128;
    // The polynomial every backup uses.
    static constexpr uint64_t BackupPolynomial = 0xbfe6b8a5bf378d83ULL;

    // Builds the tables for the polynomial and clears the window.
    explicit RabinFingerprint(uint64_t polynomial);

    // Slides one byte into the window (the oldest leaves) and returns the new
    // fingerprint.
    uint64_t UpdateFingerprint(uint8_t byte) {
        windowPosition_ = (windowPosition_ + 1) & (WindowSize - 1);
        const uint8_t out = window_[windowPosition_];
        window_[windowPosition_] = byte;
        fingerprint_ = Append(fingerprint_ ^ U_[out], byte);
        return fingerprint_;
    }

    // The appending step without a window: fingerprint * x^8 + byte, reduced.
    // Only the low 8 bits of the table index count, so any 64-bit value is safe.
    uint64_t AddByte(uint64_t fingerprint, uint8_t byte) const {
        return ((fingerprint << 8) | byte) ^ T_[(fingerprint >> shift_) & 0xff];
    }

    // Fingerprint 0 and a window of zero bytes; the window position stays.
    void Clear();

    // Slides up to count bytes in, calling stop(fingerprint, index) after each;
    // returns how many bytes went in (up to and including the one stop answered
    // true for). The hot loop of the blocking: state kept in locals.
    template <class Stop>
    int64_t SlideUntil(const uint8_t* bytes, int64_t count, Stop&& stop) {
        uint64_t fingerprint = fingerprint_;
        int position = windowPosition_;
        const int shift = shift_;
        int64_t i = 0;
        while (i < count) {
            const uint8_t byte = bytes[i];
            position = (position + 1) & (WindowSize - 1);
            const uint8_t out = window_[position];
            window_[position] = byte;
            const uint64_t p = fingerprint ^ U_[out];
            // p is reduced (below x^63), so p >> 55 stays inside the table.
            fingerprint = ((p << 8) | byte) ^ T_[p >> shift];
            ++i;
            if (stop(fingerprint, i - 1)) break;
        }
        fingerprint_ = fingerprint;
        windowPosition_ = position;
        return i;
    }

    uint64_t GetFingerprint() const { return fingerprint_; }
    uint64_t GetPolynomial() const { return polynomial_; }
    int GetShift() const { return shift_; }
    uint64_t GetT1() const { return T1_; }
    // sizeshift: x^(8 * 127) modulo the polynomial, the weight of the byte that leaves.
    uint64_t GetSizeShift() const { return sizeShift_; }
    uint64_t GetT(uint8_t j) const { return T_[j]; }
    uint64_t GetU(uint8_t i) const { return U_[i]; }

private:
    uint64_t Append(uint64_t fingerprint, uint8_t byte) const {
        return ((fingerprint << 8) | byte) ^ T_[fingerprint >> shift_];
    }

    uint64_t fingerprint_ = 0;    // fingerprint of the window; 0 after Clear
    int windowPosition_ = -1;     // slot of the newest byte; -1 before the first
    uint64_t U_[256] = {};        // removal of the byte that leaves the window
    uint8_t window_[WindowSize];  // the last 128 bytes, a ring
    int shift_ = 0;               // degree of the polynomial minus 8 (55)
    uint64_t T_[256] = {};        // reduction of the byte shifted out at the top
    uint64_t polynomial_ = 0;     // the modulus
    uint64_t T1_ = 0;             // x^degree modulo the polynomial
    uint64_t sizeShift_ = 0;      // x^(8 * (WindowSize - 1)) modulo the polynomial
};
