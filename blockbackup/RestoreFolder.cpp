/*
 * Performs restore operations relative to an open folder descriptor, so replacing a parent
 * folder's path midway does not redirect them. OpenTarget resolves the one full path, and Child
 * descends a single name at a time from there. A file is then created under a temporary name and
 * moved over its target within the same descriptor. The textual path_ serves error messages only.
 */
#include "blockbackup/RestoreFolder.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KRandom.h"
#include "foundation/KelvorPortDirs.h"

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;
constexpr int kTemporaryTries = 16;

}  // namespace

// Accepts exactly one path component: "a" and "..." pass, while "", ".." and "a/b" do not.
bool RestoreFolder::IsPlainName(const char* name) {
    if (name == nullptr || name[0] == 0) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return strchr(name, '/') == nullptr;
}

RestoreFolder RestoreFolder::OpenTarget(const char* path) {
    if (path == nullptr || path[0] != '/')
        KD_THROW(xFileOpenFailed, "Restore target is not an absolute path: %s", path ? path : "");
    if (!ForceCreateDirectory(path)) {
        // Saved at once, since later calls such as strerror may change errno.
        const int error = errno;
        KD_THROW(xFileOpenFailed, "Failed to create directory during restoration: %s.  Error = %s (%d)", path,
                 strerror(error), error);
    }
    // The target is the restore list's own choice: a link to it is followed.
    UniqueFd fd(FileSystemCalls::Current().Open(path, O_PATH | O_DIRECTORY, 0));
    if (!fd) {
        const int error = errno;
        KD_THROW(xFileOpenFailed, "Failed to open directory during restoration: %s.  Error = %s (%d)", path,
                 strerror(error), error);
    }
    CStr shown(path);
    // The closing slash lets names be appended directly: "/r" becomes "/r/", and its child "a" is
    // shown as "/r/a/".
    if (shown.GetLastChar() != '/') shown += "/";
    return RestoreFolder(std::move(fd), shown);
}

RestoreFolder RestoreFolder::Child(const char* name) const {
    if (!IsPlainName(name))
        KD_THROW(xInvalidDirectory, "Stored folder name is not a plain name: %s%s", path_.GetString(),
                 name ? name : "");
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd fd(calls.Openat(fd_.Get(), name, kFolderFlags, 0));
    if (!fd && errno == ENOENT) {
        // EEXIST is no failure: another thread may have created the folder since the first open.
        // The second open decides whether what stands there is really a folder.
        if (calls.Mkdirat(fd_.Get(), name, 0777) != 0 && errno != EEXIST) {
            const int error = errno;
            KD_THROW(xFileOpenFailed, "Failed to create directory during restoration: %s%s.  Error = %s (%d)",
                     path_.GetString(), name, strerror(error), error);
        }
        fd.Reset(calls.Openat(fd_.Get(), name, kFolderFlags, 0));
    }
    if (!fd) {
        const int error = errno;
        // Which of the two errno values a link produces depends on how the open flags combine, so
        // both are handled.
        if (error == ELOOP || error == ENOTDIR)
            KD_THROW(xInvalidDirectory, "Not a folder (a link or file stands there): %s%s", path_.GetString(), name);
        KD_THROW(xFileOpenFailed, "Failed to open directory during restoration: %s%s.  Error = %s (%d)",
                 path_.GetString(), name, strerror(error), error);
    }
    CStr shown(path_);
    shown += name;
    shown += "/";
    return RestoreFolder(std::move(fd), shown);
}

// Describes a link itself, not what it points to, so a dangling link counts as an existing entry.
bool RestoreFolder::StatEntry(const char* name, struct stat& st) const {
    return FileSystemCalls::Current().Fstatat(fd_.Get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool RestoreFolder::EntryExists(const char* name, struct stat& st) const {
    if (StatEntry(name, st)) return true;
    const int error = errno;
    // Only ENOENT proves absence. Errors such as EACCES throw, so that an unknown state is not
    // mistaken for a free name.
    if (error == ENOENT) return false;
    KD_THROW(xFileOpenFailed, "Could not tell whether %s%s exists: %s (%d)", path_.GetString(), name, strerror(error),
             error);
}

// The result, such as "/proc/self/fd/7/a", is valid only while this folder's descriptor stays
// open; afterwards the number may refer to something else.
CStr RestoreFolder::HandlePath(const char* name) const {
    return CStr::FormatStatic("/proc/self/fd/%d/%s", fd_.Get(), name);
}

uint32_t RestoreFolder::RandomSuffix() { return static_cast<uint32_t>(GetRandomInt()); }

CStr RestoreFolder::CreateTemporaryFile(const char* name, UniqueFd* opened) const {
    FileSystemCalls& calls = FileSystemCalls::Current();
    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
        CStr temporary = CStr::FormatStatic("%s.%u", name, RandomSuffix());
        // O_EXCL makes the check and the creation one step, so an existing file is never opened or
        // truncated. A taken name gives EEXIST and leads to another suffix; other errors end the
        // search with an empty name and errno set.
        UniqueFd fd(calls.Openat(fd_.Get(), temporary.GetString(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
        if (fd && opened) {
            *opened = std::move(fd);
            return temporary;
        }
        if (fd) {
            if (fd.Close() == 0) return temporary;
            // The caller needs the errno of the failed close, which the unlink could overwrite.
            const int error = errno;
            calls.Unlinkat(fd_.Get(), temporary.GetString(), 0);
            errno = error;
            return CStr();
        }
        if (errno != EEXIST) return CStr();
    }
    return CStr();
}

// Only looks for a free name and reserves nothing, so the call that creates the entry must still
// cope with one that has appeared meanwhile.
CStr RestoreFolder::FreeTemporaryName(const char* name) const {
    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
        CStr temporary = CStr::FormatStatic("%s.%u", name, RandomSuffix());
        struct stat st {};
        if (!StatEntry(temporary.GetString(), st) && errno == ENOENT) return temporary;
    }
    errno = EEXIST;
    return CStr();
}

int RestoreFolder::Rename(const char* from, const char* to) const {
    return FileSystemCalls::Current().Renameat(fd_.Get(), from, fd_.Get(), to);
}

// Flag 0 removes files and links but not directories.
int RestoreFolder::Remove(const char* name) const { return FileSystemCalls::Current().Unlinkat(fd_.Get(), name, 0); }

// AT_FDCWD matters only for a relative existingPath. With flag 0, a link at that path is not
// followed.
int RestoreFolder::LinkFrom(const char* existingPath, const char* name) const {
    return FileSystemCalls::Current().Linkat(AT_FDCWD, existingPath, fd_.Get(), name, 0);
}

AtomicFile::Result RestoreFolder::Commit(const char* temporary, const char* name, int temporaryFd) const {
    return AtomicFile::CommitTemporaryAt(fd_.Get(), temporaryFd, temporary, name);
}

int RestoreFolder::SyncFileSystem() const {
    // syncfs needs a descriptor that is not O_PATH: the folder is opened anew through it.
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd folder(calls.Openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY, 0));
    // errno still holds the reason from Openat, which RestoreCommits records as the sync error.
    if (!folder) return -1;
    return calls.Syncfs(folder.Get());
}

// RestoreCommits uses this number to sync each file system once per round; 0 stands for a failed
// Fstat.
dev_t RestoreFolder::Device() const {
    struct stat st {};
    return FileSystemCalls::Current().Fstat(fd_.Get(), &st) == 0 ? st.st_dev : 0;
}
