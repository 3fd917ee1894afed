/*
 * Turns attribute text, with NULs between names and values, into characters that fit in an object
 * name, and back. Encoding goes byte by byte through a table that sorts each byte into one of four
 * kinds. Decoding copies stretches without '_' in blocks, drops to a single-byte step for an
 * escape or a short tail, then tries blocks again. Along the way it tracks whether the number of
 * NULs is odd, since such text cannot be names paired with values and is refused at the end.
 */
#include "diskformats/AdvAttributes.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "diskformats/AdvByteScan.h"
#include "foundation/KDException.h"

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

// Hex digit values, 0 for any other character (as HexValue), without a call
// in the decoder's loop.
struct HexTable {
    unsigned char value[256] = {};
    constexpr HexTable() {
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<unsigned char>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<unsigned char>(c - 'A' + 10);
    }
};
constexpr HexTable hexDigits;

[[noreturn]] void ThrowInvalid(std::string_view encoded) {
    CStr shown;
    shown.CoreAddChars(encoded.data(), static_cast<unsigned>(encoded.size()));
    KD_THROW(xInvalidFilename, "Invalid attribute string: %s", shown);
}

}  // namespace

// The last NUL stays when the text ends in two: "a", NUL, NUL becomes "a--". Written as "a-" it
// would decode to a single NUL and be refused as odd.
CStr EncodeAttributes(const CStr& text) {
    size_t length = text.GetLength();
    if (length == 0) return CStr();
    const char* in = text.GetString();
    // The final NUL is implied, unless the text before it ends in NUL too.
    if (length > 0 && in[length - 1] == 0 && !(length > 1 && in[length - 2] == 0)) --length;
    // Three characters per byte is the worst case, reached when every byte needs a hex escape.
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
            // '/' is 0x2F and becomes "_2f". A hex digit is never '-' or '_', so the decoder can
            // tell this escape from the two-character ones.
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
    // Each input character yields at most one output byte, and one more is needed for a restored
    // final NUL.
    if (capacity < DecodedAttributesCapacity(encoded.size()))
        KD_THROW_MSG(xAssertFailed, "capacity >= DecodedAttributesCapacity(encoded.size())");
    const char* const in = encoded.data();
    const size_t length = encoded.size();
    size_t r = 0;
    size_t w = 0;
    // Only the parity of the NUL count matters: every NUL flips one bit in
    // here, so the count is odd when an odd number of bits is set.
    uint64_t nulBits = 0;
    while (r < length) {
        // Runs without '_' many bytes at a time, '-' becoming NUL. The output
        // never runs ahead of the input, so a whole block fits.
#if defined(__SSE2__)
        const __m128i dash = _mm_set1_epi8('-');
        const __m128i underscore = _mm_set1_epi8('_');
        while (length - r >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
            const __m128i separators = _mm_cmpeq_epi8(block, dash);
            // The whole block is stored before any '_' in it is known. w then moves only past the
            // bytes before the '_', so the rest is overwritten later or lies outside the returned
            // length.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), _mm_andnot_si128(separators, block));
            const auto separatorBits = static_cast<unsigned>(_mm_movemask_epi8(separators));
            const auto escapes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, underscore)));
            if (escapes != 0) {
                const auto plain = static_cast<unsigned>(std::countr_zero(escapes));
                // Dashes after the '_' are left out, because they are read again and may belong to
                // an escape. With '_' at index 3 the mask is 0b111; at index 0 it is 0.
                nulBits ^= separatorBits & ((1u << plain) - 1);
                r += plain;
                w += plain;
                break;
            }
            nulBits ^= separatorBits;
            r += 16;
            w += 16;
        }
#endif
        if constexpr (adv_scan::kWordScan) {
            while (length - r >= 8) {
                const uint64_t word = adv_scan::Load(in + r);
                const uint64_t separators = adv_scan::MatchMask(word, '-');
                adv_scan::Store(out + w, adv_scan::ClearMarked(word, separators));
                const uint64_t escapes = adv_scan::MatchMask(word, '_');
                if (escapes != 0) {
                    const unsigned plain = adv_scan::FirstMarked(escapes);
                    // Each character takes eight bits here, so '_' at index 2 keeps the low 16
                    // bits. Index 0 is handled apart, since shifting a 64-bit value by 64 is
                    // undefined.
                    nulBits ^= separators & (plain == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * plain));
                    r += plain;
                    w += plain;
                    break;
                }
                nulBits ^= separators;
                r += 8;
                w += 8;
            }
            // The words may have used up the input exactly, and in[r] would then lie past its end.
            if (r >= length) break;
        }
        const char c = in[r];
        if (c != '_') {
            const bool separator = c == '-';
            out[w++] = separator ? 0 : c;
            nulBits ^= separator;
            ++r;
        } else if (length - r == 1) {
            ++r;  // a lone '_' at the end
        } else if (in[r + 1] == '-' || in[r + 1] == '_' || length - r == 2) {
            // The last test above lets a cut-off escape such as "_a" at the end yield "a", so the
            // hex branch can rely on two more characters.
            out[w++] = in[r + 1];
            r += 2;
        } else {
            const auto high = hexDigits.value[static_cast<unsigned char>(in[r + 1])];
            const auto low = hexDigits.value[static_cast<unsigned char>(in[r + 2])];
            const char byte = static_cast<char>((high << 4) | low);
            nulBits ^= byte == 0;
            out[w++] = byte;
            r += 3;
        }
    }
    // "a-1" decodes to "a", NUL, "1" and gains a second NUL here, which makes the count even.
    // Empty output gets none.
    if (w != 0 && out[w - 1] != 0) {
        out[w++] = 0;
        nulBits ^= 1;
    }
    if (std::popcount(nulBits) % 2 != 0) ThrowInvalid(encoded);
    return w;
}

CStr DecodeAttributes(std::string_view encoded) {
    if (encoded.empty()) return CStr();
    const size_t capacity = DecodedAttributesCapacity(encoded.size());
    CStr out(static_cast<unsigned>(capacity));
    const size_t length = DecodeAttributes(encoded, out.GetBuffer(static_cast<int>(capacity)), capacity);
    out.ReleaseBuffer(static_cast<int>(length));
    return out;
}

// "a", NUL, "1" counts as two NULs and passes; "a" alone counts as one and fails.
bool IsWellFormedAttributeText(const char* text, size_t length) {
    if (length == 0) return true;
    size_t nuls = static_cast<size_t>(std::count(text, text + length, '\0'));
    if (text[length - 1] != 0) ++nuls;
    return nuls % 2 == 0;
}
