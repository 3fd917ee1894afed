#pragma once

#include "configuration/ConfigStringArray.h"

// A list of secret texts; each "value" holds an encrypted settings text.
class ConfigEncryptedStringArray : public ConfigStringArray {
public:
    explicit ConfigEncryptedStringArray(const char* itemName) : ConfigStringArray(itemName) {}
    ConfigEncryptedStringArray(const ConfigEncryptedStringArray& source, bool keepModified)
        : ConfigStringArray(source, keepModified) {}

protected:
    CStr DecodeText(const char* text, const char* key) override;
    CStr EncodeText(const CStr& text, const char* key) const override;
};
