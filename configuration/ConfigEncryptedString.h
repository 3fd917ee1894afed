#pragma once

#include "configuration/ConfigString.h"

// A secret text setting: plain in memory, saved as "ENCRYPTED:" followed by the
// protected form of the value under the configuration's key. A stored value
// without the prefix is accepted as plain text.
class ConfigEncryptedString : public ConfigString {
public:
    ConfigEncryptedString(const char* itemName, const char* defaultValue) : ConfigString(itemName, defaultValue) {}
    ConfigEncryptedString(const ConfigEncryptedString& source, bool keepModified)
        : ConfigString(source, keepModified) {}

    // "ENCRYPTED:" + protected value when key is not null and value not empty;
    // otherwise the value unchanged.
    static CStr GetEncryptedSettingsString(const char* value, const char* key);

    // The plain value of a stored text. A text that fails to decrypt (wrong or
    // missing key) gives the empty text and a warning report that names only
    // itemName, never the stored text. Never throws.
    static CStr GetDecryptedSettingsString(const char* text, const char* key, const char* itemName);

protected:
    CStr DecodeText(const char* text, const char* key) override;
    CStr EncodeText(const char* key) const override;
};
