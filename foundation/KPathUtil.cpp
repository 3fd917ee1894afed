/*
 * Works on path texts alone, mostly by locating the last separator and copying what lies before or
 * after it. LastSeparator, Prefix and JoinWith do the basic searching, cutting and joining for the
 * splitting, parent and combining functions. The separator is passed in, or chosen from a style
 * that is read off the path or mapped from a platform. SanitizePath and
 * RemoveIllegalPathCharacters rewrite their argument in place, while the others leave the input
 * path alone.
 */
#include "foundation/KPathUtil.h"

#include <cstring>

#include "foundation/KDException.h"

namespace {

// Null passes through as "no separator", which spares the callers a check of their own.
const char* LastSeparator(const char* path, char separator) { return path ? strrchr(path, separator) : nullptr; }

bool EndsWithChar(const char* text, char c) {
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == c;
}

CStr Prefix(const char* text, size_t n) {
    CStr out;
    if (n > 0) out.CoreAddChars(text, static_cast<unsigned>(n));
    return out;
}

// An empty or null directory still gets the separator, so "" and "a" give "/a". A separator at the
// start of name is kept: "/a" and "/b" give "/a//b".
CStr JoinWith(const char* directory, const char* name, char separator) {
    const char* dir = directory ? directory : "";
    CStr out(dir);
    if (!EndsWithChar(dir, separator)) out.AddChar(separator);
    out += name ? name : "";
    return out;
}

// Replaces every doubled `separator` at or after `from` by one, repeatedly.
void CollapseDoubled(CStr& path, char separator, unsigned from) {
    CStr out;
    out.CoreAddChars(path.GetString(), from < path.GetLength() ? from : path.GetLength());
    for (unsigned i = from; i < path.GetLength(); ++i) {
        char c = path.GetAt(i);
        // The length test stops a character before `from` from counting as the first of a pair.
        // With `from` 1, "\\\srv" keeps its first two backslashes and loses the third.
        if (c == separator && out.GetLength() > from && out.GetLastChar() == separator) continue;
        out.AddChar(c);
    }
    path = out;
}

}  // namespace

bool IsAbsolutePath(const char* path) { return path && path[0] == '/'; }

// A path ending in "/" gives an empty name.
CStr GetFilename(const char* path) {
    CStr directory, name;
    if (!path) return name;
    if (!SplitPath(path, directory, name, '/')) return CStr(path);
    return name;
}

PathStyle GetPathStyleFromPath(const char* path) {
    // The empty check comes first so that path[1] is at worst the terminating NUL.
    if (!path || !path[0] || path[1] == '/') return PathStyleSlash;
    // A colon in second place decides for backslash style even without a backslash, as in "C:/x".
    if (path[1] != ':' && !strchr(path, '\\')) return PathStyleSlash;
    return PathStyleBackslash;
}

PathStyle GetPathStyleForPlatform(PlatformVersion version) {
    return version == PlatformVersionDriveLetter ? PathStyleBackslash : PathStyleSlash;
}

char GetPathSeparatorChar(PathStyle style) { return style == PathStyleSlash ? '/' : '\\'; }

const char* GetPathSeparatorStr(PathStyle style) { return style == PathStyleSlash ? "/" : "\\"; }

char GetPathSeparatorCharForPlatform(PlatformVersion version) {
    return GetPathSeparatorChar(GetPathStyleForPlatform(version));
}

const char* GetPathSeparatorStrForPlatform(PlatformVersion version) {
    return GetPathSeparatorStr(GetPathStyleForPlatform(version));
}

CStr CombinePath(const char* directory, const char* name, bool /*unixStyle*/) { return JoinWith(directory, name, '/'); }

CStr CombinePathAuto(const char* directory, const char* name) {
    return JoinWith(directory, name, GetPathSeparatorChar(GetPathStyleFromPath(directory)));
}

CStr NormalizePathSeparators(const char* path, char separator) {
    CStr out(path ? path : "");
    if (out.IsEmpty()) return out;
    out.Replace('\\', separator, 0);
    out.Replace('/', separator, 0);
    return out;
}

// The separator goes to neither part: "/a" gives an empty directory and "a". `path` must not point
// into `directory`, which is overwritten before the name is read.
bool SplitPath(const char* path, CStr& directory, CStr& name, char separator) {
    const char* sep = LastSeparator(path, separator);
    if (!sep) return false;
    directory = Prefix(path, static_cast<size_t>(sep - path));
    name = sep + 1;
    return true;
}

const char* ExtractFileName(const char* path, char separator) {
    const char* sep = LastSeparator(path, separator);
    return sep ? sep + 1 : path;
}

// Handles mixed separators: "C:\a/b" is cut to "a/b" and then to "b". A null path comes back as
// null.
const char* ExtractLocalFileName(const char* path) { return ExtractFileName(ExtractFileName(path, '\\'), '/'); }

CStr GetParentDirectory(const char* path, bool mustHaveSeparator, char separator) {
    const char* sep = LastSeparator(path, separator);
    if (!sep) {
        if (mustHaveSeparator) KD_THROW(xInvalidDirectory, "Path separator not found in \"%s\"", path ? path : "");
        return CStr();
    }
    CStr parent = Prefix(path, static_cast<size_t>(sep - path));
    // Reached by a bare share such as "\\server", where the last separator is the second byte and
    // the prefix is one backslash.
    if (parent == "\\") return CStr();
    return parent;
}

// A trailing separator counts as the last one, so "/a/b/" gives "/a/b" and not "/a".
CStr GetParentDirectory2(const char* path, char separator) {
    if (!path || !path[0]) return CStr();
    size_t len = strlen(path);
    if (separator == '\\') {
        if (path[len - 1] == ':' || (len >= 2 && path[len - 1] == '\\' && path[len - 2] == ':')) return CStr();
    }
    const char* sep = LastSeparator(path, separator);
    if (!sep) return CStr();
    CStr parent = Prefix(path, static_cast<size_t>(sep - path));
    // On drive-letter systems "C:" alone means the current directory of that drive, so the root
    // needs its backslash back.
    if (separator == '\\' && parent.EndsWith(':')) parent.AddChar('\\');
    if (parent == "\\") return CStr();
    return parent;
}

bool ContainsPathChars(const char* text, char separator) { return text && strchr(text, separator) != nullptr; }

// Pass `parent` without a trailing separator: "/a" contains "/a/b", but "/a/" does not, since the
// byte after the match is then "b".
bool PathContains(const char* parent, const char* child, char separator) {
    if (!parent || !child) return false;
    size_t n = strlen(parent);
    if (strncmp(parent, child, n) != 0) return false;
    // Equal first n bytes prove that child has at least n, so child[n] is readable. This test
    // keeps "/a" from containing "/ab".
    return child[n] == '\0' || child[n] == separator;
}

void SanitizePath(CStr& path, TrailingSlashBehavior trailing, PathStyle style) {
    bool slash = style == PathStyleSlash;
    char sep = slash ? '/' : '\\';
    // Must precede the collapsing, so that a mixed pair such as "\/" becomes a doubled separator
    // and is reduced too.
    if (path.GetLength() > 0) path.Replace(slash ? '\\' : '/', sep, 0);
    if (slash) {
        CollapseDoubled(path, sep, 0);
        // An empty path becomes "/" here.
        if (!path.StartsWith('/')) path.InsertAt(0, "/");
    } else {
        // Starting at 1 preserves the two backslashes that open a share.
        CollapseDoubled(path, sep, 1);
    }
    if (trailing == TrailingSlashAdd) {
        if (!path.EndsWith(sep)) path.AddChar(sep);
    } else if (trailing == TrailingSlashRemove) {
        // Strips the root as well: "/" ends up empty under TrailingSlashRemove.
        unsigned n = path.GetLength();
        while (n > 0 && path.GetAt(n - 1) == sep) --n;
        path.TruncateAt(n);
    }
}

void RemoveIllegalPathCharacters(CStr& path) {
    bool keepColons = path.StartsWith('/');
    CStr out;
    for (unsigned i = 0; i < path.GetLength(); ++i) {
        char c = path.GetAt(i);
        // strchr also matches the terminating NUL of its set, so a NUL byte must be excluded first
        // or it would be dropped.
        if (c != '\0' && strchr("\"*<>?|", c)) continue;
        // The position is that in the original text, before any character was dropped: in "?C:"
        // the colon is at 2 and goes.
        if (c == ':' && !keepColons && i != 1) continue;
        out.AddChar(c);
    }
    path = out;
}

// For "/a/b//" the first loop cuts the length to 4 and the second stops at 3, giving "b".
CStr DirectoryNameFromUnixPath(const char* path) {
    if (!path || !strchr(path, '/')) return CStr();
    size_t len = strlen(path);
    while (len > 0 && path[len - 1] == '/') --len;
    size_t start = len;
    while (start > 0 && path[start - 1] != '/') --start;
    return Prefix(path + start, len - start);
}

bool IsNetworkShare(const char* path) { return path && path[0] == '\\' && path[1] == '\\'; }
