/*
 * Opens settings texts that arrive encrypted and builds the protected document form. Both unwrap
 * functions assign their argument as the last step, once decryption has succeeded. The document
 * has two layers: a random data key encrypts the text, and copies of that key are encrypted under
 * the user's key, the machine's key or both. Reading runs the other way, first a copy of the data
 * key and then the text.
 */
#include "configuration/ProtectedSettings.h"

#include "configuration/SettingsProtectionKey.h"
#include "foundation/KDException.h"
#include "foundation/KMachineKey.h"
#include "foundation/KProtectedString.h"
#include "foundation/KRandom.h"
#include "foundation/KXMLDoc.h"

namespace {

// Bits of securityFlags: 6 writes both copies, and at least one must be set for RecoverDataKey to
// have something to open.
constexpr int kProtectWithUserKey = 2;
constexpr int kProtectWithMachineKey = 4;

// The data key from whichever of the two wrapped copies opens.
bool RecoverDataKey(KXMLElement* userKey, KXMLElement* machineKey, const char* password, CStr& dataKey) {
    const char* userText = userKey->GetData();
    // An empty element means that no copy was made for this key. When the user copy is absent or
    // does not open, the machine copy is still tried.
    if (userText[0] != '\0' && password != nullptr && DecryptString(userText, password, dataKey)) {
        return true;
    }
    const char* machineText = machineKey->GetData();
    return machineText[0] != '\0' && DecryptString(machineText, GetMachineKey(), dataKey);
}

}  // namespace

bool IsKeyWrappedSettingsText(const CStr& text) { return text.StartsWith("PROTECT-"); }

void UnwrapKeyWrappedSettingsText(CStr& text, const char* password) {
    CStr key = SettingsProtectionKey::Get();
    // This test must precede the append below, or a start-up password alone would pass for a key.
    if (key.IsEmpty()) KD_THROW_MSG(xSettingsPasswordInvalid, "");
    if (text.StartsWith("PROTECT-STARTUP:") && password != nullptr) key += password;
    // The first colon ends the kind; without one, the whole text is tried as the payload.
    int colon = text.Find(':', 0);
    CStr payload;
    if (colon < 0) {
        payload = text;
    } else {
        text.GetMiddle(static_cast<unsigned>(colon) + 1, text.GetLength(), payload);
    }
    CStr plain;
    if (!DecryptString(payload, key, plain)) KD_THROW_MSG(xSettingsPasswordInvalid, "");
    text = plain;
}

void UnwrapProtectedSettingsDocument(CStr& text, const char* password) {
    KXMLDoc document;
    // Text that is not a complete protected document returns unchanged from these early exits;
    // only failed decryption throws.
    if (document.ParseDocument(text, false) != 1) return;
    KXMLElement* root = document.GetRootElement();
    if (root == nullptr || !(root->name == "protectedConfig")) return;
    KXMLElement* userKey = root->GetChildByName("userKey");
    KXMLElement* machineKey = root->GetChildByName("machineKey");
    KXMLElement* configData = root->GetChildByName("configData");
    if (userKey == nullptr || machineKey == nullptr || configData == nullptr) return;
    CStr dataKey;
    if (!RecoverDataKey(userKey, machineKey, password, dataKey)) {
        KD_THROW_MSG(xSettingsPasswordInvalid, "Bad user or machine key");
    }
    CStr plain;
    if (!DecryptString(configData->GetData(), dataKey, plain)) {
        KD_THROW_MSG(xSettingsPasswordInvalid, "Bad settings decryption key");
    }
    text = plain;
}

CStr WrapProtectedSettingsDocument(const CStr& text, int securityFlags, const CStr& userKey) {
    // 32 hexadecimal characters and the terminating zero, drawn anew on each call.
    char dataKey[33];
    GetRandomHexString(dataKey, 32);
    KXMLDoc document;
    KXMLElement* root = document.AddElement(nullptr, "protectedConfig", nullptr, nullptr);
    CStr userCopy = (securityFlags & kProtectWithUserKey) ? EncryptString(dataKey, userKey) : CStr();
    CStr machineCopy = (securityFlags & kProtectWithMachineKey) ? EncryptString(dataKey, GetMachineKey()) : CStr();
    // Both key elements are added even when empty, because the unwrap function takes a document
    // lacking one for ordinary text.
    root->AddChild("userKey", userCopy, nullptr);
    root->AddChild("machineKey", machineCopy, nullptr);
    root->AddChild("configData", EncryptString(text, dataKey), nullptr);
    return document.Encode();
}
