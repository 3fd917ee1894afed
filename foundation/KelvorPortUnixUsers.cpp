/*
 * Looks up users, their home directories and the owners of paths. When the environment names a
 * passwd file, GetRegularUsers and GetHomeDirectoryForUser read that file; otherwise they ask the
 * system database, which GetSystemUserForCurrentProcess uses in either case. Listing the system's
 * users moves a cursor shared by the process and so runs under a mutex, while single lookups work
 * in local buffers.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortUsers.h"
#include "foundation/KelvorStringArray.h"

namespace {

constexpr size_t kPasswdBuffer = 16384;

// The prefix is compared first, so the disk is asked only about homes that match. With "/home/" as
// the prefix, an entry whose home is "/root" is left out.
bool IsRegularUser(const passwd& entry, const CStr& homePrefix) {
    const CStr home(entry.pw_dir);
    return home.StartsWith(homePrefix) && DirectoryExistsUTF8(home);
}

// Closes a stream opened by ReadUsersFromFile.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Calls visit for every entry of the file until it answers false.
template <class Visit>
void ReadEntriesFromFile(const char* path, Visit&& visit) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "re"));
    if (!file) return;
    // The entry's strings point into this buffer and the next read overwrites them, so a visitor
    // must copy what it wants to keep.
    std::vector<char> buffer(kPasswdBuffer);
    passwd entry;
    passwd* result = nullptr;
    while (fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &result) == 0 && result)
        if (!visit(entry)) return;
}

// The system database has one enumeration cursor per process.
std::mutex& SystemEnumerationLock() {
    static std::mutex lock;
    return lock;
}

void ReadUsersFromSystem(KelvorStringArray& users, const CStr& homePrefix) {
    // The lock covers the walk from setpwent to endpwent. Without it, two threads listing at once
    // would share the cursor and each would miss entries the other had read.
    std::lock_guard<std::mutex> lock(SystemEnumerationLock());
    std::vector<char> buffer(kPasswdBuffer);
    passwd entry;
    passwd* result = nullptr;
    ::setpwent();
    while (::getpwent_r(&entry, buffer.data(), buffer.size(), &result) == 0 && result)
        if (IsRegularUser(entry, homePrefix)) users.Append(entry.pw_name);
    ::endpwent();
}

}  // namespace

void GetRunningUserIdAndGroup(unsigned& uid, unsigned& gid) {
    uid = ::geteuid();
    gid = ::getegid();
}

void GetFolderUserIdAndGroup(CStr path, unsigned& uid, unsigned& gid) {
    uid = 0xFFFFFFFFu;
    gid = 0xFFFFFFFFu;
    struct stat st;
    // If only "/data" exists, "/data/new/file" leads up to it and gives its owner. A path of one
    // byte ends the loop before stat, so "/" itself is not asked. The path is a copy, and the
    // caller's string stays as it was.
    while (path.GetLength() > 1) {
        if (::stat(path, &st) == 0) {
            uid = st.st_uid;
            gid = st.st_gid;
            return;
        }
        path = GetParentDirectory(path, false);
    }
}

void GetRegularUsers(KelvorStringArray& users) {
    // Holding the pointer keeps the environment, and with it the path and prefix used below, alive
    // during the whole walk.
    const std::shared_ptr<const KelvorPortEnvironment> environment = GetPortEnvironment();
    if (environment->passwdPath.IsEmpty()) {
        ReadUsersFromSystem(users, environment->regularHomePrefix);
        return;
    }
    ReadEntriesFromFile(environment->passwdPath, [&](const passwd& entry) {
        if (IsRegularUser(entry, environment->regularHomePrefix)) users.Append(entry.pw_name);
        // True asks for the next entry, so the whole file is visited.
        return true;
    });
}

bool GetHomeDirectoryForUser(const char* name, CStr& home) {
    if (!name || !*name) return false;
    // The string is copied because the environment pointer is a temporary that ends with this
    // statement.
    const CStr passwdPath = GetPortEnvironment()->passwdPath;
    bool found = false;
    if (passwdPath.NotEmpty()) {
        ReadEntriesFromFile(passwdPath, [&](const passwd& entry) {
            // True moves on to the next entry. The first match stops the walk, so of two entries
            // with the same name the earlier one counts.
            if (std::strcmp(entry.pw_name, name) != 0) return true;
            home = entry.pw_dir;
            found = true;
            return false;
        });
        // Once a file is configured it alone decides; a user missing from it is not looked up in
        // the system database.
        return found;
    }
    std::vector<char> buffer(kPasswdBuffer);
    passwd entry;
    passwd* result = nullptr;
    // An unknown user can come back as return code 0 with a null result, so both are tested.
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
    home = entry.pw_dir;
    return true;
}

CStr GetSystemUserForCurrentProcess() {
    std::vector<char> buffer(kPasswdBuffer);
    passwd entry;
    passwd* result = nullptr;
    // This asks for the real user id, whereas GetRunningUserIdAndGroup gives the effective one;
    // the two differ in a set-user-id program.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return CStr();
    return CStr(entry.pw_name);
}

CStr GetDisplayNameForUser(const char* name, bool /*full*/) { return CStr(name); }

CStr GetQualifiedUsername(const char* /*name*/) { KD_THROW_MSG(xNotImplemented, ""); }
