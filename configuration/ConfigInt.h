#pragma once

#include "configuration/ConfigBase.h"

// A 32-bit number, saved in decimal. Loads never fail: text without digits
// gives 0 and larger numbers are cut to 32 bits.
class ConfigInt : public ConfigBase {
public:
    ConfigInt(const char* itemName, int defaultValue) : ConfigBase(itemName), value(defaultValue) {}
    ConfigInt(const ConfigInt& source, bool keepModified) : ConfigBase(source, keepModified), value(source.value) {}

    void Set(int newValue);
    int Get() const { return value; }
    operator int() const { return value; }

    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(KXMLElement* parent, const char* key) override;

    int value;  // other code may read it directly and, in documented places, write it
};
