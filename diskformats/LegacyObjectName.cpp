/*
 * Turns paths and attribute texts into flat object names and back, keeping no state. Encoding
 * works byte by byte and leaves a bare '.' only where a '/' stood or where two parts of the name
 * meet. Decoding relies on this: it finds the suffix and any attribute part by searching for dots
 * from the right, skips the count up to the first dot, and only then undoes the escapes in each
 * part.
 */
#include "diskformats/LegacyObjectName.h"

#include <algorithm>
#include <string_view>

#include "diskformats/AdvAttributes.h"
#include "foundation/KDException.h"

namespace {

// Bytes written as '_' and two hex digits ('/' only under attribute rules).
constexpr bool NeedsHexEscape(unsigned char c) {
    return c <= 0x1F || c == '"' || c == '*' || (c >= 0x3A && c <= 0x40) || c >= 0x7F;
}

// Never fails: a character that is no hex digit counts as 0, so "_4g" decodes to 0x40.
// CheckInvalidHexChars is the strict counterpart.
constexpr unsigned char HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return 0;
}

constexpr bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Decodes [begin, end) into a new text.
CStr DecodeRange(const char* begin, const char* end) {
    const auto length = static_cast<unsigned>(end - begin);
    CStr out(length);
    // The encoded length is always room enough, since each step uses at least one character and
    // yields at most one byte: "a_-b" shrinks from four to three.
    char* w = out.GetBuffer(static_cast<int>(length));
    char* const start = w;
    for (const char* r = begin; r < end;) {
        char c = 0;
        bool used = false;
        r = DecodeLegacyNameChar(r, end, c, used);
        if (used) *w++ = c;
    }
    // The length is passed explicitly because decoded attribute texts contain NULs.
    out.ReleaseBuffer(static_cast<int>(w - start));
    return out;
}

void AppendEncoded(CStr& out, const char* text, size_t length, bool pathRules) {
    for (size_t i = 0; i < length; ++i) EncodeLegacyNameChar(static_cast<unsigned char>(text[i]), out, pathRules);
}

// Counts the '/' in the raw path, before encoding turns them into dots. A path must be empty or
// start with '/': its first dot then ends the count, which is where GetPathFromObjectNameStatic
// starts decoding.
void AppendCountAndPath(CStr& out, const CStr& path, bool slashAppended) {
    const char* text = path.GetString();
    const size_t length = path.GetLength();
    out.AddUInt(static_cast<unsigned>(std::count(text, text + length, '/') + (slashAppended ? 1 : 0)));
    AppendEncoded(out, text, length, true);
    if (slashAppended) out += '.';
}

}  // namespace

void EncodeLegacyNameChar(unsigned char c, CStr& out, bool pathRules) {
    static constexpr char digits[] = "0123456789abcdef";
    if (c == '.') {
        out += "_-";
    } else if (c == '/' && pathRules) {
        out += '.';
    } else if (c == '_') {
        // Neither '_' nor '-' is a hex digit, so "__" and "_-" cannot be mistaken for a hex escape
        // such as "_3d" for '='.
        out += "__";
    } else if (c == '/' || NeedsHexEscape(c)) {
        out += '_';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

// Needs cursor < end, as it reads a character at once. The result is always past cursor, so the
// loop in DecodeRange ends.
const char* DecodeLegacyNameChar(const char* cursor, const char* end, char& out, bool& used) {
    used = true;
    const char c = *cursor;
    if (c == '.') {
        out = '/';
        return cursor + 1;
    }
    if (c != '_') {
        out = c;
        return cursor + 1;
    }
    const ptrdiff_t left = end - cursor;
    if (left == 1) {
        used = false;
        return end;
    }
    if (cursor[1] == '_' || cursor[1] == '-' || left == 2) {
        out = cursor[1] == '-' ? '.' : cursor[1];
        return cursor + 2;
    }
    out = static_cast<char>((HexValue(cursor[1]) << 4) | HexValue(cursor[2]));
    return cursor + 3;
}

CStr GetLegacyObjectName(const CStr& path, const char* prefix, const char* suffix) {
    CStr out(path.GetLength() + 16);
    if (prefix != nullptr) out += prefix;
    AppendCountAndPath(out, path, false);
    if (suffix != nullptr) out += suffix;
    return out;
}

// Attribute kinds get their entry's suffix, because GetLegacyAttributeObjectName extends the
// entry's name. The ".unknown" of other kinds is refused when read back.
CStr GetLegacyObjectName(const CStr& path, KDFileType kind) {
    const char* suffix = ".unknown";
    if (kind == KDFileTypeDirectory || kind == KDFileTypeDirectoryAttributes)
        suffix = ".dir";
    else if (kind == KDFileTypeFile || kind == KDFileTypeFileAttributes)
        suffix = ".file";
    return GetLegacyObjectName(path, nullptr, suffix);
}

// "mode", NUL, "33188", NUL loses its last NUL and becomes "mode_0033188". "a", NUL, NUL keeps
// both as "a_00_00": reading adds a NUL only when the last byte is not one, so a dropped one would
// not return.
CStr GetLegacyAttributeObjectName(const CStr& path, KDFileType kind, const CStr& attributes) {
    const char* text = attributes.GetString();
    size_t length = attributes.GetLength();
    if (!IsWellFormedAttributeText(text, length)) {
        CStr shown;
        AppendEncoded(shown, text, length, false);
        KD_THROW(xInvalidFilename, "Invalid attribute string: %s", shown);
    }
    // The final NUL is implied, unless the last value is empty.
    if (length > 0 && text[length - 1] == 0 && !(length > 1 && text[length - 2] == 0)) --length;
    CStr out = GetLegacyObjectName(path, kind);
    out += '.';
    AppendEncoded(out, text, length, false);
    out += ".attr";
    return out;
}

CStr GetLegacyPrefixForDirectory(const CStr& path) {
    CStr out(path.GetLength() + 8);
    AppendCountAndPath(out, path, true);
    return out;
}

CStr GetPathFromObjectNameStatic(FoundObjectType type, const char* name, KDFileType& kind, CStr* attributes) {
    if (type != fotObject) KD_THROW(xInvalidFilename, "Wrong object type (%d): %s", static_cast<int>(type), name);
    const std::string_view n(name);
    const size_t dot = n.rfind('.');
    if (dot == std::string_view::npos || dot == 0) KD_THROW(xInvalidFilename, "Invalid PathFromName: %s", name);

    const std::string_view suffix = n.substr(dot);
    size_t pathEnd = dot;
    size_t attributesBegin = 0;
    if (suffix == ".file") {
        kind = KDFileTypeFile;
    } else if (suffix == ".dir") {
        kind = KDFileTypeDirectory;
    } else if (suffix == ".attr") {
        // In "2.a.b_-txt.file.mode_0033188.attr" attributeDot is 15 and entryDot 10, so the entry
        // suffix is ".file" and the path ends at 10. An escaped attribute text holds no dot, which
        // makes this search reliable.
        const size_t attributeDot = n.rfind('.', dot - 1);
        const size_t entryDot =
            attributeDot == std::string_view::npos || attributeDot == 0 ? attributeDot : n.rfind('.', attributeDot - 1);
        if (entryDot == std::string_view::npos || entryDot == 0)
            KD_THROW(xInvalidFilename, "Invalid AttributePathFromName: %s", name);
        // The entry's suffix is the whole text between its dot and the
        // attribute dot: a name no client writes is never taken for another's.
        const std::string_view entrySuffix = n.substr(entryDot, attributeDot - entryDot);
        if (entrySuffix == ".file")
            kind = KDFileTypeFileAttributes;
        else if (entrySuffix == ".dir")
            kind = KDFileTypeDirectoryAttributes;
        else
            KD_THROW(xInvalidFilename, "Invalid AttributePathFromName: %s", name);
        pathEnd = entryDot;
        attributesBegin = attributeDot + 1;
    } else {
        KD_THROW(xInvalidFilename, "Invalid PathFromName: %s", name);
    }

    // pathEnd is itself a dot, so first never lies behind it. For "0.dir" both are 1, and the
    // empty range gives the root.
    const size_t first = n.find('.');
    CStr path = DecodeRange(name + first, name + pathEnd);
    // A NUL would cut the path short wherever it is used as a C text.
    if (std::string_view(path.GetString(), path.GetLength()).find('\0') != std::string_view::npos)
        KD_THROW(xInvalidFilename, "Invalid PathFromName: %s", name);

    if (attributes != nullptr) {
        attributes->Empty();
        if (kind == KDFileTypeFileAttributes || kind == KDFileTypeDirectoryAttributes) {
            CStr text = DecodeRange(name + attributesBegin, name + dot);
            // Puts back the implied final NUL before the check, which wants the complete text.
            if (text.NotEmpty() && text.GetLastChar() != 0) text += '\0';
            if (!IsWellFormedAttributeText(text.GetString(), text.GetLength()))
                KD_THROW(xInvalidFilename, "Invalid attribute string: %s", name);
            *attributes = std::move(text);
        }
    }
    return path;
}

// Look at the result before using path: a directory's name decodes into path too, yet returns
// false.
bool DecodeLegacyCacheFileName(const char* fileName, CStr& path) {
    try {
        KDFileType kind = KDFileTypeDirectory;
        path = GetPathFromObjectNameStatic(fotObject, fileName, kind, nullptr);
        return kind == KDFileTypeFile;
    } catch (const KDException&) {
        return false;
    }
}

void CheckInvalidHexChars(const char* name) {
    for (const char* p = name; *p != 0; ++p) {
        if (*p != '_') continue;
        // Skips both characters, so the second '_' of "__" is not taken for the start of another
        // escape.
        if (p[1] == '_' || p[1] == '-') {
            ++p;
            continue;
        }
        // Testing p[1] first keeps p[2] from being read beyond the terminator.
        if (p[1] == 0 || p[2] == 0) KD_THROW_MSG(xInvalidFilename, "Invalid escape sequence");
        if (!IsLowerHexDigit(p[1]) || !IsLowerHexDigit(p[2])) KD_THROW_MSG(xInvalidFilename, "Invalid hex digits");
        p += 2;
    }
}
