#pragma once
// OperationCipher: the key stream of one transfer, RC4 or AES-256 in counter
// mode. Encryption and decryption are the same operation; the key-stream
// position carries from one Transform to the next, so a body may arrive in
// blocks of any size. The AES counter is one 128-bit big-endian number
// incremented once per 16-byte block.
//
// Both ciphers are unauthenticated: a changed stored byte decrypts to a
// changed byte without notice. The stored format of other clients fixes that.
//
// Ownership: owns its OpenSSL state. Not copyable.
// Thread safety: one thread at a time (the thread running the transfer).
// Failures: xFailed when OpenSSL fails.

#include <cstddef>
#include <memory>

#include "diskcore/CryptType.h"

namespace kd_crypto {
class RC4Stream;
}
struct evp_cipher_ctx_st;

class OperationCipher {
public:
    // ctRC4: key holds 16 bytes, counter is ignored. ctAES256: key holds 32
    // bytes, counter 16. Other types throw xAssertFailed.
    OperationCipher(CryptType type, const unsigned char* key, const unsigned char* counter);
    ~OperationCipher();
    OperationCipher(const OperationCipher&) = delete;
    OperationCipher& operator=(const OperationCipher&) = delete;

    // In place.
    void Transform(char* buffer, size_t length);
    // From in to out (same length; they may be the same buffer).
    void Transform(const char* in, char* out, size_t length);
    CryptType Type() const { return type_; }

private:
    struct CtxFree {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };

    CryptType type_;                                   // which of the two below is set
    std::unique_ptr<kd_crypto::RC4Stream> rc4_;        // RC4 state
    std::unique_ptr<evp_cipher_ctx_st, CtxFree> aes_;  // AES-256-CTR state
};

// The derivation every client uses: OpenSSL's EVP_BytesToKey with MD5, no
// salt and one round. The 16-byte form is MD5(data); the 32-byte form is
// MD5(data) followed by MD5(MD5(data) data).
void DeriveKey16(const void* data, size_t length, unsigned char key[16]);
void DeriveKey32(const void* data, size_t length, unsigned char key[32]);
