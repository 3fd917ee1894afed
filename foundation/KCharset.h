// UTF-8 checks and conversion between the process's local character set and
// UTF-8. Reentrant apart from the C library's own locale state; never throw.
#pragma once

#include <cstddef>

#include "foundation/CStr.h"

// Well-formed UTF-8 without overlong forms, surrogates, values above
// U+10FFFF, U+FFFE or U+FFFF. An empty or null text is valid.
bool IsValidUTF8(const char* text);
bool IsValidUTF8(const char* text, size_t length);

// The text with every byte that begins no valid sequence (as IsValidUTF8
// judges) replaced by replacement (U+FFFD unless told); valid text comes back
// unchanged. Null gives an empty text.
CStr ReplaceInvalidUTF8(const char* text, const char* replacement = "\xEF\xBF\xBD");

// Any byte of 0x80 or above; a null text gives false.
bool HasUnicodeChars(const char* text);

// Decodes the text with the current locale's multibyte conversion and writes
// UTF-8. A byte sequence the locale cannot decode is not dropped: each such
// byte is taken as the Latin-1 character of the same value, so distinct names
// stay distinct (in the default "C" locale every byte of 0x80 and above takes
// this path). A null text gives an empty result.
CStr LocalToUTF8(const char* text);

// Decodes UTF-8 and writes the current locale's multibyte form. A value above
// U+FFFF becomes "?"; a value the locale cannot encode becomes "?", except
// U+0080..U+00FF, which become the byte of the same value (the reverse of
// LocalToUTF8). Malformed UTF-8 ends the conversion.
CStr UTF8ToLocal(const char* text);
