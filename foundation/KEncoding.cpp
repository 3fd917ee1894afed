/*
 * Converts bytes to and from hexadecimal and Base64 text, and escapes and unescapes URL text. The
 * Base64 and hexadecimal functions come in two kinds, one filling a caller's buffer after a
 * capacity check and one returning a CStr sized beforehand, both over shared conversion loops.
 * Decoding is lenient: a character outside the alphabet counts as 0 and is not reported, so
 * callers that need strict input must check it themselves.
 */
#include "foundation/KEncoding.h"

#include <array>
#include <cstring>

// Character sets and digit strings to pass to URLEncode. Neither set holds '/', which leaves the
// slash to the encodeSlash argument.
const char* const kURLSafeStorage = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.~";
const char* const kURLHexUpper = "0123456789ABCDEF";
const char* const kURLSafeGeneral = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";
const char* const kURLHexLower = "0123456789abcdef";

namespace {

const char kLowerHex[] = "0123456789abcdef";

// Decoder table covering both alphabets; everything else maps to 0.
constexpr std::array<unsigned char, 256> MakeBase64Values() {
    // Pad characters also map to 0, so the last group can be put together like any other before
    // its surplus bytes are dropped.
    std::array<unsigned char, 256> v{};
    for (int i = 0; i < 26; ++i) {
        v['A' + i] = static_cast<unsigned char>(i);
        v['a' + i] = static_cast<unsigned char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<unsigned char>(52 + i);
    // Both pairs for 62 and 63 share the table, so decoding needs no choice of alphabet. Text
    // encoded with some other char62 or char63 would decode those characters as 0.
    v['+'] = v['['] = 62;
    v['/'] = v[']'] = 63;
    return v;
}
constexpr std::array<unsigned char, 256> kBase64Values = MakeBase64Values();

// Writes four characters for each started group of three bytes and then a terminator, so out needs
// room for one character more than the encoded length.
void EncodeBase64Into(const unsigned char* in, size_t length, char* out, char padChar, char char62, char char63) {
    char alphabet[64];
    memcpy(alphabet, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 62);
    alphabet[62] = char62;
    alphabet[63] = char63;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form 24 bits that are cut into four 6-bit indexes: "Man" is 0x4D616E, giving
        // 19, 22, 5 and 46, that is "TWFu".
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = alphabet[v & 63];
        out += 4;
    }
    size_t rest = length - i;
    // One or two bytes are left, and the missing bits count as zero. With '=' as pad, "M" gives
    // "TQ==" and "Ma" gives "TWE=".
    if (rest > 0) {
        unsigned v = unsigned(in[i]) << 16;
        if (rest == 2) v |= unsigned(in[i + 1]) << 8;
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? alphabet[(v >> 6) & 63] : padChar;
        out[3] = padChar;
        out += 4;
    }
    *out = '\0';
}

// Writes `count` decoded bytes of `text` (which has at least count / 3 * 4
// characters, rounded up to whole groups).
unsigned GroupValue(const unsigned char* text) {
    return (unsigned(kBase64Values[text[0]]) << 18) | (unsigned(kBase64Values[text[1]]) << 12) |
           (unsigned(kBase64Values[text[2]]) << 6) | kBase64Values[text[3]];
}

// Trusts count to come from Base64DecodedLength, which keeps the reads within the whole groups of
// text; nothing is checked here.
void DecodeBase64Into(const unsigned char* text, size_t count, unsigned char* out) {
    unsigned char* end = out + count;
    for (; end - out >= 3; text += 4, out += 3) {
        unsigned v = GroupValue(text);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    if (out < end) {  // the last group, cut by the pad characters
        unsigned v = GroupValue(text);
        out[0] = static_cast<unsigned char>(v >> 16);
        if (end - out > 1) out[1] = static_cast<unsigned char>(v >> 8);
    }
}

bool IsBase64Pad(char c) { return c == '=' || c == '_'; }

}  // namespace

// Any other character gives 0, the same as the digit '0', so a caller cannot tell bad input from a
// real zero.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

CStr GetHexString(const void* bytes, size_t length) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    CStr out;
    if (length == 0) return out;
    char* p = out.GetBuffer(static_cast<int>(length * 2));
    for (size_t i = 0; i < length; ++i) {
        p[2 * i] = kLowerHex[in[i] >> 4];
        p[2 * i + 1] = kLowerHex[in[i] & 15];
    }
    // The length is given explicitly because the end is already known and no terminator was
    // written here.
    out.ReleaseBuffer(static_cast<int>(length * 2));
    return out;
}

CStr Base16Encode(const void* bytes, size_t length) { return GetHexString(bytes, length); }

// Returns the number of bytes written, or -1 with out untouched when they would not fit. An odd
// last digit is dropped: "4a6" gives the single byte 0x4a.
int Base16Decode(const char* text, unsigned char* out, size_t capacity) {
    size_t count = text ? strlen(text) / 2 : 0;
    if (count > capacity) return -1;
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<unsigned char>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1]));
    }
    return static_cast<int>(count);
}

CStr Base16DecodeStr(const char* text) {
    size_t count = text ? strlen(text) / 2 : 0;
    CStr out;
    if (count == 0) return out;
    char* p = out.GetBuffer(static_cast<int>(count));
    Base16Decode(text, reinterpret_cast<unsigned char*>(p), count);
    // Decoded data may hold zero bytes, so its end cannot be found by looking for a terminator.
    out.ReleaseBuffer(static_cast<int>(count));
    return out;
}

char* Base64Encode(const void* data, size_t length, char* out, size_t capacity, char padChar, char char62,
                   char char63) {
    // The extra 1 is for the terminator: three bytes of data need a capacity of 5. On failure the
    // caller gets null and, if there is any room at all, an empty string.
    if (Base64EncodedLength(length) + 1 > capacity) {
        if (capacity > 0) out[0] = '\0';
        return nullptr;
    }
    EncodeBase64Into(static_cast<const unsigned char*>(data), length, out, padChar, char62, char63);
    // Points at the terminator, so a caller can go on appending from there.
    return out + Base64EncodedLength(length);
}

CStr Base64EncodeStr(const void* data, size_t length, char padChar, char char62, char char63) {
    CStr out;
    size_t n = Base64EncodedLength(length);
    if (n == 0) return out;
    char* p = out.GetBuffer(static_cast<int>(n));
    // The encoder also writes a terminator at p[n], one past the length asked for.
    EncodeBase64Into(static_cast<const unsigned char*>(data), length, p, padChar, char62, char63);
    out.ReleaseBuffer(static_cast<int>(n));
    return out;
}

size_t Base64DecodedLength(const char* text) {
    size_t len = text ? strlen(text) : 0;
    if (len < 4) return 0;
    // Counts whole groups only, three bytes each, less one for each pad among the last two
    // characters: "TWFu" gives 3, "TWE=" 2 and "TQ==" 1. Characters after the last whole group add
    // nothing, so "TWFuTQ" gives 3.
    size_t count = len / 4 * 3;
    if (IsBase64Pad(text[len - 1])) --count;
    if (IsBase64Pad(text[len - 2])) --count;
    return count;
}

int Base64Decode(const char* text, unsigned char* out, size_t capacity) {
    size_t count = Base64DecodedLength(text);
    // Checked before anything is written, so -1 leaves out as it was.
    if (count > capacity) return -1;
    if (count == 0) {
        // A short text gives no bytes; the caller's first byte is cleared as before.
        if (capacity > 0) out[0] = 0;
        return 0;
    }
    DecodeBase64Into(reinterpret_cast<const unsigned char*>(text), count, out);
    return static_cast<int>(count);
}

CStr Base64DecodeStr(const char* text) {
    size_t count = Base64DecodedLength(text);
    CStr out;
    if (count == 0) return out;
    char* p = out.GetBuffer(static_cast<int>(count));
    DecodeBase64Into(reinterpret_cast<const unsigned char*>(text), count, reinterpret_cast<unsigned char*>(p));
    out.ReleaseBuffer(static_cast<int>(count));
    return out;
}

// With spaceAsPlus and encodeSlash, kURLSafeStorage and kURLHexUpper, "a b/c" becomes "a+b%2Fc";
// without encodeSlash the slash stays. hexDigits must hold 16 characters. Bytes are escaped one by
// one, so a UTF-8 character of two bytes becomes two escapes.
CStr URLEncode(const char* text, bool spaceAsPlus, bool encodeSlash, const char* safeCharacters,
               const char* hexDigits) {
    if (!text || !*text) return CStr();
    bool safe[256] = {};
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    for (const char* s = safeCharacters ? safeCharacters : ""; *s; ++s) safe[static_cast<unsigned char>(*s)] = true;
    CStr out(static_cast<unsigned>(strlen(text) + 10));
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The safe set is asked first, so a blank listed there stays a blank even with
        // spaceAsPlus.
        if (safe[c] || (c == '/' && !encodeSlash)) {
            out.AddChar(static_cast<char>(c));
        } else if (c == ' ' && spaceAsPlus) {
            out.AddChar('+');
        } else {
            char esc[3] = {'%', hexDigits[c >> 4], hexDigits[c & 15]};
            out.CoreAddChars(esc, 3);
        }
    }
    return out;
}

CStr URLDecode(const char* text, bool plusAsSpace) {
    CStr out;
    if (!text) return out;
    size_t len = strlen(text);
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c == '+' && plusAsSpace) {
            out.AddChar(' ');
        } else if (c == '%') {
            // An escape cut short by the end of the text stops the decoding and is dropped: "ab%4"
            // gives "ab".
            if (i + 2 >= len) break;
            out.AddChar(static_cast<char>((HexValue(static_cast<unsigned char>(text[i + 1])) << 4) |
                                          HexValue(static_cast<unsigned char>(text[i + 2]))));
            // Skips the two digits, so decoded output is not decoded again: "%2541" gives "%41",
            // and "%2B" stays a plus even with plusAsSpace.
            i += 2;
        } else {
            out.AddChar(c);
        }
    }
    return out;
}
