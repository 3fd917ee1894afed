/*
 * Turns bytes into hexadecimal digest text and computes a keyed HMAC. The digest functions share
 * one helper that hashes, encodes and appends, while the HMAC writes raw bytes straight to the
 * caller's buffer.
 */
#include "foundation/KHashUtil.h"

#include <openssl/evp.h>

#include <cstring>

#include "foundation/KCryptoDigests.h"
#include "foundation/KDException.h"
#include "foundation/KEncoding.h"

namespace {

// Null data is accepted when the length is 0. Two hex characters are appended per digest byte, so
// a 16-byte MD5 adds 32.
void AppendDigestHex(const EVP_MD* md, const void* data, size_t length, CStr& out) {
    if (data == nullptr && length != 0) KD_THROW_MSG(xAssertFailed, "0 != data");
    unsigned char digest[EVP_MAX_MD_SIZE];
    const unsigned n = kd_crypto::Digest(md, data, length, digest);
    out += Base16Encode(digest, n);
}

}  // namespace

void CalculateHashString(const void* data, size_t length, CStr& out) {
    AppendDigestHex(kd_crypto::Md5(), data, length, out);
}

void CalculateHashString(const CStr& text, CStr& out) {
    AppendDigestHex(kd_crypto::Md5(), text.GetString(), text.GetLength(), out);
}

void CalculateSHA1String(const void* data, size_t length, CStr& out) {
    AppendDigestHex(kd_crypto::Sha1(), data, length, out);
}

void CalculateSHA1String(const CStr& text, CStr& out) { CalculateHashString(text, out); }

// Both texts end at their first NUL, so binary keys or messages would be cut short. The digest
// buffer must have room for 20 bytes.
void hmac_sha1(const char* message, const char* key, unsigned char* digest) {
    if (digest == nullptr) KD_THROW_MSG(xAssertFailed, "0 != digest");
    const char* m = message ? message : "";
    const char* k = key ? key : "";
    size_t written = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, k, strlen(k), reinterpret_cast<const unsigned char*>(m),
                   strlen(m), digest, 20, &written) ||
        written != 20)
        KD_THROW_MSG(xFailed, "HMAC-SHA1 failed");
}
