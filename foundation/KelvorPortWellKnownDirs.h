#pragma once
// Platform layer: the well-known directories of the service. Every path ends in
// "/" and is returned whole, however long HOME or the working directory is.
// The data and cache directories are created when missing
// (ForceDirectoryForFile); `ok`, when given, receives whether the directory
// exists afterwards. The system locations, HOME and the effective user come
// through KelvorPortEnvironment.
// Thread safety: no shared state.

#include "foundation/CStr.h"

// The current working directory followed by "/" ("./" when it cannot be read).
CStr GetApplicationDirectoryUTF8();
// HOME (or, when unset or empty, the application directory) + "/.kelvordisk/".
CStr GetDefaultUserDataDirectoryUTF8(bool* ok = nullptr);
// For user id 0 the system data directory ("/etc/kelvordisk/"); otherwise the user data directory.
CStr GetDefaultSystemDataDirectoryUTF8(bool* ok = nullptr);
// For user id 0 the system cache directory ("/var/cache/kelvordisk/"); otherwise the user data directory.
CStr GetCompanyCommonCacheDirectoryUTF8(bool* ok = nullptr);
// The paths the two functions above give, creating nothing (for comparing
// with a path found elsewhere).
CStr SystemDataDirectoryPathUTF8();
CStr CompanyCommonCacheDirectoryPathUTF8();
// "/tmp/".
CStr GetTemporaryDirectoryUTF8();
