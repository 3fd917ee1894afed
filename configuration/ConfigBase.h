#pragma once

#include "configuration/ConfigItem.h"

// Base of the scalar settings and string arrays: one modified flag of its own.
class ConfigBase : public ConfigItem {
public:
    explicit ConfigBase(const char* itemName) : ConfigItem(itemName) {}
    // Copy of the flag only when keepModified; the name pointer is shared.
    ConfigBase(const ConfigBase& source, bool keepModified)
        : ConfigItem(source.name), modified(keepModified && source.modified) {}

    bool Modified() const override { return modified; }

    bool modified = false;  // set by Set() on a real change and by loads

protected:
    // Number items and enumerations: reads the own element's number and the
    // modified attribute; a missing element leaves both untouched.
    void LoadNumber(KXMLElement* parent, int& number);
    void SaveNumber(KXMLElement* parent, int number);
};
