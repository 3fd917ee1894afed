/*
 * Converts secret settings between their plain form in memory and their prefixed, protected form
 * in the file. Loading goes through DecodeText and saving through EncodeText, both thin wrappers
 * around the static functions. The prefix alone tells a protected text from a plain one.
 */
#include "configuration/ConfigEncryptedString.h"

#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KProtectedString.h"

namespace {
constexpr const char kEncryptedPrefix[] = "ENCRYPTED:";
// sizeof counts the terminating null, which must not take part in the prefix comparison.
constexpr size_t kEncryptedPrefixLength = sizeof(kEncryptedPrefix) - 1;

void ReportDecryptionFailure(const char* itemName) {
    if (kelvorDebugLevel <= 2) return;
    // Built for the report only, never thrown. It names the setting, never the
    // stored text: that is a secret under a key this process does not hold.
    KDException report =
        CreateKDException(xSettingsDecryptionFailed, "Failed to decrypt configuration setting: %s",
                          "xSettingsDecryptionFailed", __FILE__, __LINE__, "", itemName != nullptr ? itemName : "");
    ExternDebugPrintException(etWarning, report, "");
}
}  // namespace

CStr ConfigEncryptedString::GetEncryptedSettingsString(const char* value, const char* key) {
    // Without a key the secret is returned, and so saved, as plain text.
    if (key == nullptr || value == nullptr || value[0] == '\0') return CStr(value);
    CStr result(kEncryptedPrefix);
    result += EncryptString(value, key);
    return result;
}

CStr ConfigEncryptedString::GetDecryptedSettingsString(const char* text, const char* key, const char* itemName) {
    if (text == nullptr) return CStr();
    if (std::strncmp(text, kEncryptedPrefix, kEncryptedPrefixLength) != 0) return CStr(text);
    CStr plain;
    // A null key skips decryption and ends in the same report and empty result as a failed one.
    if (key != nullptr && DecryptString(text + kEncryptedPrefixLength, key, plain)) return plain;
    ReportDecryptionFailure(itemName);
    return CStr();
}

CStr ConfigEncryptedString::DecodeText(const char* text, const char* key) {
    return GetDecryptedSettingsString(text, key, name);
}

CStr ConfigEncryptedString::EncodeText(const char* key) const { return GetEncryptedSettingsString(value, key); }
