#pragma once
// The one XML escaping of every writer of XML text in the system.
//
// Free functions, reentrant, never throw. A null text gives an empty result.

#include <cstddef>

#include "foundation/CStr.h"

// The text escaped for element data and double-quoted attribute values:
//   "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;", '"' -> "&quot;",
//   "'" -> "&apos;", CR LF and LF -> "&#xA;", a lone CR -> "&#xD;",
//   tab -> "&#x9;", any other byte below 0x20 -> "&amp;#x%x;" (lower-case hex,
//   no leading zeros; the document reader turns it back into the byte),
//   every other byte unchanged.
// A text that is not valid UTF-8 is first converted with LocalToUTF8 (and, above
// debug level 2, reported as code 126 "xInvalidUTF8").
CStr XMLEncode(const char* text);

// Appends the escaped form of `length` bytes of valid UTF-8 to `out`.
void AppendXMLEncoded(CStr& out, const char* text, size_t length);

// Appends a data text or attribute value the way the document writer does:
// unchanged when it needs no escape, else through XMLEncode.
void AppendXMLValue(CStr& out, const char* text, size_t length);

// True when XMLEncode would change the text: it is not valid UTF-8, or holds
// "&", "<", ">", '"', "'" or a byte below 0x20.
bool NeedsXMLEncode(const char* text);
bool NeedsXMLEncode(const char* text, size_t length);

// Every "&amp;#x" becomes "&#x"; all other bytes are copied unchanged.
CStr XMLDecode(const char* text);
