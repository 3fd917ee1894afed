#pragma once

#include "foundation/CStr.h"

// The two protected forms of a settings text. This service only reads them
// (CleanConfigurationOptions clears the flags that would write them), but
// older versions and other management clients may have written them.
//
// Key-wrapped text: "PROTECT-<kind>:" + EncryptString(text, protection key);
// "PROTECT-STARTUP:" texts append the start-up password to the key.
// Protected document: <protectedConfig> with "userKey" and "machineKey" (the
// data key under the user's and the machine's key) and "configData" (the text
// under the data key).

// True for a text that begins with "PROTECT-".
bool IsKeyWrappedSettingsText(const CStr& text);

// Replaces a key-wrapped text by its plain settings text. Throws code 76
// "xSettingsPasswordInvalid" when it does not decrypt, or when this process has
// no settings-protection key.
void UnwrapKeyWrappedSettingsText(CStr& text, const char* password);

// Replaces a protected document by its plain settings text; any other text is
// left unchanged. Throws code 76 with "Bad user or machine key" or "Bad
// settings decryption key".
void UnwrapProtectedSettingsDocument(CStr& text, const char* password);

// The protected document of a settings text: the user key when securityFlags
// has 2, the machine key when it has 4.
CStr WrapProtectedSettingsDocument(const CStr& text, int securityFlags, const CStr& userKey);
