/*
 * Holds a disk's keys and matches stored key hashes against them. SetKeys replaces the whole set
 * under the lock, and the lookups take the same lock and hand out detached copies. Hashes are made
 * and checked by the same digest routine, so both sides agree on salt order and key length.
 * GetKeyFromKeyHash finds a key by its hash, while FindDecryptionKey lets the caller test the
 * candidates itself.
 */
#include "diskcore/KeyManager.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diskcore/OperationCipher.h"
#include "foundation/KDException.h"
#include "foundation/KelvorScopedLock.h"
#include "foundation/MD5Helper.h"

namespace {

// A copy with its own text, so the caller never shares a descriptor that a
// later SetKeys changes.
CStr Detached(const CStr& text) {
    CStr copy(text.Len() + 1);
    copy.CoreAddChars(text.GetString(), text.Len());
    return copy;
}

// Writes the MD5 of salt and key as 32 lowercase hex digits and a terminator. Salt 0x01020304 is
// fed as bytes 01 02 03 04, or as 04 03 02 01 when littleEndian is set.
void DigestHex(MD5Helper& md5, uint32_t salt, const char* key, size_t length, bool littleEndian, char out[33]) {
    unsigned char saltBytes[4];
    for (int i = 0; i < 4; ++i) {
        const int shift = littleEndian ? 8 * i : 8 * (3 - i);
        saltBytes[i] = static_cast<unsigned char>(salt >> shift);
    }
    // Bytes past the limit don't count, so keys that agree in their first 1031 bytes have the same
    // hash.
    if (length > KeyManager::MaxHashedKey) length = KeyManager::MaxHashedKey;
    md5.UpdateHash(saltBytes, 4);
    md5.UpdateHash(key, static_cast<int64_t>(length));
    unsigned char digest[16];
    md5.FinalizeHash(digest);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = 0;
}

}  // namespace

KeyManager::KeyManager() : decryptionKeys_(50, 25) {}

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
KeyManager::~KeyManager() { OPENSSL_cleanse(fileNameKey_, sizeof fileNameKey_); }

void KeyManager::SetKeys(const CStr& defaultKey, const CStr& encryptionKey,
                         const KelvorArray<CStr, KNullMutex>* olderKeys, bool encryptFileNames,
                         const char* fileNameKey) {
    // Checked before any member changes, so a rejected call leaves the old set in force.
    if (encryptFileNames && (fileNameKey == nullptr || fileNameKey[0] == 0))
        KD_THROW_MSG(xAssertFailed, "filenameEncryptionKey != NULL && strlen(filenameEncryptionKey) > 0");
    // Stays all zero when names are not encrypted, and the copy below then overwrites the previous
    // file-name key. Deriving before taking the lock keeps that work from holding up lookups.
    unsigned char derived[32] = {};
    if (encryptFileNames) DeriveKey32(fileNameKey, strlen(fileNameKey), derived);

    KelvorScopedLock guard(lock_);
    defaultKey_ = Detached(defaultKey);
    encryptionKey_ = Detached(encryptionKey);
    encryptFileNames_ = encryptFileNames;
    memcpy(fileNameKey_, derived, sizeof fileNameKey_);
    OPENSSL_cleanse(derived, sizeof derived);
    // The order of the appends is the order in which lookups try the keys. An empty encryption key
    // still takes its place, so two older keys always give four entries.
    decryptionKeys_.Clear(true);
    decryptionKeys_.Append(defaultKey_);
    decryptionKeys_.Append(encryptionKey_);
    if (olderKeys) {
        for (int i = 0; i < olderKeys->Count(); ++i) {
            const CStr* key = olderKeys->GetAt(i);
            decryptionKeys_.Append(key ? Detached(*key) : CStr());
        }
    }
}

CStr KeyManager::KeyHash(uint32_t salt, const char* key, size_t length, bool littleEndian) {
    MD5Helper md5;
    char hex[33];
    DigestHex(md5, salt, key ? key : "", key ? length : 0, littleEndian, hex);
    char text[KeyHashLength + 1];
    // Eight salt digits and 32 digest digits make the 40 characters, with one more byte for the
    // terminator.
    snprintf(text, sizeof text, "%08x%s", salt, hex);
    return CStr(text);
}

// A given key is hashed without the lock. The set's own key is hashed while the lock is held, so
// SetKeys can't change its text midway.
CStr KeyManager::CreateSaltedKeyHash(uint32_t salt, const char* key, bool littleEndian) const {
    if (key) return KeyHash(salt, key, strlen(key), littleEndian);
    KelvorScopedLock guard(lock_);
    return KeyHash(salt, encryptionKey_.GetString(), strlen(encryptionKey_.GetString()), littleEndian);
}

CStr KeyManager::GetKeyFromKeyHash(const char* hash) const {
    if (hash == nullptr || strlen(hash) != KeyHashLength) KD_THROW_MSG(xInvalidEncryptionHeader, "");
    char saltText[9];
    memcpy(saltText, hash, 8);
    saltText[8] = 0;
    const auto salt = static_cast<uint32_t>(strtoul(saltText, nullptr, 16));
    // The salt part of every candidate's hash is the same text; when it
    // differs from the hash's, no key can match exactly.
    char expectedSalt[9];
    snprintf(expectedSalt, sizeof expectedSalt, "%08x", salt);
    // The salt is parsed and printed again to test its form. A hash starting "0000ABCD" prints
    // back as "0000abcd", so it goes straight to the error below without hashing a single key.
    if (memcmp(expectedSalt, hash, 8) == 0) {
        MD5Helper md5;
        char hex[33];
        KelvorScopedLock guard(lock_);
        for (int i = 0; i < decryptionKeys_.Count(); ++i) {
            const CStr* key = decryptionKeys_.GetAt(i);
            if (key == nullptr) continue;
            const char* text = key->GetString();
            // Big-endian is tried first for each key, then little-endian, before moving on to the
            // next key.
            for (const bool littleEndian : {false, true}) {
                DigestHex(md5, salt, text, strlen(text), littleEndian, hex);
                if (memcmp(hex, hash + 8, 32) == 0) return Detached(*key);
            }
        }
    }
    KD_THROW_MSG(xUnknownEncryptionKey, "The decryption key required for this file was not found");
}

bool KeyManager::FindDecryptionKey(const std::function<bool(const CStr& key)>& accept) const {
    // The candidates are copied so that accept runs without the lock. It may be slow or call back
    // into this object, and a SetKeys in the meantime doesn't affect the keys being offered.
    std::vector<CStr> candidates;
    {
        KelvorScopedLock guard(lock_);
        for (int i = 0; i < decryptionKeys_.Count(); ++i) {
            const CStr* key = decryptionKeys_.GetAt(i);
            if (key != nullptr && key->NotEmpty()) candidates.push_back(Detached(*key));
        }
    }
    for (const CStr& key : candidates)
        if (accept(key)) return true;
    return false;
}

CStr KeyManager::GetDefaultKey() const {
    KelvorScopedLock guard(lock_);
    return Detached(defaultKey_);
}

CStr KeyManager::GetEncryptionKey() const {
    KelvorScopedLock guard(lock_);
    return Detached(encryptionKey_);
}

bool KeyManager::HasEncryptionKey() const {
    KelvorScopedLock guard(lock_);
    return encryptionKey_.NotEmpty();
}

bool KeyManager::GetEncryptFileNames() const {
    KelvorScopedLock guard(lock_);
    return encryptFileNames_;
}

bool KeyManager::GetFileNameKey(unsigned char key[32]) const {
    KelvorScopedLock guard(lock_);
    // The flag and the key are read under one lock, so they belong to the same set. On false the
    // caller's buffer is left untouched.
    if (!encryptFileNames_) return false;
    memcpy(key, fileNameKey_, sizeof fileNameKey_);
    return true;
}
