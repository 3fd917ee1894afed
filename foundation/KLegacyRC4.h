#pragma once
// RC4 for the stored protected-value format only. RC4 lives in OpenSSL's
// legacy provider, which is loaded (with the default provider) into a private
// library context so that no other code of the process can pick up a legacy
// algorithm by accident.
//
// Thread safety: any thread; the context is created once, on first use.
// Failures: throws xFailed when the legacy provider cannot be loaded or the
// cipher fails.

#include <cstddef>

#include "foundation/CStr.h"

namespace kd_crypto {

// RC4 of length bytes under the 16-byte key, appended to out. RC4 is its own
// inverse, so this both encrypts and decrypts.
void RC4Transform(const unsigned char key[16], const void* data, size_t length, CStr& out);

}  // namespace kd_crypto
