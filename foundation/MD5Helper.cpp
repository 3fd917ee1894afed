/*
 * Computes MD5 digests piece by piece on an OpenSSL context that is allocated at first use and
 * kept for later digests. UpdateHash starts a digest when none is active, and UpdateHashFromFile
 * passes file blocks through it, so memory and file content can join in one digest. FinalizeHash
 * ends the digest, and the next update begins a new one.
 */
#include "foundation/MD5Helper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "foundation/KCryptoDigests.h"
#include "foundation/KDException.h"
#include "foundation/KEncoding.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

void MD5Helper::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

MD5Helper::MD5Helper() = default;

MD5Helper::~MD5Helper() { Reset(); }

void MD5Helper::Reset() {
    // Clearing the flag is enough: the next UpdateHash initialises the context again, which
    // discards what it had hashed.
    m_active = false;
    m_total = 0;
}

void MD5Helper::UpdateHash(const void* data, int64_t length) {
    // Signed, so that a failed read's -1 is caught here instead of read as a huge size.
    if (length < 0) KD_THROW_MSG(xAssertFailed, "length >= 0");
    if (data == nullptr && length != 0) KD_THROW_MSG(xAssertFailed, "0 != data");
    if (!m_active) {
        if (!m_ctx) m_ctx.reset(EVP_MD_CTX_new());
        if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), kd_crypto::Md5(), nullptr) != 1)
            KD_THROW_MSG(xFailed, "MD5 digest could not be started");
        m_active = true;
    }
    EVP_DigestUpdate(m_ctx.get(), data, static_cast<size_t>(length));
    m_total += length;
}

bool MD5Helper::UpdateHashFromFile(const char* path) {
    std::unique_ptr<FILE, FileCloser> file(path ? fopen(path, "rb") : nullptr);
    if (!file) return false;
    std::vector<unsigned char> buffer(FileReadSize);
    for (;;) {
        const size_t n = fread(buffer.data(), 1, buffer.size(), file.get());
        if (n == 0) break;
        // Blocks read before an error are already in the digest and the total, so after a false
        // result Reset is needed before hashing anything else.
        UpdateHash(buffer.data(), static_cast<int64_t>(n));
    }
    // A read error must not pass for the end of the file.
    return ferror(file.get()) == 0;
}

void MD5Helper::FinalizeHash(unsigned char* digest) {
    unsigned char result[DigestLength];
    if (m_active) {
        EVP_DigestFinal_ex(m_ctx.get(), result, nullptr);
        m_active = false;
    } else {
        // The context may not exist yet, so the digest of empty input comes from a one-shot call
        // that does not use it.
        EVP_Digest(nullptr, 0, result, nullptr, kd_crypto::Md5(), nullptr);
    }
    if (digest) std::copy(result, result + DigestLength, digest);
}

CStr MD5Helper::FinalizeHashHex() {
    unsigned char digest[DigestLength];
    FinalizeHash(digest);
    return Base16Encode(digest, DigestLength);
}
