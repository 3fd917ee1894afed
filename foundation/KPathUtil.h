// Path texts: styles and separators, joining, splitting, parents, clean-up
// and containment. Texts only: nothing here touches the file system.
//
// Paths are UTF-8. Paths from other platforms (settings, management calls,
// stored data) may use the backslash style (drive letters, "\\server" shares),
// so several functions know that style too. Reentrant, no shared state; the
// only failure is GetParentDirectory's stated check (code 14).
#pragma once

#include "foundation/CStr.h"

enum PathStyle : int {
    PathStyleBackslash = 0,  // drive letters, '\' separators
    PathStyleSlash = 1,      // '/' separators
};

// The platform that wrote a piece of file metadata or owns a setting; every
// non-zero version uses the slash style.
enum PlatformVersion : int {
    PlatformVersionDriveLetter = 0,
    PlatformVersionLinux = 2,
};

enum TrailingSlashBehavior : int {
    TrailingSlashKeep = 0,
    TrailingSlashAdd = 1,
    TrailingSlashRemove = 2,
};

// The first byte is '/'.
bool IsAbsolutePath(const char* path);
// The part after the last '/' (the whole path when it has none).
CStr GetFilename(const char* path);

// Slash style for a null or empty path, when the second byte is '/', or when
// the second byte is not ':' and there is no backslash; else backslash style.
PathStyle GetPathStyleFromPath(const char* path);
PathStyle GetPathStyleForPlatform(PlatformVersion version);
char GetPathSeparatorChar(PathStyle style);
const char* GetPathSeparatorStr(PathStyle style);
char GetPathSeparatorCharForPlatform(PlatformVersion version);
const char* GetPathSeparatorStrForPlatform(PlatformVersion version);

// directory + "/" (unless it already ends with "/") + name. The separator is
// always "/"; `unixStyle` is kept for callers and has no effect.
CStr CombinePath(const char* directory, const char* name, bool unixStyle = true);
// The same with the separator of the directory's own style.
CStr CombinePathAuto(const char* directory, const char* name);

// Every '\' and '/' replaced by `separator`.
CStr NormalizePathSeparators(const char* path, char separator);

// Splits at the last `separator`; false (outputs untouched) when there is none.
bool SplitPath(const char* path, CStr& directory, CStr& name, char separator = '/');

// Pointer into `path` after the last `separator`, or `path` itself.
const char* ExtractFileName(const char* path, char separator = '/');
// The same, first for '\' and then for '/'.
const char* ExtractLocalFileName(const char* path);

// The text before the last `separator`; a result of a single '\' becomes
// empty. Without a separator: empty, or with `mustHaveSeparator` a KDException
// of code 14 "xInvalidDirectory" (Path separator not found in "<path>").
CStr GetParentDirectory(const char* path, bool mustHaveSeparator, char separator = '/');

// Parent that knows drive roots: with '\' a path ending in ":" or ":\" gives
// empty and a parent ending in ":" keeps its '\' ("C:\x" -> "C:\"); with '/'
// the root is never returned ("/a" -> "").
CStr GetParentDirectory2(const char* path, char separator = '/');

bool ContainsPathChars(const char* text, char separator = '/');

// `child` equals `parent` or begins with it followed by `separator`
// (byte-wise, case-sensitive).
bool PathContains(const char* parent, const char* child, char separator = '/');

// In place: unify the separators of `style`, collapse doubled separators
// (slash style also adds a leading "/"; backslash style keeps a leading "\\"
// of a share), then apply `trailing`.
void SanitizePath(CStr& path, TrailingSlashBehavior trailing, PathStyle style);

// In place: drops '"', '*', '<', '>', '?', '|' and every ':' except one at
// position 1; a path starting with '/' keeps all its ':'.
void RemoveIllegalPathCharacters(CStr& path);

// The last component after trailing '/' are removed; empty when the path has
// no '/' or is made only of '/'.
CStr DirectoryNameFromUnixPath(const char* path);

// Begins with two backslashes.
bool IsNetworkShare(const char* path);
