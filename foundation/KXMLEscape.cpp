/*
 * Turns text into a form that can stand in element data or a quoted attribute value, and undoes
 * one part of that. AppendXMLEncoded does the work: it copies stretches of plain bytes whole and
 * hands each special byte to AppendEscape, with one table deciding which is which. It expects
 * valid UTF-8, so XMLEncode and AppendXMLValue check the text and convert it before they get
 * there.
 */
#include "foundation/KXMLEscape.h"

#include <cstdio>
#include <cstring>

#include "foundation/KCharset.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

// Bytes that need an escape: the markup characters and every control byte.
struct EscapeTable {
    // Bytes from 0x80 up stay false, so multi-byte UTF-8 characters are copied through unbroken.
    bool needs[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) needs[c] = true;
        for (unsigned char c : {'&', '<', '>', '"', '\''}) needs[c] = true;
    }
};
constexpr EscapeTable kEscape;

// The escape of the byte at p (advancing p past CR LF as one unit).
void AppendEscape(CStr& out, const char*& p, const char* end) {
    switch (*p) {
        case '&':
            out.CoreAddChars("&amp;", 5);
            break;
        case '<':
            out.CoreAddChars("&lt;", 4);
            break;
        case '>':
            out.CoreAddChars("&gt;", 4);
            break;
        case '"':
            out.CoreAddChars("&quot;", 6);
            break;
        case '\'':
            out.CoreAddChars("&apos;", 6);
            break;
        case '\n':
            out.CoreAddChars("&#xA;", 5);
            break;
        case '\t':
            out.CoreAddChars("&#x9;", 5);
            break;
        case '\r':
            // The bound on p + 1 keeps a CR that ends the text from looking beyond it. The extra
            // step here and the common one below skip both bytes of the pair.
            if (p + 1 < end && p[1] == '\n') {
                out.CoreAddChars("&#xA;", 5);
                ++p;
            } else {
                out.CoreAddChars("&#xD;", 5);
            }
            break;
        default: {
            char text[16];
            // XML 1.0 has no valid reference to these bytes, so the ampersand itself is escaped
            // and the parser sees ordinary text. Byte 0x1F gives "&amp;#x1f;", 10 characters, the
            // longest result, which fits the buffer.
            int n = snprintf(text, sizeof text, "&amp;#x%x;", static_cast<unsigned char>(*p));
            out.CoreAddChars(text, static_cast<unsigned>(n));
        }
    }
    ++p;
}

void ReportInvalidUTF8(const CStr& converted) {
    if (kelvorDebugLevel.load() <= 2) return;
    // The exception object only carries the details to the debug log; it is not thrown.
    KDException e(xInvalidUTF8, __FILE__, __LINE__, "", "xInvalidUTF8", static_cast<const KDException*>(nullptr),
                  CStr::FormatStatic("Invalid UTF8 string: %s", converted).GetString());
    ExternDebugPrintException(etWarning, e, "String encoding corrected in XMLEncode");
}

}  // namespace

void AppendXMLEncoded(CStr& out, const char* text, size_t length) {
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
        const char* run = p;
        while (p < end && !kEscape.needs[static_cast<unsigned char>(*p)]) ++p;
        if (p > run) out.CoreAddChars(run, static_cast<unsigned>(p - run));
        if (p < end) AppendEscape(out, p, end);
    }
}

CStr XMLEncode(const char* text) {
    CStr out;
    if (!text) return out;
    size_t length = strlen(text);
    if (!IsValidUTF8(text, length)) {
        CStr converted = LocalToUTF8(text);
        ReportInvalidUTF8(converted);
        AppendXMLEncoded(out, converted.GetString(), converted.GetLength());
        return out;
    }
    // A text of 80 bytes reserves 80 + 10 + 8 = 98. This is only a first guess, as a single quote
    // mark already grows to 6 bytes.
    if (length < CStr::MaxLength / 2) out.GrowTo(static_cast<unsigned>(length + length / 8 + 8));
    AppendXMLEncoded(out, text, length);
    return out;
}

bool NeedsXMLEncode(const char* text, size_t length) {
    if (!text) return false;
    for (size_t i = 0; i < length; ++i)
        if (kEscape.needs[static_cast<unsigned char>(text[i])]) return true;
    return !IsValidUTF8(text, length);
}

void AppendXMLValue(CStr& out, const char* text, size_t length) {
    // Also true for invalid UTF-8, so the next branch has to test validity again to tell the two
    // cases apart.
    if (!NeedsXMLEncode(text, length)) {
        out.CoreAddChars(text, static_cast<unsigned>(length));
    } else if (IsValidUTF8(text, length)) {
        AppendXMLEncoded(out, text, length);
    } else {
        // XMLEncode finds the end by strlen, while this text comes with a length, so it is given a
        // copy of exactly that many bytes.
        out += XMLEncode(CStr::Concat(text, length, "", 0));
    }
}

bool NeedsXMLEncode(const char* text) { return text && NeedsXMLEncode(text, strlen(text)); }

CStr XMLDecode(const char* text) {
    CStr out;
    if (!text) return out;
    const char* p = text;
    while (const char* hit = strstr(p, "&amp;#x")) {
        out.CoreAddChars(p, static_cast<unsigned>(hit - p));
        out.CoreAddChars("&#x", 3);
        // Skips the 7 bytes of "&amp;#x"; the digits after it are copied with the next stretch, so
        // "a&amp;#x1;b" becomes "a&#x1;b".
        p = hit + 7;
    }
    out += p;
    return out;
}
