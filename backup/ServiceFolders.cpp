/*
 * Builds a small list of normalised paths once and answers questions about it by comparing text.
 * Add gives every candidate one spelling and drops repeats, while Holds and Covers trim their
 * arguments the same way, so equal folders compare equal.
 */
#include "backup/ServiceFolders.h"

#include <algorithm>

#include "configuration/GlobalConfig.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortWellKnownDirs.h"

namespace {

// A lone "/" is kept, since trimming it would leave an empty path.
CStr WithoutFinalSlashes(CStr path) {
    while (path.GetLength() > 1 && path.EndsWith('/')) path.TruncateAt(path.GetLength() - 1);
    return path;
}

}  // namespace

ServiceFolders::ServiceFolders(const GlobalConfig* service) {
    if (service) Add(service->cacheDirectory.Get());
    Add(CompanyCommonCacheDirectoryPathUTF8());
    Add(SystemDataDirectoryPathUTF8());
}

void ServiceFolders::Add(CStr path) {
    if (path.IsEmpty()) return;
    if (path[0] != '/') {
        // Leading "./" pairs are dropped first: "././cache" is joined as "cache".
        const char* relative = path.GetString();
        while (relative[0] == '.' && relative[1] == '/') relative += 2;
        path = GetApplicationDirectoryUTF8() + relative;
    }
    path = WithoutFinalSlashes(path);
    // The root holds every scan: it is never a folder of the service alone.
    if (path == "/" || std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return;
    paths_.push_back(path);
}

bool ServiceFolders::Holds(const char* directory, const char* name) const {
    if (paths_.empty() || !directory || !name) return false;
    CStr path = WithoutFinalSlashes(directory);
    // Only the root still ends with '/' here; the test avoids "//name".
    if (!path.EndsWith('/')) path += "/";
    path += name;
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}

bool ServiceFolders::Covers(const char* root, const char* path) const {
    if (!root || !path) return false;
    const CStr top = WithoutFinalSlashes(root);
    const CStr inner = WithoutFinalSlashes(path);
    return std::any_of(paths_.begin(), paths_.end(), [&](const CStr& folder) {
        const bool below = top == "/" || PathContains(top, folder, '/');
        // A folder equal to root itself does not count: that walk started inside it.
        return !(folder == top) && below && PathContains(folder, inner, '/');
    });
}
