/*
 * Works out the service's well-known directories and, where asked, creates them. The path
 * functions only compute; the creating ones pass the same path through Created, so both give the
 * same text. Effective user id 0 gets the system locations from the environment, and other users
 * get a folder under their home.
 */
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortWellKnownDirs.h"

namespace {

constexpr char kUserDataFolder[] = ".kelvordisk/";

CStr WithTrailingSlash(CStr path) {
    // "/srv" and "/srv/" both become "/srv/", so a folder name can be appended directly.
    if (!path.EndsWith('/')) path += '/';
    return path;
}

// Creates the directory when missing and reports the outcome.
CStr Created(const CStr& directory, bool* ok) {
    const bool exists = ForceDirectoryForFile(directory);
    // The path is returned even when the directory could not be created; only ok tells the
    // difference.
    if (ok) *ok = exists;
    return directory;
}

// HOME (or, when unset or empty, the application directory) + "/.kelvordisk/".
CStr UserDataDirectoryPath() {
    CStr home;
    if (!PortGetEnvironment("HOME", home) || home.IsEmpty()) home = GetApplicationDirectoryUTF8();
    return WithTrailingSlash(home) + kUserDataFolder;
}

}  // namespace

CStr GetApplicationDirectoryUTF8() {
    std::vector<char> buffer(1024);
    while (!::getcwd(buffer.data(), buffer.size())) {
        // ERANGE means the path did not fit, so the buffer doubles from 1024 bytes up to 1 MiB.
        // Another error would not go away with more room and gives "./" at once.
        if (errno != ERANGE || buffer.size() >= (1u << 20)) return CStr("./");
        buffer.resize(buffer.size() * 2);
    }
    return WithTrailingSlash(CStr(buffer.data()));
}

CStr GetDefaultUserDataDirectoryUTF8(bool* ok) { return Created(UserDataDirectoryPath(), ok); }

CStr SystemDataDirectoryPathUTF8() {
    if (PortEffectiveUserId() != 0) return UserDataDirectoryPath();
    return WithTrailingSlash(GetPortEnvironment()->systemDataDirectory);
}

CStr CompanyCommonCacheDirectoryPathUTF8() {
    // For these users the cache and the data directory are the same folder.
    if (PortEffectiveUserId() != 0) return UserDataDirectoryPath();
    return WithTrailingSlash(GetPortEnvironment()->systemCacheDirectory);
}

CStr GetDefaultSystemDataDirectoryUTF8(bool* ok) { return Created(SystemDataDirectoryPathUTF8(), ok); }

CStr GetCompanyCommonCacheDirectoryUTF8(bool* ok) { return Created(CompanyCommonCacheDirectoryPathUTF8(), ok); }

CStr GetTemporaryDirectoryUTF8() { return CStr("/tmp/"); }
