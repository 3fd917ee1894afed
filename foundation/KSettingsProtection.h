#pragma once
// The platform's hook for "PROTECTED:" settings values. This platform adds no
// protection of its own: both directions hand the text back unchanged, and
// the interaction hint is ignored. Thread safety: stateless. Never fails.

#include "foundation/CStr.h"

// Whether protecting a value may ask the user (for a key store password and
// the like); the hook of this platform never asks.
enum ShouldAllowUserInteraction : int {
    DisallowUserInteraction = 0,
    AllowUserInteraction = 1,
};

CStr EncryptSettingsData(const char* name, const char* data, ShouldAllowUserInteraction interaction);
CStr DecryptSettingsData(const char* name, const char* data);
