/*
 * Checks UTF-8 and converts between it and the locale's multibyte encoding, with two levels of
 * strictness. Checking and replacing share ValidSequenceLength, so both agree on which sequences
 * are valid. UTF8ToLocal reads through ReadLenientUTF8 instead, which takes the length from the
 * lead byte and lets overlong forms and surrogates through to the locale's encoder. Both
 * conversions carry an mbstate_t from character to character and reset it after a failure.
 */
#include "foundation/KCharset.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the valid sequence starting at p (lead byte >= 0x80), or 0.
size_t ValidSequenceLength(const unsigned char* p, const unsigned char* end) {
    unsigned char lead = p[0];
    size_t left = static_cast<size_t>(end - p);
    // The length test comes before the other bytes are read, here and in the branches below, so a
    // sequence cut off by end gives 0 without a read past it.
    if (InRange(lead, 0xC2, 0xDF)) return left >= 2 && InRange(p[1], 0x80, 0xBF) ? 2 : 0;
    if (InRange(lead, 0xE0, 0xEF)) {
        if (left < 3) return 0;
        // After E0 a second byte below A0 would be overlong (E0 80 80 encodes U+0000); after ED
        // one above 9F would be a surrogate (ED A0 80 encodes U+D800).
        unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
        if (!InRange(p[1], lo, hi)) return 0;
        // U+FFFE and U+FFFF are refused.
        unsigned char hi3 = (lead == 0xEF && p[1] == 0xBF) ? 0xBD : 0xBF;
        return InRange(p[2], 0x80, hi3) ? 3 : 0;
    }
    if (InRange(lead, 0xF0, 0xF4)) {
        if (left < 4) return 0;
        // F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would be U+110000, past the
        // last code point.
        unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
        if (!InRange(p[1], lo, hi)) return 0;
        return InRange(p[2], 0x80, 0xBF) && InRange(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    // Reached by 80 to C1 (continuation bytes and overlong two-byte leads) and by F5 to FF.
    return 0;
}

// Checks nothing, so callers must rule out surrogates and values above U+10FFFF. U+20AC takes the
// three-byte branch: E0|2, 80|02, 80|2C gives E2 82 AC.
void AppendUTF8(CStr& out, uint32_t v) {
    char b[4];
    unsigned n;
    if (v < 0x80) {
        b[0] = static_cast<char>(v);
        n = 1;
    } else if (v < 0x800) {
        b[0] = static_cast<char>(0xC0 | (v >> 6));
        b[1] = static_cast<char>(0x80 | (v & 0x3F));
        n = 2;
    } else if (v < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (v >> 12));
        b[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (v & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | (v >> 18));
        b[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (v & 0x3F));
        n = 4;
    }
    out.CoreAddChars(b, n);
}

// One UTF-8 character as UTF8ToLocal reads it: the byte count from the lead
// byte, continuation bytes taken as they come. 0 ends the conversion.
size_t ReadLenientUTF8(const unsigned char* p, uint32_t& value) {
    unsigned char lead = p[0];
    size_t n;
    if (lead < 0x80) {
        value = lead;
        return 1;
    }
    if (InRange(lead, 0xC0, 0xDF)) {
        n = 2;
        value = lead & 0x1F;
    } else if (InRange(lead, 0xE0, 0xEF)) {
        n = 3;
        value = lead & 0x0F;
    } else if (InRange(lead, 0xF0, 0xF7)) {
        n = 4;
        value = lead & 0x07;
    } else {
        return 0;  // a continuation byte or 0xF8..0xFF in lead position
    }
    // No length is passed in, so the terminating NUL is the only bound and must be tested before
    // each byte is used.
    for (size_t i = 1; i < n; ++i) {
        if (p[i] == 0) return 0;  // cut short by the end of the text
        value = (value << 6) | (p[i] & 0x3F);
    }
    return n;
}

}  // namespace

bool IsValidUTF8(const char* text, size_t length) {
    if (!text) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    while (p < end) {
        // Runs of ASCII are checked eight bytes at a time.
        while (end - p >= 8) {
            uint64_t word;
            // memcpy because p need not be aligned for a uint64_t. A top bit set in one of the
            // eight bytes ends the fast loop, and the byte steps below find where.
            memcpy(&word, p, 8);
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p >= end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        size_t n = ValidSequenceLength(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

bool IsValidUTF8(const char* text) { return !text || IsValidUTF8(text, strlen(text)); }

CStr ReplaceInvalidUTF8(const char* text, const char* replacement) {
    CStr out;
    if (!text) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + strlen(text);
    while (p < end) {
        const size_t n = *p < 0x80 ? 1 : ValidSequenceLength(p, end);
        if (n == 0) {
            out += replacement;
            // Only one byte is skipped, so a broken sequence can give several replacements: E2 82
            // followed by "A" gives two, then "A".
            ++p;
            continue;
        }
        out.CoreAddChars(reinterpret_cast<const char*>(p), static_cast<unsigned>(n));
        p += n;
    }
    return out;
}

bool HasUnicodeChars(const char* text) {
    if (!text) return false;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p >= 0x80) return true;
    return false;
}

CStr LocalToUTF8(const char* text) {
    CStr out;
    if (!text) return out;
    size_t left = strlen(text);
    mbstate_t state{};
    const char* p = text;
    while (left > 0) {
        wchar_t wc = 0;
        size_t n = mbrtowc(&wc, p, left, &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            // Not decodable here: keep the byte as the Latin-1 character.
            AppendUTF8(out, static_cast<unsigned char>(*p));
            // After a failed or partial read the state cannot be used further, so it starts afresh
            // and decoding resumes one byte on.
            state = mbstate_t{};
            n = 1;
        } else {
            uint32_t v = static_cast<uint32_t>(wc);
            bool representable = v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
            AppendUTF8(out, representable ? v : '?');
        }
        p += n;
        left -= n;
    }
    return out;
}

CStr UTF8ToLocal(const char* text) {
    CStr out;
    if (!text) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    mbstate_t state{};
    char buffer[MB_LEN_MAX];
    while (*p) {
        uint32_t value = 0;
        size_t n = ReadLenientUTF8(p, value);
        if (n == 0) break;
        p += n;
        if (value > 0xFFFF || value == 0) {  // an overlong NUL must not cut the text
            out.AddChar('?');
            continue;
        }
        size_t written = wcrtomb(buffer, static_cast<wchar_t>(value), &state);
        if (written != static_cast<size_t>(-1)) {
            out.CoreAddChars(buffer, static_cast<unsigned>(written));
        } else {
            state = mbstate_t{};
            // Where the locale cannot encode them, U+00E9 becomes the byte E9 and U+20AC becomes
            // "?".
            out.AddChar(value >= 0x80 && value <= 0xFF ? static_cast<char>(value) : '?');
        }
    }
    return out;
}
