#include "foundation/KCryptoDigests.h"

#include "foundation/KDException.h"
#include "foundation/KOpenSSLHandles.h"

namespace kd_crypto {

namespace {

kd_ossl::Md Fetch(const char* name) {
    kd_ossl::Md md(EVP_MD_fetch(nullptr, name, nullptr));
    if (!md) KD_THROW(xFailed, "Digest %s is not available", name);
    return md;
}

}  // namespace

// Kept for the whole process, never freed at exit: a detached thread (the
// online check's recheck) may still be hashing while the process ends.
const EVP_MD* Md5() {
    static const EVP_MD* const md = Fetch("MD5").release();
    return md;
}

const EVP_MD* Sha1() {
    static const EVP_MD* const md = Fetch("SHA1").release();
    return md;
}

unsigned Digest(const EVP_MD* md, const void* data, size_t length, unsigned char* out) {
    unsigned n = 0;
    if (EVP_Digest(data, length, out, &n, md, nullptr) != 1) KD_THROW_MSG(xFailed, "Digest failed");
    return n;
}

}  // namespace kd_crypto
