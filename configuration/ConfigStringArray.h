#pragma once

#include "configuration/ConfigBase.h"
#include "foundation/CStr.h"
#include "foundation/KelvorStringArray.h"

// A list of texts, saved as one element with a "value" child per text. Loads
// take the text of every child in order, whatever the child is called.
class ConfigStringArray : public ConfigBase {
public:
    explicit ConfigStringArray(const char* itemName);
    ConfigStringArray(const ConfigStringArray& source, bool keepModified);

    // Replaces the texts by copies of other's, marking modified, unless both hold
    // the same texts in the same order.
    void Set(const KelvorArray<CStr, KNullMutex>& other);

    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(KXMLElement* parent, const char* key) override;

    KelvorStringArray strings;  // owned copies of the texts

protected:
    virtual CStr DecodeText(const char* text, const char* key);
    virtual CStr EncodeText(const CStr& text, const char* key) const;
};
