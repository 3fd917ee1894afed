/*
 * Finds character references in the incoming text and decides for each whether it stays, is
 * rewritten or must wait for more input. Feed puts any held-back bytes in front of the new piece,
 * Process jumps from ampersand to ampersand, and Examine judges each one. Pieces "a&#x" and "1;b"
 * thus come out as "a" and "&#xFDD1;b". The carry, the flag and the counter live on between calls,
 * so Reset has to run before another text.
 */
#include "foundation/KXMLInputFilter.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Sixteen hex digits fill exactly 64 bits, so DigitsValue cannot overflow with what Examine passes
// it.
constexpr size_t kMaxDigits = 16;  // longer references are left to the parser
constexpr uint32_t kMappedBase = 0xFDD0;

bool IsXMLChar(uint64_t v) {
    return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
           (v >= 0x10000 && v <= 0x10FFFF);
}

bool IsDigit(char c, bool hex) {
    if (c >= '0' && c <= '9') return true;
    return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

uint64_t DigitsValue(const char* p, size_t n, bool hex) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        // Setting bit 0x20 lowers the letter, so "F" and "f" both give 15.
        unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        v = v * (hex ? 16 : 10) + d;
    }
    return v;
}

// 2: p[0..n) is a proper prefix of pattern; 1: p starts with pattern; 0: neither.
int PrefixState(const char* p, size_t n, const char* pattern) {
    size_t m = strlen(pattern);
    size_t k = n < m ? n : m;
    if (memcmp(p, pattern, k) != 0) return 0;
    return n >= m ? 1 : 2;
}

}  // namespace

struct KXMLInputFilter::Reference {
    enum Kind { Keep, Rewrite, Incomplete } kind = Keep;
    size_t consumed = 0;  // bytes of the input replaced by `text`
    char text[32] = {};   // the replacement
};

void KXMLInputFilter::Reset() {
    carry.clear();
    joined.clear();
    out.clear();
    mappedControls = false;
    replaced = 0;
}

KXMLInputFilter::Reference KXMLInputFilter::Examine(const char* p, size_t n, bool final) {
    Reference r;
    int escaped = PrefixState(p, n, "&amp;#x");
    int hexRef = PrefixState(p, n, "&#x");
    int decRef = PrefixState(p, n, "&#");
    size_t start;
    bool hex = true;
    if (escaped == 1) {
        start = 7;
    } else if (hexRef == 1) {
        start = 3;
    } else if (!final && (escaped == 2 || hexRef == 2 || decRef == 2)) {
        // Must come before the decimal branch: a piece ending in "&#" already matches the decimal
        // start, but the next byte may be the "x" of a hex reference.
        r.kind = Reference::Incomplete;
        return r;
    } else if (decRef == 1) {
        start = 2;
        hex = false;
    } else {
        return r;
    }
    size_t j = start;
    while (j < n && j - start <= kMaxDigits && IsDigit(p[j], hex)) ++j;
    if (j == n) {
        // Up to 16 digits can still be completed by the next piece. A 17th settles the reference
        // as too long, so at most 7 + 16 = 23 bytes are held back.
        if (!final && j - start <= kMaxDigits) r.kind = Reference::Incomplete;
        return r;
    }
    if (p[j] != ';' || j == start || j - start > kMaxDigits) return r;
    uint64_t v = DigitsValue(p + start, j - start, hex);
    r.consumed = j + 1;
    if (IsXMLChar(v)) {
        // Only the doubly escaped form needs a rewrite here: "&amp;#x41;" becomes "&#x41;", while
        // "&#x41;" is left as it is.
        if (escaped != 1) return r;  // a valid reference: the parser resolves it
        snprintf(r.text, sizeof r.text, "&#x%llx;", static_cast<unsigned long long>(v));
    } else if (v >= 1 && v < 0x20) {
        // Tab, LF and CR were accepted above, so what remains is, for example, byte 1, written as
        // "&#xFDD1;".
        snprintf(r.text, sizeof r.text, "&#x%X;", kMappedBase + static_cast<uint32_t>(v));
        mappedControls = true;
    } else {
        snprintf(r.text, sizeof r.text, "&#xFFFD;");
        ++replaced;
    }
    r.kind = Reference::Rewrite;
    return r;
}

KXMLInputFilter::View KXMLInputFilter::Process(const char* buf, size_t length, bool final) {
    out.clear();
    bool rewrote = false;
    size_t segmentStart = 0, pos = 0, end = length;
    while (pos < length) {
        const void* hit = memchr(buf + pos, '&', length - pos);
        if (!hit) break;
        size_t i = static_cast<size_t>(static_cast<const char*>(hit) - buf);
        Reference r = Examine(buf + i, length - i, final);
        if (r.kind == Reference::Incomplete) {
            end = i;
            break;
        }
        if (r.kind == Reference::Keep) {
            // Moves on by one byte only, so that another reference starting right behind this
            // ampersand is still found.
            pos = i + 1;
            continue;
        }
        out.append(buf + segmentStart, i - segmentStart);
        out.append(r.text);
        rewrote = true;
        pos = segmentStart = i + r.consumed;
    }
    std::string tail(buf + end, length - end);
    View view{buf, end};
    // Without a rewrite the view stays on the input itself and nothing is copied but the tail.
    if (rewrote) {
        out.append(buf + segmentStart, end - segmentStart);
        view = View{out.data(), out.size()};
    }
    carry.swap(tail);
    return view;
}

KXMLInputFilter::View KXMLInputFilter::Feed(const char* data, size_t length, bool final) {
    if (carry.empty()) return Process(data, length, final);
    // Joined in a buffer of its own because the returned view may point into it, while Process
    // gives carry a new content.
    joined.assign(carry);
    joined.append(data, length);
    carry.clear();
    return Process(joined.data(), joined.size(), final);
}

size_t RestoreMappedControls(char* text, size_t length) {
    size_t w = 0;
    for (size_t r = 0; r < length; ++r) {
        unsigned char c = static_cast<unsigned char>(text[r]);
        if (c == 0xEF && r + 2 < length && static_cast<unsigned char>(text[r + 1]) == 0xB7) {
            unsigned char third = static_cast<unsigned char>(text[r + 2]);
            // In UTF-8 U+FDD1 is EF B7 91, so the third byte less 0x90 gives 1, and AF gives 31.
            // Writing in place works because w never gets ahead of r.
            if (third >= 0x91 && third <= 0xAF) {  // U+FDD1..U+FDEF: bytes 1..31
                text[w++] = static_cast<char>(third - 0x90);
                r += 2;
                continue;
            }
        }
        text[w++] = text[r];
    }
    return w;
}
