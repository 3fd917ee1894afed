// The cipher of an ActiveOperation: key material, derivation and transform.

#include <openssl/crypto.h>

#include <cctype>
#include <cstring>
#include <string>

#include "diskcore/ActiveOperation.h"
#include "diskcore/OperationCipher.h"
#include "foundation/KDException.h"
#include "foundation/MD5Helper.h"

namespace {

// One less than the total, so even a 2000-byte key leaves room for one byte of salt.
constexpr size_t MaxKeyMaterialKey = 1023;  // key bytes that reach the material
constexpr size_t MaxKeyMaterial = 1024;     // key and salt together

// Wipes the material when the set-up ends, however it ends.
struct MaterialGuard {
    // Declared after the string it refers to, the guard is destroyed first and wipes the text
    // while it still exists.
    std::string& text;
    ~MaterialGuard() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

}  // namespace

void ActiveOperation::InitCrypt(const char* key, const char* salt, CryptType cipherType) {
    if (key == nullptr || (cipherType != ctRC4 && cipherType != ctAES256)) return;
    if (salt == nullptr) salt = path ? path : "";

    std::string material;
    MaterialGuard guard{material};
    // Reserving the full size keeps the appends from reallocating, which would leave an unwiped
    // copy of the key in freed memory.
    material.reserve(MaxKeyMaterial);
    material.append(key, strnlen(key, MaxKeyMaterialKey));
    for (const char* c = salt; *c && material.size() < MaxKeyMaterial; ++c)
        material.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));

    unsigned char derived[32];
    unsigned char counter[16] = {};
    // RC4 takes 16 derived bytes and leaves the counter zero. For AES the counter hashes the salt
    // before lower-casing, so "A.txt" and "a.txt" share a key but start at different counters.
    if (cipherType == ctRC4) {
        DeriveKey16(material.data(), material.size(), derived);
    } else {
        DeriveKey32(material.data(), material.size(), derived);
        MD5Helper digest;
        digest.UpdateHash(salt, static_cast<int64_t>(strlen(salt)));
        digest.FinalizeHash(counter);
    }
    try {
        cipher_ = std::make_unique<OperationCipher>(cipherType, derived, counter);
    } catch (...) {
        OPENSSL_cleanse(derived, sizeof derived);
        throw;
    }
    OPENSSL_cleanse(derived, sizeof derived);
    // Reached only after the cipher is built, so a throw leaves the earlier type in place.
    cryptType = cipherType;
}

void ActiveOperation::Encrypt(char* buffer, int length) {
    if (cipher_ && buffer && length > 0) cipher_->Transform(buffer, static_cast<size_t>(length));
}

// RC4 and AES in counter mode combine data with a key stream, so the same transform reverses
// itself, provided the bytes come in the same order.
void ActiveOperation::Decrypt(char* buffer, int length) { Encrypt(buffer, length); }

void ActiveOperation::DecryptTo(const char* in, char* out, int length) {
    if (length <= 0) return;
    if (cipher_)
        cipher_->Transform(in, out, static_cast<size_t>(length));
    else if (out != in)
        memcpy(out, in, static_cast<size_t>(length));
}
