#pragma once
// The stream cipher of one stored object.

#include <cstdint>

enum CryptType : int32_t {
    ctNone = 0,    // stored as is
    ctRC4 = 1,     // RC4, 16-byte key
    ctAES256 = 2,  // AES-256 in counter mode
};
