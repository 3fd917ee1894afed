#pragma once

#include "configuration/ConfigBase.h"

// A switch, saved as "1" or "0". Loads true only for text that strtol reads as
// exactly 1 ("1", " 1"); anything else, "true" included, gives false.
class ConfigBool : public ConfigBase {
public:
    ConfigBool(const char* itemName, bool defaultValue) : ConfigBase(itemName), value(defaultValue) {}
    ConfigBool(const ConfigBool& source, bool keepModified) : ConfigBase(source, keepModified), value(source.value) {}

    void Set(bool newValue);
    bool Get() const { return value; }
    operator bool() const { return value; }

    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(KXMLElement* parent, const char* key) override;

    bool value;  // other code may read it directly and, in documented places, write it
};
