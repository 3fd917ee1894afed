/*
 * Works on the text of paths alone, without asking the disk or resolving "." and "..".
 */
#include "backup/SyncPaths.h"

#include <cstring>

CStr SyncBase(const char* path) {
    CStr base(path ? path : "");
    unsigned length = base.GetLength();
    while (length > 0 && base.GetAt(length - 1) == '/') --length;
    base.TruncateAt(length);
    return base;
}

bool SyncPathInside(const char* base, const char* path) {
    base = base ? base : "";
    path = path ? path : "";
    const size_t length = strlen(base);
    if (strncmp(base, path, length) != 0) return false;
    // For base "/docs", "/docs2" has '2' here and is refused.
    return path[length] == '\0' || path[length] == '/';
}
