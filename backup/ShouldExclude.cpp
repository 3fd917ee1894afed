/*
 * Tries the patterns in order until one matches, choosing for each whether the bare name or the
 * joined path is compared; an empty list excludes nothing.
 */
#include "backup/ShouldExclude.h"

#include <cstring>
#include <optional>

#include "foundation/KWildcard.h"

namespace {

CStr JoinPath(const char* directory, const char* name, char separator) {
    CStr path(directory);
    // "/" and "tmp" give "/tmp", not "//tmp"; an empty directory also gives "/tmp".
    if (path.IsEmpty() || !path.EndsWith(separator)) path += separator;
    path += name;
    return path;
}

}  // namespace

bool ShouldExclude(const char* directory, const char* name, const KelvorArray<CStr, KNullMutex>& patterns,
                   bool ignoreCase, char separator) {
    if (!directory) directory = "";
    if (!name) name = "";
    std::optional<CStr> fullPath;  // joined once, when a pattern first needs it
    for (int i = 0; i < patterns.Count(); ++i) {
        const CStr* stored = patterns.GetAt(i);
        if (!stored) continue;
        // Declared outside the branch because pattern may point into it until the match below.
        CStr replaced;
        const char* pattern = stored->GetString();
        if (separator != '/' && std::strchr(pattern, '/')) {
            replaced = *stored;
            replaced.Replace('/', separator);
            pattern = replaced.GetString();
        }
        const char* text = name;
        if (std::strchr(pattern, separator)) {
            // Kept across iterations, so many path patterns cost one join.
            if (!fullPath) fullPath = JoinPath(directory, name, separator);
            text = fullPath->GetString();
        }
        if (MatchWildcard(pattern, text, ignoreCase, true, separator)) return true;
    }
    return false;
}
