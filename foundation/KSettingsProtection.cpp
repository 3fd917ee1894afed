/*
 * Both directions only wrap data in a CStr; name plays no part.
 */
#include "foundation/KSettingsProtection.h"

CStr EncryptSettingsData(const char* /*name*/, const char* data, ShouldAllowUserInteraction /*interaction*/) {
    return CStr(data);
}

CStr DecryptSettingsData(const char* /*name*/, const char* data) { return CStr(data); }
