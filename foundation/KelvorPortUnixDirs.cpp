#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Where a walk down a path starts: the root for an absolute path, else the working directory.
UniqueFd OpenWalkStart(const char* directory) { return UniqueFd(::open(directory[0] == '/' ? "/" : ".", kDirFlags)); }

// Opens an existing directory `name` below parent. A symbolic link there is
// followed only when root or the process's own user owns it: a link that another
// user planted in a folder they own never leads the walk elsewhere.
UniqueFd EnterExisting(int parent, const char* name) {
    UniqueFd next(::openat(parent, name, kDirFlags | O_NOFOLLOW));
    if (next || (errno != ELOOP && errno != ENOTDIR)) return next;
    const int savedErrno = errno;
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        errno = savedErrno;
        return UniqueFd();
    }
    return UniqueFd(::openat(parent, name, kDirFlags));
}

// One step of the walk that creates: makes `name` below `parent` unless it is
// there and reopens it without following a link. `created` tells whether this
// call made it.
UniqueFd MakeAndEnter(int parent, const char* name, bool& created) {
    created = ::mkdirat(parent, name, 0777) == 0;
    if (!created && errno != EEXIST) return UniqueFd();
    return UniqueFd(::openat(parent, name, kDirFlags | O_NOFOLLOW));
}

// The walk of ForceDirectoryForFile over the directory text D.
class DirectoryMaker {
public:
    DirectoryMaker(const CStr& directory, DirectoryCreatedCallback onCreated, void* context, unsigned uid, unsigned gid)
        : m_directory(directory), m_onCreated(onCreated), m_context(context), m_uid(uid), m_gid(gid) {}

    bool Run() {
        UniqueFd current = OpenWalkStart(m_directory);
        if (!current) return false;
        const char* text = m_directory.GetString();
        const unsigned length = m_directory.GetLength();
        unsigned pos = 0;
        while (pos < length) {
            while (pos < length && text[pos] == '/') ++pos;
            unsigned end = pos;
            while (end < length && text[end] != '/') ++end;
            if (end == pos) break;
            CStr name;
            m_directory.GetMiddle(pos, end - pos, name);
            current = Step(current.Get(), name, end, end >= length || OnlySlashesFrom(end));
            if (!current) return false;
            pos = end;
        }
        return true;
    }

private:
    bool OnlySlashesFrom(unsigned pos) const {
        for (; pos < m_directory.GetLength(); ++pos)
            if (m_directory[pos] != '/') return false;
        return true;
    }

    UniqueFd Step(int parent, const CStr& name, unsigned end, bool innermost) {
        if (!m_creating) {
            UniqueFd next = EnterExisting(parent, name);
            if (next || errno != ENOENT) return next;
            m_creating = true;
        }
        bool created = false;
        UniqueFd next = MakeAndEnter(parent, name, created);
        if (!next || !created) return next;
        if (innermost && m_uid != kKeepOwner && m_gid != kKeepOwner)
            (void)::fchownat(next.Get(), "", m_uid, m_gid, AT_EMPTY_PATH);
        if (m_onCreated) {
            CStr made;
            m_directory.GetLeft(end, made);
            m_onCreated(made, m_context);
        }
        return next;
    }

    const CStr& m_directory;               // the directory text D
    DirectoryCreatedCallback m_onCreated;  // told about every directory made, or null
    void* m_context;                       // passed to m_onCreated
    unsigned m_uid;                        // owner of the innermost directory, or kKeepOwner
    unsigned m_gid;                        // its group, or kKeepOwner
    bool m_creating = false;               // the walk has reached the first missing directory
};

int LastSeparator(const char* path) {
    int last = -1;
    for (int i = 0; path[i]; ++i)
        if (path[i] == '/' || path[i] == '\\') last = i;
    return last;
}

}  // namespace

bool DirectoryExistsUTF8(const char* path) {
    if (!path) return false;
    if (!*path) return true;
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirUTF8(const char* path) {
    if (!path) KD_THROW_MSG(xAssertFailed, "path != NULL");
    return ::mkdir(path, 0777) == 0;
}

bool ForceDirectoryForFile(const char* path, DirectoryCreatedCallback onCreated, void* context, unsigned uid,
                           unsigned gid) {
    if (!path) KD_THROW_MSG(xAssertFailed, "path != NULL");
    const int last = LastSeparator(path);
    if (last < 0) return true;
    CStr d;
    CStr(path).GetLeft(static_cast<unsigned>(last), d);
    if (DirectoryExistsUTF8(d)) return true;
    return DirectoryMaker(d, onCreated, context, uid, gid).Run();
}

bool ForceCreateDirectory(const char* path, unsigned uid, unsigned gid) {
    if (!path) KD_THROW_MSG(xAssertFailed, "path != NULL");
    CStr withSlash(path);
    if (!withSlash.EndsWith('/')) withSlash += '/';
    return ForceDirectoryForFile(withSlash, nullptr, nullptr, uid, gid);
}

bool GetDiskFreeSpaceUTF8(const char* path, int64_t& bytes) {
    struct statvfs st;
    if (!path || FileSystemCalls::Current().Statvfs(path, &st) != 0) return false;
    bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    return true;
}

CStr RemotePathToLocalPath(const char* remotePath, const char* localBase) {
    if (!localBase || !*localBase) return CStr(remotePath);
    CStr local(localBase);
    if (local.EndsWith('/')) local.RemoveRight(1);
    local += remotePath;
    return local;
}
