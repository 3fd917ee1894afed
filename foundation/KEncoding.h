// Byte <-> text encodings: hexadecimal, Base64 (two alphabets) and URL
// percent-encoding.
//
// Free functions, reentrant, no shared state. None of them throws: malformed
// input gives the documented fallback. Every function that writes into a
// caller's buffer takes that buffer's capacity (or its array type), so text
// from outside never writes past it; the CStr forms size themselves.
#pragma once

#include <cstddef>

#include "foundation/CStr.h"

// Hexadecimal -------------------------------------------------------------

// The value of one hexadecimal digit (either case); any other character counts as 0.
int HexValue(char c);

// Two lower-case digits per byte, no separators.
CStr GetHexString(const void* bytes, size_t length);
CStr Base16Encode(const void* bytes, size_t length);

// Decodes pairs of digits (either case; any other character counts as 0) into
// at most `capacity` bytes. A lone last character is not decoded. Returns the
// number of bytes written, or -1 (nothing written) when the text decodes to
// more than `capacity` bytes.
int Base16Decode(const char* text, unsigned char* out, size_t capacity);
template <size_t N>
int Base16Decode(const char* text, unsigned char (&out)[N]) {
    return Base16Decode(text, out, N);
}
// The decoded bytes as a string (may hold NUL bytes; its length is the count).
CStr Base16DecodeStr(const char* text);

// Base64 ------------------------------------------------------------------

// The standard alphabet ("=", "+", "/") and the name-safe one ("_", "[", "]")
// used for encrypted object names and vault object names.
constexpr char kBase64Pad = '=';
constexpr char kBase64Char62 = '+';
constexpr char kBase64Char63 = '/';
constexpr char kBase64NamePad = '_';
constexpr char kBase64NameChar62 = '[';
constexpr char kBase64NameChar63 = ']';

// Length of the encoding of `length` bytes, without the terminating NUL.
constexpr size_t Base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }

// Writes the encoding and a NUL into `out` and returns a pointer to that NUL.
// When `capacity` cannot hold Base64EncodedLength(length) + 1 bytes nothing is
// encoded: `out` becomes empty (if capacity > 0) and the result is null.
char* Base64Encode(const void* data, size_t length, char* out, size_t capacity, char padChar = kBase64Pad,
                   char char62 = kBase64Char62, char char63 = kBase64Char63);
CStr Base64EncodeStr(const void* data, size_t length, char padChar = kBase64Pad, char char62 = kBase64Char62,
                     char char63 = kBase64Char63);

// Lenient decoder accepting both alphabets at once: any other character (pad
// characters, white space, line breaks) counts as value 0; a text shorter than
// 4 characters gives 0 bytes; characters after the last whole group of four
// are ignored; the byte count is (length / 4) * 3 less one per pad character
// ("=" or "_") among the last two. Writes no terminator. Returns the number of
// bytes written, or -1 (nothing written) when they would not fit `capacity`.
int Base64Decode(const char* text, unsigned char* out, size_t capacity);
template <size_t N>
int Base64Decode(const char* text, unsigned char (&out)[N]) {
    return Base64Decode(text, out, N);
}
// The decoded bytes (may hold NUL bytes; the length is the decoded count).
CStr Base64DecodeStr(const char* text);
// Number of bytes Base64Decode writes for this text.
size_t Base64DecodedLength(const char* text);

// URLs ----------------------------------------------------------------------

// The two parameter sets in use. Object-store requests (object keys in paths
// with both flags clear; listing and policy parameters with both set):
extern const char* const kURLSafeStorage;  // A-Z 0-9 a-z - _ . ~
extern const char* const kURLHexUpper;     // "0123456789ABCDEF"
// Everything else (web-service queries, request bodies, signer, reports):
extern const char* const kURLSafeGeneral;  // A-Z 0-9 a-z - _ . ! ~ * ' ( )
extern const char* const kURLHexLower;     // "0123456789abcdef"

// A byte in `safeCharacters` is copied; "/" is copied unless `encodeSlash`;
// a blank becomes "+" when `spaceAsPlus`; every other byte becomes "%" and
// two characters of `hexDigits`. A null or empty text gives an empty result.
CStr URLEncode(const char* text, bool spaceAsPlus, bool encodeSlash, const char* safeCharacters, const char* hexDigits);

// "+" becomes a blank when `plusAsSpace`; "%" takes the next two characters
// as hex digits (either case; others count as 0); a "%" among the last two
// characters ends decoding. The result may hold NUL bytes ("%00", "%zz"):
// its length counts them, so a caller that needs a NUL-free text (a path, a
// name) compares strlen of the result with its length.
CStr URLDecode(const char* text, bool plusAsSpace);
