#pragma once
// ECDSA signatures with keys in hexadecimal text.
//
// Key texts: a private key is the hexadecimal secret scalar; a public key is
// the hexadecimal encoding of a curve point ("02"/"03" + x compressed, "04" +
// x + y uncompressed). The curve follows from the text length: a private key
// of n digits has 4n bits, an uncompressed public key (4n - 8) / 2, any other
// public key 4n - 8; 192 bits select prime192v1, 256 bits prime256v1 and any
// other length secp128r1.
//
// Thread safety: stateless, any thread.
// Failures: never throw; a key text that is not hexadecimal, has an odd
// number of digits (public keys), does not fit its curve or is not a valid
// point gives an empty text or false.

#include <cstddef>

#include "foundation/CStr.h"

// Standard Base64 of the DER-encoded ECDSA signature of the bytes, which are
// signed as they are (as the digest; nothing is hashed here). Empty when the
// key text is unusable or signing fails.
CStr ECCSign(const void* data, size_t length, const char* privateKey);

// True only when the Base64 DER signature verifies over the bytes under the public key.
bool ECCVerify(const void* data, size_t length, const char* signature, const char* publicKey);

// The public point d x G of the private key, compressed, in upper-case
// hexadecimal; empty when the key text is unusable.
CStr ECCPrivateToPublic(const char* privateKey);
