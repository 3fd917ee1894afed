/*
 * Runs RC4 through OpenSSL, either over one whole buffer into a string or in place over successive
 * buffers. Both paths take the cipher from a single lazily built context, key an EVP context with
 * it and throw xFailed if a step does not succeed.
 */
#include "foundation/KLegacyRC4.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KOpenSSLHandles.h"

namespace kd_crypto {

namespace {

// Owns the private library context, its two providers and the fetched cipher.
// Released at exit in reverse order, before OpenSSL's own clean-up runs.
class LegacyContext {
public:
    // Members initialise in declaration order, and each step runs only if those before it
    // succeeded. A failure therefore shows up as a null cipher instead of an exception here.
    LegacyContext()
        : m_ctx(OSSL_LIB_CTX_new()),
          m_legacy(m_ctx ? OSSL_PROVIDER_load(m_ctx.get(), "legacy") : nullptr),
          m_default(m_ctx ? OSSL_PROVIDER_load(m_ctx.get(), "default") : nullptr),
          m_rc4(m_legacy && m_default ? EVP_CIPHER_fetch(m_ctx.get(), "RC4", nullptr) : nullptr) {}

    const EVP_CIPHER* Rc4() const { return m_rc4.get(); }

private:
    using LibCtx = std::unique_ptr<OSSL_LIB_CTX, kd_ossl::Deleter<OSSL_LIB_CTX, OSSL_LIB_CTX_free>>;
    struct ProviderUnload {
        void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
    };
    using Provider = std::unique_ptr<OSSL_PROVIDER, ProviderUnload>;

    // Declaration order matters: destruction runs backwards, so the cipher goes first, then the
    // providers, and the context they were loaded into last.
    LibCtx m_ctx;           // private context; nothing else fetches from it
    Provider m_legacy;      // supplies RC4
    Provider m_default;     // supplies what the legacy provider builds on
    kd_ossl::Cipher m_rc4;  // fetched once
};

const EVP_CIPHER* Rc4Cipher() {
    // The static is built once even when threads race to it. A failed load is kept as well, so
    // later calls throw again without retrying.
    static const LegacyContext context;
    if (!context.Rc4()) KD_THROW_MSG(xFailed, "RC4 is not available (legacy provider missing)");
    return context.Rc4();
}

}  // namespace

void RC4Transform(const unsigned char key[16], const void* data, size_t length, CStr& out) {
    if (length == 0) return;
    // EVP_EncryptUpdate takes its length as an int, so a larger value could not be passed in one
    // call.
    if (length > 0x7FFFFFFF) KD_THROW_MSG(xAssertFailed, "length <= INT_MAX");
    kd_ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> result(length);
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), Rc4Cipher(), key, nullptr, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), result.data(), &n, static_cast<const unsigned char*>(data),
                          static_cast<int>(length)) != 1 ||
        static_cast<size_t>(n) != length)
        KD_THROW_MSG(xFailed, "RC4 failed");
    // The result is complete before out changes, so a cipher failure leaves out untouched and data
    // may point into out's own text.
    out.CoreAddChars(reinterpret_cast<const char*>(result.data()), static_cast<unsigned>(n));
}

void RC4Stream::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

RC4Stream::RC4Stream(const unsigned char key[16]) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_EncryptInit_ex2(ctx_.get(), Rc4Cipher(), key, nullptr, nullptr) != 1)
        KD_THROW_MSG(xFailed, "RC4 failed");
}

RC4Stream::~RC4Stream() = default;

void RC4Stream::Transform(void* buffer, size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // Each call's length must fit an int, so long buffers go in pieces of at most 1 GiB:
        // 0xC0000000 bytes take three rounds. The context keeps the key-stream position between
        // them.
        const int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
        int n = 0;
        // A throw here leaves earlier pieces of the buffer already transformed.
        if (EVP_EncryptUpdate(ctx_.get(), bytes, &n, bytes, chunk) != 1 || n != chunk)
            KD_THROW_MSG(xFailed, "RC4 failed");
        bytes += chunk;
        length -= static_cast<size_t>(chunk);
    }
}

}  // namespace kd_crypto
