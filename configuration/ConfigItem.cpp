/*
 * Supplies the element lookup, modified marker and number parsing shared by the settings classes.
 */
#include "configuration/ConfigItem.h"

#include <cstdint>
#include <cstdlib>

#include "foundation/KXMLDoc.h"

namespace {
// Name and value alternate, and the null ends the list.
const char* const modifiedAttributes[] = {"modified", "1", nullptr};
}

const char* const* ConfigItem::GetXMLAttributes() const { return Modified() ? modifiedAttributes : nullptr; }

bool ConfigItem::LoadModifiedFromXML(KXMLElement* element) const {
    if (element == nullptr) return false;
    const char* value = element->GetAttributeValue("modified", "0");
    // The match is exact, so "10" and " 1" do not count as modified.
    return value != nullptr && value[0] == '1' && value[1] == '\0';
}

KXMLElement* ConfigItem::FindElement(KXMLElement* parent) const {
    return parent == nullptr ? nullptr : parent->GetChildByName(name);
}

int ConfigItem::ParseInt32(const char* text) {
    if (text == nullptr) return 0;
    long parsed = std::strtol(text, nullptr, 10);
    // The unsigned casts keep the low 32 bits; where long has 64 bits, "4294967297" gives 1.
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(parsed)));
}
