#include "diskformats/AdvAttributes.h"

#include <algorithm>

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"

namespace {

// Bytes written as '_' and two hex digits.
constexpr bool NeedsHexEscape(unsigned char c) {
    return (c >= 0x01 && c <= 0x1F) || (c >= 0x3A && c <= 0x40) || c >= 0x7F || c == '*' || c == '"' || c == '/' ||
           c == '\\';
}

struct EscapeTable {
    // 0 for a byte written as itself, else the byte's kind: 1 NUL, 2 '-' or
    // '_', 3 hex escape.
    unsigned char kind[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 256; ++c) {
            const auto b = static_cast<unsigned char>(c);
            if (b == 0)
                kind[c] = 1;
            else if (b == '-' || b == '_')
                kind[c] = 2;
            else if (NeedsHexEscape(b))
                kind[c] = 3;
        }
    }
};
constexpr EscapeTable escapes;

}  // namespace

CStr EncodeAttributes(const CStr& text) {
    size_t length = text.GetLength();
    if (length == 0) return CStr();
    const char* in = text.GetString();
    // The final NUL is implied, unless the text before it ends in NUL too.
    if (length > 0 && in[length - 1] == 0 && !(length > 1 && in[length - 2] == 0)) --length;
    CStr out(static_cast<unsigned>(length * 3));
    char* w = out.GetBuffer(static_cast<int>(length * 3));
    char* const start = w;
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        switch (escapes.kind[c]) {
            case 0:
                *w++ = static_cast<char>(c);
                break;
            case 1:
                *w++ = '-';
                break;
            case 2:
                *w++ = '_';
                *w++ = static_cast<char>(c);
                break;
            default:
                *w++ = '_';
                *w++ = digits[c >> 4];
                *w++ = digits[c & 0xF];
                break;
        }
    }
    out.ReleaseBuffer(static_cast<int>(w - start));
    return out;
}

size_t DecodeAttributes(std::string_view encoded, char* out, size_t capacity) {
    if (capacity < DecodedAttributesCapacity(encoded.size()))
        KD_THROW_MSG(xAssertFailed, "capacity >= DecodedAttributesCapacity(encoded.size())");
    const char* p = encoded.data();
    const char* const end = p + encoded.size();
    char* w = out;
    size_t nuls = 0;
    while (p < end) {
        const char c = *p;
        if (c == '-') {
            *w++ = 0;
            ++nuls;
            ++p;
        } else if (c != '_') {
            *w++ = c;
            ++p;
        } else if (end - p == 1) {
            ++p;  // a lone '_' at the end
        } else if (p[1] == '-' || p[1] == '_' || end - p == 2) {
            *w++ = p[1];
            p += 2;
        } else {
            const char byte = static_cast<char>((HexValue(p[1]) << 4) | HexValue(p[2]));
            if (byte == 0) ++nuls;
            *w++ = byte;
            p += 3;
        }
    }
    if (w != out && w[-1] != 0) {
        *w++ = 0;
        ++nuls;
    }
    if (nuls % 2 != 0) {
        CStr shown;
        shown.CoreAddChars(encoded.data(), static_cast<unsigned>(encoded.size()));
        KD_THROW(xInvalidFilename, "Invalid attribute string: %s", shown);
    }
    return size_t(w - out);
}

CStr DecodeAttributes(std::string_view encoded) {
    if (encoded.empty()) return CStr();
    const size_t capacity = DecodedAttributesCapacity(encoded.size());
    CStr out(static_cast<unsigned>(capacity));
    const size_t length = DecodeAttributes(encoded, out.GetBuffer(static_cast<int>(capacity)), capacity);
    out.ReleaseBuffer(static_cast<int>(length));
    return out;
}

bool IsWellFormedAttributeText(const char* text, size_t length) {
    if (length == 0) return true;
    size_t nuls = static_cast<size_t>(std::count(text, text + length, '\0'));
    if (text[length - 1] != 0) ++nuls;
    return nuls % 2 == 0;
}
