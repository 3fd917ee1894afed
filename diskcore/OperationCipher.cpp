/*
 * Encrypts and decrypts transfer data with one of two key streams, and derives keys from arbitrary
 * bytes. The constructor sets up either rc4_ or aes_, and Transform chooses its path by testing
 * rc4_. The stream state advances with the data, so the blocks of a body must pass through one
 * object in their original order.
 */
#include "diskcore/OperationCipher.h"

#include <openssl/evp.h>

#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KLegacyRC4.h"

namespace {

// The cipher only tells OpenSSL how many key bytes to produce, 16 or 32 for the two callers, so
// key must have room for that many.
void BytesToKey(const EVP_CIPHER* cipher, const void* data, size_t length, unsigned char* key) {
    if (length > 0x7FFFFFFF) KD_THROW_MSG(xAssertFailed, "length <= INT_MAX");
    unsigned char iv[EVP_MAX_IV_LENGTH];
    if (EVP_BytesToKey(cipher, EVP_md5(), nullptr, static_cast<const unsigned char*>(data), static_cast<int>(length), 1,
                       key, iv) <= 0)
        KD_THROW_MSG(xFailed, "Key derivation failed");
    OPENSSL_cleanse(iv, sizeof iv);
}

}  // namespace

void DeriveKey16(const void* data, size_t length, unsigned char key[16]) {
    BytesToKey(EVP_aes_128_ecb(), data, length, key);
}

void DeriveKey32(const void* data, size_t length, unsigned char key[32]) {
    BytesToKey(EVP_aes_256_ecb(), data, length, key);
}

void OperationCipher::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

OperationCipher::OperationCipher(CryptType type, const unsigned char* key, const unsigned char* counter) : type_(type) {
    if (type == ctRC4) {
        rc4_ = std::make_unique<kd_crypto::RC4Stream>(key);
    } else if (type == ctAES256) {
        aes_.reset(EVP_CIPHER_CTX_new());
        if (!aes_ || EVP_EncryptInit_ex2(aes_.get(), EVP_aes_256_ctr(), key, counter, nullptr) != 1)
            KD_THROW_MSG(xFailed, "AES set-up failed");
    } else {
        KD_THROW(xAssertFailed, "unknown cipher type %d", static_cast<int>(type));
    }
}

OperationCipher::~OperationCipher() = default;

void OperationCipher::Transform(char* buffer, size_t length) { Transform(buffer, buffer, length); }

void OperationCipher::Transform(const char* in, char* out, size_t length) {
    if (length == 0) return;
    if (rc4_) {
        // The RC4 stream works in place, so the input is copied first and stays unchanged. The two
        // buffers must not partly overlap.
        if (out != in) memcpy(out, in, length);
        rc4_->Transform(out, length);
        return;
    }
    auto* from = reinterpret_cast<const unsigned char*>(in);
    auto* to = reinterpret_cast<unsigned char*>(out);
    while (length > 0) {
        // EVP_EncryptUpdate takes an int length: 3 GiB goes through as three chunks of 1 GiB, and
        // the counter carries on between them.
        const int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
        int n = 0;
        if (EVP_EncryptUpdate(aes_.get(), to, &n, from, chunk) != 1 || n != chunk) KD_THROW_MSG(xFailed, "AES failed");
        from += chunk;
        to += chunk;
        length -= static_cast<size_t>(chunk);
    }
}
