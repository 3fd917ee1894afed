/*
 * Turns a plain text into a Base64 text that carries its own salt and key check, and back.
 * Encryption builds the header in a buffer, appends the RC4 output and encodes the whole;
 * decryption decodes, recomputes the check from the stored salt and the given key, and runs RC4
 * only when they agree. Both directions share DeriveRc4Key and CheckText, so a change to either
 * makes stored values unreadable.
 */
#include "foundation/KProtectedString.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "foundation/KCryptoDigests.h"
#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "foundation/KHashUtil.h"
#include "foundation/KLegacyRC4.h"

namespace {

// Together with the 32 check characters this must equal ProtectedHeaderLength.
constexpr unsigned SaltLength = 8;

// The RC4 key: the key derivation of the format (one MD5 round, no salt)
// reduces to the MD5 of the key text.
void DeriveRc4Key(const char* key, unsigned char rc4Key[16]) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    kd_crypto::Digest(kd_crypto::Md5(), key, strlen(key), digest);
    memcpy(rc4Key, digest, 16);
}

// MD5 hexadecimal of salt text followed by key text.
CStr CheckText(const char* salt, unsigned saltLength, const char* key) {
    CStr material;
    material.CoreAddChars(salt, saltLength);
    material += key;
    CStr check;
    CalculateHashString(material, check);
    return check;
}

uint32_t FreshSalt() {
    uint32_t salt = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt), sizeof salt) != 1)
        KD_THROW_MSG(xRandomKeyGenerationFailed, "The random generator failed");
    return salt;
}

}  // namespace

// Empty input returns before a salt is drawn, and also before the key is looked at, so a null key
// throws only for a non-empty text.
CStr EncryptString(const char* plain, const char* key) {
    if (plain == nullptr || *plain == '\0') return CStr();
    return EncryptString(plain, key, FreshSalt());
}

CStr EncryptString(const char* plain, const char* key, uint32_t salt) {
    if (key == nullptr) KD_THROW_MSG(xAssertFailed, "0 != key");
    if (plain == nullptr || *plain == '\0') return CStr();
    char saltText[SaltLength + 1];
    // Zero padding keeps the salt at its fixed width: 0x2f becomes "0000002f".
    snprintf(saltText, sizeof saltText, "%08x", salt);
    CStr raw;
    raw.CoreAddChars(saltText, SaltLength);
    raw += CheckText(saltText, SaltLength, key);
    unsigned char rc4Key[16];
    DeriveRc4Key(key, rc4Key);
    // The output lands behind the 40 header bytes and may contain NULs, hence the explicit length
    // in the encoding step.
    kd_crypto::RC4Transform(rc4Key, plain, strlen(plain), raw);
    return Base64EncodeStr(raw.GetString(), raw.GetLength());
}

bool DecryptString(const char* protectedText, const char* key, CStr& out) {
    if (protectedText == nullptr || *protectedText == '\0') {
        out.Empty();
        return true;
    }
    if (key == nullptr) return false;
    const CStr raw = Base64DecodeStr(protectedText);
    // Guards the fixed-offset reads below; exactly 40 bytes is accepted and decrypts to an empty
    // text.
    if (raw.GetLength() < ProtectedHeaderLength) return false;
    // The salt is followed directly by the check text, not by a NUL, so its length is passed
    // along.
    const CStr check = CheckText(raw.GetString(), SaltLength, key);
    if (memcmp(check.GetString(), raw.GetString() + SaltLength, check.GetLength()) != 0) return false;
    unsigned char rc4Key[16];
    DeriveRc4Key(key, rc4Key);
    CStr plain;
    // RC4 XORs with a key stream, so the same transform decrypts.
    kd_crypto::RC4Transform(rc4Key, raw.GetString() + ProtectedHeaderLength, raw.GetLength() - ProtectedHeaderLength,
                            plain);
    out = plain;
    return true;
}
