#pragma once
// Reversible protection of secret settings values (the text stored after
// "ENCRYPTED:" in the settings file). The protected text is the standard
// Base64 of:
//   salt   8 characters, "%08x" of a random 32-bit number;
//   check  32 characters, lower-case hexadecimal MD5 of the salt text followed
//          by the key text;
//   data   RC4 of the plain text's bytes under the 16-byte key MD5(key text)
//          (the salt does not enter the RC4 key), as long as the plain text.
// Existing settings files depend on this exact layout.
//
// Thread safety: stateless, any thread.
// Failures: EncryptString throws xAssertFailed for a null key; DecryptString
// answers false (never throws) for a null key, a wrong key or a text that is
// not a protected value.

#include <cstdint>

#include "foundation/CStr.h"

// Bytes before the ciphertext in the decoded form: salt text and check text.
constexpr unsigned ProtectedHeaderLength = 40;

// The protected text of plain under key with a fresh salt; a null or empty
// plain text gives an empty text.
CStr EncryptString(const char* plain, const char* key);
// The same with a given salt (reproducible output for checks against other tools).
CStr EncryptString(const char* plain, const char* key, uint32_t salt);

// A null or empty protected text empties out and gives true. Otherwise true
// with the plain text in out when the check matches the key; false leaves out
// unchanged.
bool DecryptString(const char* protectedText, const char* key, CStr& out);
