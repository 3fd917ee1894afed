/*
 * Draws bytes from RAND_bytes and hands them out raw, as an int, as hexadecimal or as a UUID. The
 * first three forms go through RandomBytes, which throws on failure; the UUID function calls the
 * generator itself so that it can return the result.
 */
#include "foundation/KRandom.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"

namespace {

void RandomBytes(unsigned char* out, int count) {
    if (RAND_bytes(out, count) != 1) KD_THROW_MSG(xRandomKeyGenerationFailed, "The random generator failed");
}

}  // namespace

void GetRandomHexString(char* buffer, int count) {
    if (buffer == nullptr) KD_THROW_MSG(xAssertFailed, "0 != buffer");
    if (count > MaxRandomHexLength) count = MaxRandomHexLength;
    // Two characters per byte: a count of 7 gives 3 bytes, 6 characters and the NUL. Zero or
    // negative counts give no bytes.
    const int bytes = count > 0 ? count / 2 : 0;
    unsigned char random[MaxRandomHexLength / 2];
    if (bytes > 0) RandomBytes(random, bytes);
    Base16Encode(random, static_cast<size_t>(bytes)).CopyTo(buffer, static_cast<unsigned>(2 * bytes + 1));
}

int GetRandomInt() {
    int value = 0;
    RandomBytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return value;
}

void GetRandomBytes(unsigned char* out, size_t count) {
    if (count == 0) return;
    if (out == nullptr) KD_THROW_MSG(xAssertFailed, "0 != out");
    while (count > 0) {
        // RAND_bytes takes an int count, so larger requests are split into pieces that fit.
        const int chunk = count > 0x40000000 ? 0x40000000 : static_cast<int>(count);
        RandomBytes(out, chunk);
        out += chunk;
        count -= static_cast<size_t>(chunk);
    }
}

// The text is written whatever the generator answered, so callers must check for 1 before using
// it.
int GetV4UUIDString(char* buffer) {
    if (buffer == nullptr) KD_THROW_MSG(xAssertFailed, "0 != buffer");
    unsigned char u[16] = {};
    const int result = RAND_bytes(u, sizeof u);
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits: 0xFF becomes 0xBF, so this digit is 8 to b.
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Widening to unsigned first keeps the shift by 24 out of the sign bit of int.
    const unsigned first = (unsigned{u[0]} << 24) | (unsigned{u[1]} << 16) | (unsigned{u[2]} << 8) | u[3];
    snprintf(buffer, 38, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", first, (unsigned{u[4]} << 8) | u[5],
             (unsigned{u[6]} << 8) | u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return result;
}
