/*
 * Plain byte checks on names and paths; nothing is decoded or looked up on a disk.
 */
#include "localaccess/KDNames.h"

#include <cstring>

bool IsRefusedName(const char* name) {
    return !name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/');
}

// The component after a trailing "/" counts as empty, so "/a/b" passes while "/a/", "/a//b" and
// "/" are refused.
bool HasRefusedComponent(const char* path) {
    if (!path || !*path) return false;
    if (*path != '/') return true;
    for (const char* at = path + 1;;) {
        const char* end = strchr(at, '/');
        const size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
        if (length == 0 || (length == 1 && at[0] == '.') || (length == 2 && at[0] == '.' && at[1] == '.')) return true;
        if (!end) return false;
        at = end + 1;
    }
}
