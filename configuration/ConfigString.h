#pragma once

#include "configuration/ConfigBase.h"
#include "foundation/CStr.h"

// A text setting, saved as one element holding the text.
class ConfigString : public ConfigBase {
public:
    ConfigString(const char* itemName, const char* defaultValue) : ConfigBase(itemName), value(defaultValue) {}
    ConfigString(const ConfigString& source, bool keepModified)
        : ConfigBase(source, keepModified), value(source.value) {}

    // Stores and marks modified only when the text differs byte for byte.
    void Set(const CStr& text);
    const CStr& Get() const { return value; }

    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(KXMLElement* parent, const char* key) override;

    CStr value;  // other code may read it directly and, in documented places, write it

protected:
    // The value as loaded from the element's text (subclasses decode it).
    virtual CStr DecodeText(const char* text, const char* key);
    // The element text written for the value (subclasses encode it).
    virtual CStr EncodeText(const char* key) const;
};
