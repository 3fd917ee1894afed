#pragma once
// The attribute field of a pointer object name: an entry's attribute text
// (name NUL value NUL ..., as DirectoryEntry keeps it) written with only
// characters that are safe in an object name and never '/'.
//
// Encoding, byte by byte: NUL -> '-', '-' -> "_-", '_' -> "__"; control
// bytes, 0x3A-0x40, 0x7F-0xFF, '*', '"', '/' and '\' -> '_' and two
// lower-case hex digits; any other byte as itself. The final NUL is left out
// ("mode-33188-uid-0"); the decoder puts it back.
//
// Decoding, left to right: '-' -> NUL, "_-" -> '-', "__" -> '_', '_' and two
// characters -> that hex byte (a character that is no hex digit counts as 0);
// a '_' as the last character is dropped, a '_' before a single last
// character gives that character. A result that is not empty and does not end
// in NUL gets one. Other clients read and write exactly this form.
//
// Thread safety: stateless, any thread.
// Failures: 13 xInvalidFilename "Invalid attribute string: %s" (the encoded
// text) when the decoded text holds an odd number of NULs.

#include <cstddef>
#include <string_view>

#include "foundation/CStr.h"

// The encoded form of text (empty for an empty text). A text whose last value
// is empty keeps its final NUL, which the decoder would otherwise not restore.
CStr EncodeAttributes(const CStr& text);

// The attribute text of encoded (empty for an empty text).
CStr DecodeAttributes(std::string_view encoded);

// The same into out, without allocating: out holds at least
// DecodedAttributesCapacity(encoded.size()) bytes. Returns the decoded length.
size_t DecodeAttributes(std::string_view encoded, char* out, size_t capacity);
constexpr size_t DecodedAttributesCapacity(size_t encodedLength) { return encodedLength + 1; }

// True when text reads back from its encoded form: an even number of NULs
// once a missing final NUL is counted.
bool IsWellFormedAttributeText(const char* text, size_t length);
