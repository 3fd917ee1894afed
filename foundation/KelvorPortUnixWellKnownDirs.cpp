#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortWellKnownDirs.h"

namespace {

constexpr char kUserDataFolder[] = ".kelvordisk/";

CStr WithTrailingSlash(CStr path) {
    if (!path.EndsWith('/')) path += '/';
    return path;
}

// Creates the directory when missing and reports the outcome.
CStr Created(const CStr& directory, bool* ok) {
    const bool exists = ForceDirectoryForFile(directory);
    if (ok) *ok = exists;
    return directory;
}

}  // namespace

CStr GetApplicationDirectoryUTF8() {
    std::vector<char> buffer(1024);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE || buffer.size() >= (1u << 20)) return CStr("./");
        buffer.resize(buffer.size() * 2);
    }
    return WithTrailingSlash(CStr(buffer.data()));
}

CStr GetDefaultUserDataDirectoryUTF8(bool* ok) {
    CStr home;
    if (!PortGetEnvironment("HOME", home) || home.IsEmpty()) home = GetApplicationDirectoryUTF8();
    return Created(WithTrailingSlash(home) + kUserDataFolder, ok);
}

CStr GetDefaultSystemDataDirectoryUTF8(bool* ok) {
    if (PortEffectiveUserId() != 0) return GetDefaultUserDataDirectoryUTF8(ok);
    return Created(WithTrailingSlash(GetPortEnvironment()->systemDataDirectory), ok);
}

CStr GetCompanyCommonCacheDirectoryUTF8(bool* ok) {
    if (PortEffectiveUserId() != 0) return GetDefaultUserDataDirectoryUTF8(ok);
    return Created(WithTrailingSlash(GetPortEnvironment()->systemCacheDirectory), ok);
}

CStr GetTemporaryDirectoryUTF8() { return CStr("/tmp/"); }
