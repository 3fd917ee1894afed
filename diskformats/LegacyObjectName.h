#pragma once
// Object names of the legacy layout: the whole path in one flat, sortable
// name, so a directory lists with one prefix query and no delimiter.
//
//   entry object      <number of '/' in path><path, path rules><suffix>
//                     suffix ".dir" (kinds 0 and 3), ".file" (1 and 2)
//   attribute object  <entry object>.<attribute text, attribute rules>.attr
//   listing prefix    <number of '/' in path + "/"><path + "/", path rules>
//
// The root (empty path) is "0.dir", its listing prefix "1.". The count fixes
// the depth, so a prefix lists exactly the directory's children, each
// attribute object right after its entry: /a/b.txt is "2.a.b_-txt.file", its
// attributes mode=33188 "2.a.b_-txt.file.mode_0033188.attr".
//
// Escapes, byte by byte: '.' -> "_-"; '/' -> '.' (path rules); '_' -> "__";
// '/' (attribute rules), 0x00-0x1F, '"', '*', 0x3A-0x40 and 0x7F-0xFF ->
// '_' and two lower-case hex digits; every other byte as itself. The
// attribute text is written without its final NUL (kept when the last value
// is empty, as AdvAttributes does, so the text reads back the same).
//
// The disk class of this layout calls these with its own storage request;
// they keep no state. Inside a class that declares a member of the same name
// call them qualified (::CheckInvalidHexChars).
//
// Thread safety: stateless, any thread.
// Failures: 13 xInvalidFilename with the texts given per function.

#include <cstddef>

#include "diskformats/KDFileType.h"
#include "foundation/CStr.h"
#include "network/StorageListing.h"

// The root directory's object.
constexpr char kLegacyRootName[] = "0.dir";

// Appends the escaped form of one byte to out: path rules turn '/' into '.',
// attribute rules escape it.
void EncodeLegacyNameChar(unsigned char c, CStr& out, bool pathRules);

// Decodes the position at cursor, reading no further than end: '.' -> '/',
// "__" -> '_', "_-" -> '.', '_' and two characters -> the byte of those hex
// digits (either case; any other character counts as 0), any other
// character -> itself. A '_' with fewer than two characters left reads as in
// the advanced format: dropped at the end, else the one character after it.
// Returns the position after what was used; out is the byte, and nothing
// (used false) for a dropped '_'.
const char* DecodeLegacyNameChar(const char* cursor, const char* end, char& out, bool& used);

// Entry object of path ("" is the root) for kind: "0.dir" for the root.
CStr GetLegacyObjectName(const CStr& path, KDFileType kind);
// The general form: prefix (may be null) before the count, suffix after the
// encoded path.
CStr GetLegacyObjectName(const CStr& path, const char* prefix, const char* suffix);
// Attribute object of path's entry (kind 2: the file's, 3: the directory's).
// 13 "Invalid attribute string: %s" for a text the name would not give back
// (an odd number of NULs, counting a missing final one).
CStr GetLegacyAttributeObjectName(const CStr& path, KDFileType kind, const CStr& attributes);
// Listing prefix of the directory path: "1." for the root, "2.a." for /a.
CStr GetLegacyPrefixForDirectory(const CStr& path);

// Path, kind and (for attribute objects, when attributes is not null) the
// attribute text of a listed name. The leading count is not compared with
// the path. Failures (13): "Wrong object type (%d): %s" for a common prefix;
// "Invalid PathFromName: %s" without a '.' after the first character, for
// an unknown suffix or a path holding a NUL; "Invalid AttributePathFromName:
// %s" when the attribute object's dots or its entry's suffix are missing;
// "Invalid attribute string: %s" for an odd number of NULs.
CStr GetPathFromObjectNameStatic(FoundObjectType type, const char* name, KDFileType& kind, CStr* attributes);

// The path of a file object's name (kind 1), as FileCache's import of the
// older cache layout wants it (FileCache::LegacyNameDecoder): false for any
// other kind or a name that does not read.
bool DecodeLegacyCacheFileName(const char* fileName, CStr& path);

// The consistency check's test of a name's escapes: after every '_' comes
// '_', '-' or two lower-case hex digits. 13 "Invalid escape sequence" for a
// '_' at the end or before only one character, 13 "Invalid hex digits" for
// other digits (upper case included).
void CheckInvalidHexChars(const char* name);
