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

const EVP_MD* Md5() {
    static const kd_ossl::Md md = Fetch("MD5");
    return md.get();
}

const EVP_MD* Sha1() {
    static const kd_ossl::Md md = Fetch("SHA1");
    return md.get();
}

unsigned Digest(const EVP_MD* md, const void* data, size_t length, unsigned char* out) {
    unsigned n = 0;
    if (EVP_Digest(data, length, out, &n, md, nullptr) != 1) KD_THROW_MSG(xFailed, "Digest failed");
    return n;
}

}  // namespace kd_crypto
