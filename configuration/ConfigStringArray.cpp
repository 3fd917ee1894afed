/*
 * Loads, saves and compares lists of texts, passing each text through a decode or encode hook on
 * the way. The encrypted variant overrides just those two hooks, so the order of texts and the
 * handling of the modified state are the same for both.
 */
#include "configuration/ConfigStringArray.h"

#include "configuration/ConfigEncryptedString.h"
#include "configuration/ConfigEncryptedStringArray.h"
#include "foundation/KXMLDoc.h"

// Most of these lists are empty: they take no storage until the first text
// (a configuration holds thousands of them and is copied for every caller).
ConfigStringArray::ConfigStringArray(const char* itemName) : ConfigBase(itemName), strings(0, 25) {}

ConfigStringArray::ConfigStringArray(const ConfigStringArray& source, bool keepModified)
    : ConfigBase(source, keepModified), strings(source.strings.Count(), 25) {
    for (int i = 0; i < source.strings.Count(); ++i) strings.Append(*source.strings[i]);
}

void ConfigStringArray::Set(const KelvorArray<CStr, KNullMutex>& other) {
    // Comparing the counts first keeps the index valid in both lists.
    if (strings.Count() == other.Count()) {
        int i = 0;
        while (i < other.Count() && *strings[i] == *other[i]) ++i;
        // Order matters: {a, b} against {b, a} goes on to the copy. Passing this object's own
        // strings ends here, before Clear could empty the list being read.
        if (i == other.Count()) return;
    }
    modified = true;
    strings.Clear(true);
    for (int i = 0; i < other.Count(); ++i) strings.Append(*other[i]);
}

void ConfigStringArray::LoadFromXML(KXMLElement* parent, const char* key, int /*flags*/) {
    KXMLElement* element = FindElement(parent);
    if (element == nullptr) return;
    // A load replaces the list instead of adding to it, so an element without children gives an
    // empty list, while a missing element keeps the old texts.
    strings.Clear(true);
    for (KXMLElement* child : element->childList.Walk()) {
        strings.Append(DecodeText(child->GetData(), key));
    }
    modified = LoadModifiedFromXML(element);
}

void ConfigStringArray::SaveToXML(KXMLElement* parent, const char* key) {
    KXMLElement* element = parent->AddChild(name, nullptr, GetXMLAttributes());
    for (int i = 0; i < strings.Count(); ++i) {
        CStr text = EncodeText(*strings[i], key);
        element->AddChild("value", text, nullptr);
    }
}

CStr ConfigStringArray::DecodeText(const char* text, const char* /*key*/) { return CStr(text); }

CStr ConfigStringArray::EncodeText(const CStr& text, const char* /*key*/) const { return text; }

// Decoding also hands over the item name, which encoding does without.
CStr ConfigEncryptedStringArray::DecodeText(const char* text, const char* key) {
    return ConfigEncryptedString::GetDecryptedSettingsString(text, key, name);
}

CStr ConfigEncryptedStringArray::EncodeText(const CStr& text, const char* key) const {
    return ConfigEncryptedString::GetEncryptedSettingsString(text, key);
}
