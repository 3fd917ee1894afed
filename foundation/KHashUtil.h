#pragma once
// One-shot digests in lower-case hexadecimal and the HMAC-SHA1 of request
// signatures. Thread safety: stateless, any thread.
// Failures: a null data pointer with a non-zero length throws xAssertFailed.

#include <cstddef>

#include "foundation/CStr.h"

// Appends the 32-character MD5 of the bytes to out (out is not cleared).
void CalculateHashString(const void* data, size_t length, CStr& out);
// The same over the string's whole length (inner NUL bytes included).
void CalculateHashString(const CStr& text, CStr& out);

// Appends the 40-character SHA-1 of the bytes to out.
void CalculateSHA1String(const void* data, size_t length, CStr& out);
// Appends the 32-character MD5 (not SHA-1) of the string: names of stored
// shared files are formed with it and keep their 32-character form.
void CalculateSHA1String(const CStr& text, CStr& out);

// HMAC-SHA1 of the NUL-terminated message under the NUL-terminated key, as
// 20 bytes into digest. Null texts count as empty.
void hmac_sha1(const char* message, const char* key, unsigned char* digest);
