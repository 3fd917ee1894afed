#pragma once
// KeyManager: the key set of one online disk. The default key (the storage
// secret key, used by the oldest objects), the encryption key of new objects
// (empty: new objects are stored as is), every key that may decrypt a stored
// object, and the file-name key of encrypted names.
//
// A stored object names its key only by a salted key hash: the 32-bit salt
// as "%08x", then the MD5 hex of the four salt bytes (big-endian; a second
// accepted form is little-endian) followed by the key bytes. The hash is one
// MD5 pass, so it is a fast offline test of a guessed key; other clients
// read and write exactly this form.
//
// Thread safety: every method takes the set's lock; SetKeys may run while
// other threads look keys up, and they see either the old or the new set.
// Failures: 38 xInvalidEncryptionHeader (hash not 40 characters), 39
// xUnknownEncryptionKey (no key matches), 90 xAssertFailed (file-name
// encryption without a key). Keys never appear in a message.

#include <cstdint>
#include <functional>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorStringArray.h"

class KeyManager {
public:
    static constexpr unsigned MaxHashedKey = 1031;  // key bytes a key hash covers
    static constexpr unsigned KeyHashLength = 40;

    KeyManager();
    ~KeyManager();
    KeyManager(const KeyManager&) = delete;
    KeyManager& operator=(const KeyManager&) = delete;

    // Replaces the set: decryption candidates become the default key, the
    // encryption key and each older key (null: none), in that order. With
    // encryptFileNames the file-name key must be non-empty.
    void SetKeys(const CStr& defaultKey, const CStr& encryptionKey, const KelvorArray<CStr, KNullMutex>* olderKeys,
                 bool encryptFileNames, const char* fileNameKey);

    // The 40-character key hash of key (null: the current encryption key).
    CStr CreateSaltedKeyHash(uint32_t salt, const char* key, bool littleEndian) const;
    // The decryption key that made hash, in candidate order, either byte order.
    CStr GetKeyFromKeyHash(const char* hash) const;

    // Offers each decryption candidate in order (default, encryption, older
    // keys; empty ones skipped) until accept answers true; false when none
    // was accepted. accept runs on copies, outside the lock, and must keep the
    // key out of every message.
    bool FindDecryptionKey(const std::function<bool(const CStr& key)>& accept) const;

    CStr GetDefaultKey() const;
    CStr GetEncryptionKey() const;
    bool HasEncryptionKey() const;
    bool GetEncryptFileNames() const;
    // The 32-byte AES-256 key of encrypted names; false when names are not
    // encrypted. The name cipher builds its schedules from it.
    bool GetFileNameKey(unsigned char key[32]) const;

    // The key hash of key with explicit length (no lock; no key set).
    static CStr KeyHash(uint32_t salt, const char* key, size_t length, bool littleEndian);

private:
    mutable KFastMutex lock_;             // guards everything below
    CStr defaultKey_;                     // storage secret key; always a candidate
    CStr encryptionKey_;                  // key of new objects, empty for none
    KelvorStringArray decryptionKeys_;    // default, encryption, older keys
    bool encryptFileNames_ = false;       // names are encrypted
    unsigned char fileNameKey_[32] = {};  // derived file-name key, valid with encryptFileNames_
};
