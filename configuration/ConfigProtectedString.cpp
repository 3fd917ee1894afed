/*
 * Saves a text either as it is or behind a marker prefix after passing it through the settings
 * protection, and tells the two forms apart on load by that prefix alone.
 */
#include "configuration/ConfigProtectedString.h"

#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"

namespace {
constexpr const char kProtectedPrefix[] = "PROTECTED:";
// sizeof counts the terminating zero, so 11 - 1 gives the 10 characters to compare and to skip.
constexpr size_t kProtectedPrefixLength = sizeof(kProtectedPrefix) - 1;
}  // namespace

void ConfigProtectedString::SaveToXML(KXMLElement* parent, const char* /*key*/, bool plain,
                                      ShouldAllowUserInteraction interaction) {
    CStr text = plain ? value : GetProtectedSettingsString(name, value, interaction);
    parent->AddChild(name, text, GetXMLAttributes());
}

CStr ConfigProtectedString::GetProtectedSettingsString(const char* itemName, const char* value,
                                                       ShouldAllowUserInteraction interaction) {
    CStr result(kProtectedPrefix);
    result += EncryptSettingsData(itemName, value, interaction);
    return result;
}

CStr ConfigProtectedString::DecodeText(const char* text, const char* /*key*/) {
    // Null has to be caught here because strncmp needs a real string.
    if (text == nullptr || text[0] == '\0') return CStr();
    if (std::strncmp(text, kProtectedPrefix, kProtectedPrefixLength) != 0) return CStr(text);
    try {
        // The item name goes into decryption just as it does into encryption, so both sides must
        // use the same name.
        return DecryptSettingsData(name, text + kProtectedPrefixLength);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
