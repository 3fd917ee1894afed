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
#include <memory>

#include "foundation/CStr.h"

struct evp_cipher_ctx_st;

namespace kd_crypto {

// RC4 of length bytes under the 16-byte key, appended to out. RC4 is its own
// inverse, so this both encrypts and decrypts.
void RC4Transform(const unsigned char key[16], const void* data, size_t length, CStr& out);

// RC4 over a stream of buffers: the key-stream position carries from one
// Transform to the next, so a body may be processed in blocks of any size.
// One thread at a time; not copyable.
class RC4Stream {
public:
    explicit RC4Stream(const unsigned char key[16]);
    ~RC4Stream();
    RC4Stream(const RC4Stream&) = delete;
    RC4Stream& operator=(const RC4Stream&) = delete;

    // In place; throws xFailed when the cipher fails.
    void Transform(void* buffer, size_t length);

private:
    struct CtxFree {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;  // keyed cipher state, position inside
};

}  // namespace kd_crypto
