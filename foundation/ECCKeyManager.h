#pragma once
// ECCKeyManager: the account keys handed out at login. Keys are public keys
// in hexadecimal; each may carry its private key (hexadecimal) when this
// machine may sign with it.
//
// Ownership: owns its key texts.
// Thread safety: any thread; every operation holds the dictionary lock, and a
// walk over the keys holds it from start to end, so keys may be added while
// other threads verify or sign.
// Failures: only Sign throws (xSignError) as described there.

#include <cstddef>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorStringArray.h"
#include "foundation/KelvorStringDict.h"

class ECCKeyManager {
public:
    ECCKeyManager() = default;
    virtual ~ECCKeyManager() = default;
    ECCKeyManager(const ECCKeyManager&) = delete;
    ECCKeyManager& operator=(const ECCKeyManager&) = delete;

    // Stores the key without private key; an existing entry loses its private
    // key. Null or empty is ignored.
    void AddPublicKey(const char* publicKey);
    // Stores ECCPrivateToPublic(privateKey) with the private key. Null, empty
    // or unusable key texts are ignored; answers whether the key was stored.
    bool AddPrivateKey(const char* privateKey);

    // The key is stored (exact, case-sensitive text).
    bool IsPublicKeyRecognized(const char* publicKey) const;
    // The signature verifies with any stored public key.
    bool IsSignatureRecognized(const void* data, size_t length, const char* signature) const;

    // ECCSign with the private key of hintKey, or, without a hint (null or
    // empty), with the one private key stored. Throws xSignError "Hint key not
    // found in key manager." for an unknown hint, "Hint key has no private
    // key." for a hint without private key, and "Expected 1 private key, found
    // %d." when there is no hint and not exactly one private key.
    CStr Sign(const void* data, size_t length, const char* hintKey) const;

    // Every stored public key, in the dictionary's order.
    std::unique_ptr<KelvorStringArray> GetPublicKeys() const;

private:
    using KeyDict = KelvorStringDict<CStr, KFastMutex>;

    CStr PrivateKeyForHint(const char* hintKey) const;
    CStr OnlyPrivateKey() const;

    KeyDict m_keys{true};  // public key -> private key (owned), or null when only the public key is known
};
