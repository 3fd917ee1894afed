#pragma once

#include "foundation/CStr.h"

// The key of key-wrapped settings texts ("PROTECT-CONFIG:", "PROTECT-STARTUP:")
// written by older versions. It is not built into the program: the service
// sets it from its own start-up settings. Without it such texts are refused
// with code 76 "xSettingsPasswordInvalid".
// Thread safety: Set and Get may be called from any thread.
class SettingsProtectionKey {
public:
    // key: 32 lower-case hexadecimal characters; null or empty removes the key.
    // Any other text throws code 29 "xInvalidSettingsData" and keeps the old key.
    static void Set(const char* key);
    // The key, or the empty text when none is set.
    static CStr Get();
};
