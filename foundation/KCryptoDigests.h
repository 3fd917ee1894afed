#pragma once
// The digest algorithms of the crypto helpers, fetched once per process from
// the default provider (a fetch per call would cost more than hashing a
// short text). Thread safety: the returned objects are immutable and shared.

#include <openssl/evp.h>

#include <cstddef>

namespace kd_crypto {

const EVP_MD* Md5();
const EVP_MD* Sha1();

// One-shot digest into out, which holds EVP_MAX_MD_SIZE bytes; returns the digest length.
unsigned Digest(const EVP_MD* md, const void* data, size_t length, unsigned char* out);

}  // namespace kd_crypto
