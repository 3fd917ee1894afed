#pragma once
// Random identifiers and numbers from OpenSSL's generator.
// Thread safety: stateless, any thread.
// Failures: GetRandomHexString, GetRandomInt and GetRandomBytes throw xRandomKeyGenerationFailed
// when the generator fails (their output becomes keys and identifiers, which
// must never be predictable); GetV4UUIDString passes the generator's result on.

#include <cstddef>

// Largest count GetRandomHexString writes.
constexpr int MaxRandomHexLength = 64;

// count (cut to 64) / 2 random bytes as lower-case hexadecimal, then a NUL; an
// odd count loses its last character. buffer holds count + 1 bytes.
void GetRandomHexString(char* buffer, int count);

// Four random bytes.
int GetRandomInt();

// count random bytes into out (keys, salts); throws xRandomKeyGenerationFailed
// rather than hand out bytes the generator did not vouch for.
void GetRandomBytes(unsigned char* out, size_t count);

// A version-4 UUID "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx" (V one of 8, 9, a, b)
// and a NUL; buffer holds at least 38 bytes. Returns 1 on success.
int GetV4UUIDString(char* buffer);
