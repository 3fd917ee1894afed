#pragma once

#include "configuration/ConfigString.h"
#include "foundation/KSettingsProtection.h"

// A text setting that may be stored as "PROTECTED:" followed by the platform's
// settings protection of the value (on this platform the value itself). Loads
// read both forms; the two-argument save writes the plain value.
class ConfigProtectedString : public ConfigString {
public:
    ConfigProtectedString(const char* itemName, const char* defaultValue) : ConfigString(itemName, defaultValue) {}
    ConfigProtectedString(const ConfigProtectedString& source, bool keepModified)
        : ConfigString(source, keepModified) {}

    using ConfigString::SaveToXML;
    // The element holds the plain value when plain, otherwise the protected form.
    virtual void SaveToXML(KXMLElement* parent, const char* key, bool plain, ShouldAllowUserInteraction interaction);

    // "PROTECTED:" + EncryptSettingsData(name, value, interaction).
    static CStr GetProtectedSettingsString(const char* itemName, const char* value,
                                           ShouldAllowUserInteraction interaction);

protected:
    // Failures of the protection hook pass through as KDException.
    CStr DecodeText(const char* text, const char* key) override;
};
