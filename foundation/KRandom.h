#pragma once
// Random identifiers and numbers from OpenSSL's generator.
// Thread safety: stateless, any thread.
// Failures: GetRandomHexString and GetRandomInt throw xRandomKeyGenerationFailed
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

// A version-4 UUID "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx" (V one of 8, 9, a, b)
// and a NUL; buffer holds at least 38 bytes. Returns 1 on success.
int GetV4UUIDString(char* buffer);
