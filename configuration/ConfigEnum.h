#pragma once

#include "configuration/ConfigBase.h"

// An enumeration setting that travels as its decimal number. Any 32-bit number
// loads (unknown values are kept; their users decide what they mean).
template <class T>
class ConfigEnum : public ConfigBase {
public:
    ConfigEnum(const char* itemName, T defaultValue) : ConfigBase(itemName), value(defaultValue) {}
    ConfigEnum(const ConfigEnum& source, bool keepModified) : ConfigBase(source, keepModified), value(source.value) {}

    void Set(T newValue) {
        if (value == newValue) return;
        value = newValue;
        modified = true;
    }
    T Get() const { return value; }
    operator T() const { return value; }

    void LoadFromXML(KXMLElement* parent, const char* /*key*/, int /*flags*/) override {
        int number = static_cast<int>(value);
        LoadNumber(parent, number);
        value = static_cast<T>(number);
    }
    void SaveToXML(KXMLElement* parent, const char* /*key*/) override { SaveNumber(parent, static_cast<int>(value)); }

    T value;  // other code may read it directly
};
