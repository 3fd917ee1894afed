// The backup half of FileSnapshotManager: one local entry streamed to an
// IBackupCallback.
#include <fcntl.h>
#include <limits.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "backup/BulkMetadata.h"
#include "backup/FileSnapshotManager.h"
#include "backup/LocalEntryAcl.h"
#include "backup/LocalEntryFiles.h"
#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortHost.h"

namespace {

// How often a name list or value that keeps growing under the reader is asked again.
constexpr int kRereads = 16;

struct stat StatEntry(const char* path) {
    struct stat st;
    if (FileSystemCalls::Current().Lstat(path, &st) != 0) {
        const int error = errno;
        KD_THROW(xFileReadFailed, "Failed to back up file attributes: %s.  Error = %s (%d)", path, strerror(error),
                 error);
    }
    return st;
}

// The whole link text. The buffer holds PATH_MAX bytes and one more, so a text
// that fills it was cut and fails rather than pointing somewhere else.
CStr ReadLinkTarget(const char* path) {
    char text[PATH_MAX + 1];
    const ssize_t length = FileSystemCalls::Current().Readlink(path, text, sizeof text);
    const int error = length < 0 ? errno : ENAMETOOLONG;
    if (length < 0 || static_cast<size_t>(length) >= sizeof text)
        KD_THROW(xInvalidLinkTarget, "Failed to read symbolic link target: %s.  Error = %s (%d)", path, strerror(error),
                 error);
    text[length] = '\0';
    return CStr(text);
}

void WriteKVAttributes(BackupFileType type, const char* path, const struct stat& st, IBackupCallback* callback) {
    callback->WriteKVMetadata("attr", CStr::FormatStatic("%ld", static_cast<long>(st.st_mode)));
    callback->WriteKVMetadata("nlinks", CStr::FormatStatic("%d", static_cast<int>(st.st_nlink)));
    callback->WriteKVMetadata("rdevid", CStr::FormatStatic("%ld", static_cast<long>(st.st_rdev)));
    callback->WriteKVMetadata("uid", CStr::FormatStatic("%u", static_cast<unsigned>(st.st_uid)));
    callback->WriteKVMetadata("gid", CStr::FormatStatic("%u", static_cast<unsigned>(st.st_gid)));
    if (type & bftSymbolicLink) callback->WriteKVMetadata("target", ReadLinkTarget(path));
    callback->WriteKVMetadata("mtime", CStr::FormatStatic("%u", static_cast<unsigned>(st.st_mtime)));
    callback->WriteKVMetadata("ctime", CStr::FormatStatic("%u", static_cast<unsigned>(st.st_ctime)));
    callback->WriteKVMetadata("atime", CStr::FormatStatic("%u", static_cast<unsigned>(st.st_atime)));
}

[[noreturn]] void ThrowListFailed(const char* path, int error) {
    KD_THROW(xExtendedAttribute, "Failed to list xattrs for file %s: %s (%d)", path, strerror(error), error);
}

// The size of the attribute name list; 0 where the file system keeps none.
size_t NameListSize(const char* path) {
    const ssize_t size = FileSystemCalls::Current().Llistxattr(path, nullptr, 0);
    if (size >= 0) return static_cast<size_t>(size);
    if (errno == ENOTSUP) return 0;
    ThrowListFailed(path, errno);
}

// The name list, asked again when it grew since its size was taken.
std::string ReadNameList(const char* path, size_t size) {
    for (int attempt = 0;; ++attempt) {
        std::string names(size, '\0');
        const ssize_t got = FileSystemCalls::Current().Llistxattr(path, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            return names;
        }
        if (errno != ERANGE || attempt == kRereads) ThrowListFailed(path, errno);
        size = NameListSize(path);
    }
}

// One attribute's value, asked again when it grew since its size was taken;
// nothing for an attribute removed since the listing and for an unreadable
// POSIX ACL attribute.
std::optional<std::string> ReadValue(const char* path, const char* name) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = calls.Lgetxattr(path, name, nullptr, 0);
        if (size < 0) {
            const int error = errno;
            if (error == ENODATA) return std::nullopt;
            if (strncmp(name, "system.posix_acl", 16) == 0) {
                if (kelvorDebugLevel > 3)
                    ExternDebugPrint("Skipping POSIX ACL extended attribute: \"%s\" for file %s", name, path);
                return std::nullopt;
            }
            KD_THROW(xExtendedAttribute, "Failed to get xattr '%s' for file %s: %s (%d)", name, path, strerror(error),
                     error);
        }
        std::string value(static_cast<size_t>(size), '\0');
        if (size == 0) return value;
        const ssize_t got = calls.Lgetxattr(path, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return value;
        }
        if (errno == ENODATA) return std::nullopt;
        if (errno != ERANGE || attempt == kRereads) KD_THROW_MSG(xAssertFailed, "value_result > 0");
    }
}

void WriteRecord(IBackupCallback* callback, const char* name, const std::string& value) {
    const std::string header = BulkRecordHeader(name, value.size());
    callback->WriteBulkMetadata(header.data(), static_cast<int>(header.size()));
    if (!value.empty()) callback->WriteBulkMetadata(value.data(), static_cast<int>(value.size()));
}

// opened: the regular file's open descriptor, or -1.
void BackupBulkMetadata(const char* path, const struct stat& st, int opened, IBackupCallback* callback) {
    // acl_get_file would follow a link: a link carries no ACL.
    std::optional<std::string> acl;
    if (!S_ISLNK(st.st_mode) && !ReadAccessAclText(path, st, opened, acl)) {
        const int error = errno;
        KD_THROW(xExtendedAttribute, "Failed to get ACL for file %s: %s (%d)", path, strerror(error), error);
    }
    const size_t listSize = NameListSize(path);
    if (listSize == 0 && !acl) return;
    callback->StartBulkMetadataBackup(GetPlatform());
    if (acl) WriteRecord(callback, kAclAttributeName, *acl);
    if (listSize == 0) return;
    const std::string names = ReadNameList(path, listSize);
    for (size_t pos = 0; pos < names.size();) {
        const size_t end = std::min(names.find('\0', pos), names.size());
        const std::string name = names.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty()) continue;
        if (std::optional<std::string> value = ReadValue(path, name.c_str()))
            WriteRecord(callback, name.c_str(), *value);
    }
}

// Opens the regular file lstat saw, without following or blocking; size
// receives its size now.
UniqueFd OpenScannedFile(const char* path, const struct stat& scanned, int64_t& size) {
    struct stat st;
    UniqueFd fd = OpenEntryForRead(path, st);
    if (!fd) {
        const int error = errno;
        KD_THROW(xFileOpenFailed, "%s (%d)", strerror(error), error);
    }
    if (!S_ISREG(st.st_mode)) KD_THROW(xFileOpenFailed, "Not a regular file: %s", path);
    if (st.st_dev != scanned.st_dev || st.st_ino != scanned.st_ino)
        KD_THROW(xFileOpenFailed, "File replaced while opened: %s", path);
    size = static_cast<int64_t>(st.st_size);
    return fd;
}

void BackupData(const UniqueFd& fd, int64_t size, IBackupCallback* callback) {
    if (size < 1) return;
    callback->StartFileBackup();
    auto buffer = std::make_unique_for_overwrite<char[]>(FileSnapshotManager::kPieceSize);
    int64_t passed = 0;
    for (;;) {
        const ssize_t got = ReadAll(fd.Get(), buffer.get(), FileSnapshotManager::kPieceSize);
        if (got < 0) {
            const int error = errno;
            KD_THROW(xFileReadFailed, "%s (%d)", strerror(error), error);
        }
        if (got == 0) break;
        passed += got;
        callback->WriteFileData(buffer.get(), static_cast<int>(got), size - passed);
    }
}

}  // namespace

void FileSnapshotManager::BackupKVAttributes(BackupFileType type, const char* path, IBackupCallback* callback) {
    WriteKVAttributes(type, path, StatEntry(path), callback);
}

void FileSnapshotManager::BackupFile(BackupFileType type, const char* path, IBackupCallback* callback,
                                     BackupFileOptions options) {
    const struct stat st = StatEntry(path);
    WriteKVAttributes(type, path, st, callback);
    // A regular file is opened before its ACL is read, so both come from the
    // inode whose data is sent.
    UniqueFd data;
    int64_t size = 0;
    if (type == bftFile) data = OpenScannedFile(path, st, size);
    if (!(options & (bfoNoOwnership | bfoNoBulkMetadata))) BackupBulkMetadata(path, st, data.Get(), callback);
    if (type == bftFile) BackupData(data, size, callback);
}
