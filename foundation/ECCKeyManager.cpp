/*
 * Keeps a dictionary from public key to private key, where a null value marks a key known only by
 * its public half. Verification tries the stored public keys in turn, while signing needs an entry
 * with a private half, chosen by a hint or by being the only one.
 */
#include "foundation/ECCKeyManager.h"

#include "foundation/ECCSignature.h"
#include "foundation/KDException.h"

void ECCKeyManager::AddPublicKey(const char* publicKey) {
    if (publicKey == nullptr || *publicKey == '\0') return;
    m_keys.SetValueForKey(publicKey, nullptr);
}

bool ECCKeyManager::AddPrivateKey(const char* privateKey) {
    if (privateKey == nullptr || *privateKey == '\0') return false;
    const CStr publicKey = ECCPrivateToPublic(privateKey);
    // An empty derived key means that the private key gave no usable public one, so nothing is
    // stored.
    if (publicKey.IsEmpty()) return false;
    m_keys.SetValueForKey(publicKey, new CStr(privateKey));
    return true;
}

bool ECCKeyManager::IsPublicKeyRecognized(const char* publicKey) const { return m_keys.ContainsKey(publicKey); }

bool ECCKeyManager::IsSignatureRecognized(const void* data, size_t length, const char* signature) const {
    for (KeyDict::KeyWalker walk(m_keys); const char* key = walk.Current(); walk.Advance())
        if (ECCVerify(data, length, signature, key)) return true;
    return false;
}

CStr ECCKeyManager::PrivateKeyForHint(const char* hintKey) const {
    // Presence is tested apart from the value, because a public-only entry also yields null; the
    // two cases raise different messages.
    if (!m_keys.ContainsKey(hintKey)) KD_THROW_MSG(xSignError, "Hint key not found in key manager.");
    const CStr* privateKey = m_keys.GetValueForKey(hintKey);
    if (privateKey == nullptr) KD_THROW_MSG(xSignError, "Hint key has no private key.");
    return *privateKey;
}

CStr ECCKeyManager::OnlyPrivateKey() const {
    int found = 0;
    CStr privateKey;
    for (KeyDict::KeyWalker walk(m_keys); const char* key = walk.Current(); walk.Advance()) {
        if (const CStr* value = m_keys.GetValueForKey(key)) {
            ++found;
            privateKey = *value;
        }
    }
    // With two private keys the loop has kept the later one, but the count of 2 throws before it
    // can be returned; a count of 0 throws too.
    if (found != 1) KD_THROW(xSignError, "Expected 1 private key, found %d.", found);
    return privateKey;
}

CStr ECCKeyManager::Sign(const void* data, size_t length, const char* hintKey) const {
    // An empty hint counts as no hint, just like null.
    const CStr privateKey = hintKey && *hintKey ? PrivateKeyForHint(hintKey) : OnlyPrivateKey();
    return ECCSign(data, length, privateKey);
}

std::unique_ptr<KelvorStringArray> ECCKeyManager::GetPublicKeys() const { return m_keys.AllKeys(); }
