// The restore half of FileSnapshotManager: one local entry recreated from an
// IRestoreCallback.
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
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
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortHost.h"

namespace {

// More bulk metadata than any entry's ACL and extended attributes can hold
// is refused before it is read.
constexpr int64_t kMaxBulkMetadata = int64_t{256} << 20;

// A decimal key value; nothing for an empty or malformed text.
std::optional<long long> ParseDecimal(const CStr& text) {
    if (text.IsEmpty()) return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    // The whole text must be a number: "12" gives 12, while "12x" stops at the x and gives
    // nothing.
    if (errno != 0 || end == text.GetString() || *end != '\0') return std::nullopt;
    return value;
}

// One piece from a restore callback: at least one byte and no more than asked.
void CheckPiece(int got, int asked) {
    // A count of 0 would keep the loops in ReadBulkMetadata and RestoreData from ever advancing,
    // and a count above the request would make them use bytes past the piece they asked for.
    if (got < 1) KD_THROW_MSG(xAssertFailed, "bufLen > 0");
    if (got > asked) KD_THROW_MSG(xAssertFailed, "bufLen <= capacity");
}

// The minimum is taken in 64 bits, so the cast to int cannot cut a large remainder. With 2500000
// bytes left the pieces are 1048576, 1048576 and 402848.
int PieceOf(int64_t remaining) {
    return static_cast<int>(std::min<int64_t>(remaining, FileSnapshotManager::kPieceSize));
}

// The stored bulk metadata, or nothing when it is not to be applied.
std::optional<std::string> ReadBulkMetadata(IRestoreCallback* callback, BackupFileOptions options) {
    PlatformVersion platform = PlatformVersionLinux;
    int64_t length = 0;
    callback->QueryBulkMetadata(platform, length);
    // Returning here reads none of the stored bytes, and RestoreFile then skips ApplyBulkMetadata.
    if (platform != GetPlatform() || length < 1 || (options & (bfoNoOwnership | bfoNoBulkMetadata)))
        return std::nullopt;
    // The limit is 268435456 bytes; a length of exactly that still passes.
    if (length > kMaxBulkMetadata)
        KD_THROW(xAssertFailed, "Bulk metadata of %lld bytes is above the limit of %lld",
                 static_cast<long long>(length), static_cast<long long>(kMaxBulkMetadata));
    // Grown as the bytes arrive, so a wrong length costs no memory.
    std::string data;
    auto buffer = std::make_unique_for_overwrite<char[]>(FileSnapshotManager::kPieceSize);
    // CheckPiece guarantees progress on each turn, and no request exceeds what is left, so data
    // ends at exactly length bytes.
    while (static_cast<int64_t>(data.size()) < length) {
        const int asked = PieceOf(length - static_cast<int64_t>(data.size()));
        const int got = callback->ReadBulkMetadata(buffer.get(), asked);
        CheckPiece(got, asked);
        data.append(buffer.get(), static_cast<size_t>(got));
    }
    return data;
}

// Callers pass errno as the argument, so it is captured before building the message can change it.
[[noreturn]] void ThrowWriteFailed(int error) {
    KD_THROW(xFileWriteFailed, "Error writing file during restoration.  Error = %s (%d)", strerror(error), error);
}

// The length is queried before the file is created, so a query that throws leaves the path
// untouched. A length of 0 still creates an empty file.
void RestoreData(const char* path, IRestoreCallback* callback) {
    int64_t length = 0;
    callback->QueryFileData(length);
    UniqueFd fd = CreateFileForWrite(path);
    if (!fd) {
        const int error = errno;
        KD_THROW(xFileOpenFailed, "Failed to write file during restoration: %s.  Error = %s (%d)", path,
                 strerror(error), error);
    }
    auto buffer = std::make_unique_for_overwrite<char[]>(FileSnapshotManager::kPieceSize);
    for (int64_t remaining = length; remaining > 0;) {
        const int asked = PieceOf(remaining);
        const int got = callback->ReadFileData(buffer.get(), asked);
        CheckPiece(got, asked);
        if (!WriteAll(fd.Get(), buffer.get(), static_cast<size_t>(got))) ThrowWriteFailed(errno);
        remaining -= got;
    }
    // The callback is read past the stated length to detect surplus data, which is counted but not
    // written. With a length of 10 and 13 bytes delivered, the file gets 10 and the exception text
    // is "3".
    int64_t excess = 0;
    for (int got; (got = callback->ReadFileData(buffer.get(), FileSnapshotManager::kPieceSize)) > 0;) excess += got;
    // Closed explicitly because a delayed write error may appear only here; it takes precedence
    // over the excess report.
    if (fd.Close() != 0) ThrowWriteFailed(errno);
    if (excess > 0) KD_THROW(xExcessRestoreData, "%lld", static_cast<long long>(excess));
}

// Entries other than regular files carry no data; data stored for one is a
// broken record, not something to drop quietly.
void RefuseData(const char* path, IRestoreCallback* callback) {
    int64_t length = 0;
    callback->QueryFileData(length);
    if (length > 0) KD_THROW(xAssertFailed, "File data stored for an entry that is not a regular file: %s", path);
}

void ApplyBulkMetadata(const char* path, const std::string& data) {
    // Records stand alone: one that cannot be applied is logged and the loop goes on to the next.
    for (const BulkRecord& record : ParseBulkMetadata(data)) {
        const std::string name(record.name);
        // The ACL is stored as text under its own name and needs ApplyAccessAclText; the other
        // records are set as extended attributes with flags 0, which creates the attribute or
        // replaces its value.
        if (name == kAclAttributeName) {
            if (!ApplyAccessAclText(path, std::string(record.value)))
                LogEntryFailure("Failed to restore ACL", errno, path);
        } else if (FileSystemCalls::Current().Lsetxattr(path, name.c_str(), record.value.data(), record.value.size(),
                                                        0) != 0) {
            LogEntryFailure("Failed to restore extended attributes", errno, path);
        }
    }
}

// symlink, or mknod, after removing a link or special file standing at the path.
template <class Create>
bool CreateReplacing(const char* path, Create create) {
    if (create()) return true;
    // Removal is tried only when the path is occupied, and creation is repeated just once. Callers
    // read errno right after a false return, so nothing that could change it belongs in between.
    if (errno != EEXIST || !ClearLinkOrSpecial(path)) return false;
    return create();
}

void RestoreOwner(const char* path, IRestoreCallback* callback) {
    const std::optional<long long> uid = ParseDecimal(callback->ReadKVMetadata("uid"));
    const std::optional<long long> gid = ParseDecimal(callback->ReadKVMetadata("gid"));
    if (!uid && !gid) return;
    // An id of -1 tells lchown to leave that id alone: a stored uid of 1000 without a gid changes
    // the user and keeps the group.
    if (FileSystemCalls::Current().Lchown(path, uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1),
                                          gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1)) != 0)
        LogEntryFailure("Unable to set file userid/groupid", errno, path);
}

void RestorePermissions(BackupFileType type, const char* path, IRestoreCallback* callback) {
    const std::optional<long long> attr = ParseDecimal(callback->ReadKVMetadata("attr"));
    if (!attr || *attr <= 0 || (type & bftSymbolicLink)) return;
    // "attr" holds the whole mode word, so the mask drops the file type bits: 33188 is octal
    // 100644 and becomes 0644. The set-id and sticky bits stay within the mask.
    if (FileSystemCalls::Current().Fchmodat(AT_FDCWD, path, static_cast<mode_t>(*attr) & 07777, AT_SYMLINK_NOFOLLOW) !=
        0)
        LogEntryFailure("Unable to set file permissions", errno, path);
}

}  // namespace

void FileSnapshotManager::RestoreFile(BackupFileType type, const char* path, IRestoreCallback* callback,
                                      BackupFileOptions options) {
    if (type & bftDirectory) {
        if (!ForceCreateDirectory(path)) {
            const int error = errno;
            KD_THROW(xFileWriteFailed, "Failed to create directory during restoration: %s.  Error = %s (%d)", path,
                     strerror(error), error);
        }
    }
    // Read ahead of the file data, the order in which BackupFile sends them, but held in memory
    // until the entry exists and has its owner and permissions.
    const std::optional<std::string> bulk = ReadBulkMetadata(callback, options);
    // RefuseData runs before RestoreKVAttributes, so a broken link or special file record fails
    // before anything at the path is replaced.
    if (type == bftFile)
        RestoreData(path, callback);
    else
        RefuseData(path, callback);
    RestoreKVAttributes(type, path, callback, options);
    // Applied last because lchown can drop "security.capability" and a later chmod would alter the
    // ACL mask.
    if (bulk) ApplyBulkMetadata(path, *bulk);
}

void FileSnapshotManager::RestoreKVAttributes(BackupFileType type, const char* path, IRestoreCallback* callback,
                                              BackupFileOptions options) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    if (type & bftSymbolicLink) {
        const CStr target = callback->ReadKVMetadata("target");
        // Checked before CreateReplacing, which could otherwise remove the existing entry with no
        // link to put in its place.
        if (target.IsEmpty()) KD_THROW(xInvalidLinkTarget, "Expected symbolic link target in backup: %s", path);
        if (!CreateReplacing(path, [&] { return calls.Symlink(target, path) == 0; }))
            LogEntryFailure("Failed to create symbolic link", errno, path);
    }
    if (type & bftSpecialFile) {
        // mknod takes the file type from the mode, so "attr" is passed unmasked here. The umask
        // may trim its permission bits; RestorePermissions sets them again unless bfoNoOwnership
        // is given.
        const mode_t mode = static_cast<mode_t>(ParseDecimal(callback->ReadKVMetadata("attr")).value_or(0));
        const dev_t device = static_cast<dev_t>(ParseDecimal(callback->ReadKVMetadata("rdevid")).value_or(0));
        if (!CreateReplacing(path, [&] { return calls.Mknod(path, mode, device) == 0; })) {
            const int error = errno;
            KD_THROW(xFileWriteFailed, "Failed to create special file (%d): %s File=%s", error, strerror(error), path);
        }
    }
    // This option skips the permissions as well as the owner.
    if (options & bfoNoOwnership) return;
    RestoreOwner(path, callback);
    RestorePermissions(type, path, callback);
}

void FileSnapshotManager::RestoreAttributesToFinalFile(const char* path, IRestoreCallback* callback) {
    const CStr atimeText = callback->ReadKVMetadata("atime");
    const CStr mtimeText = callback->ReadKVMetadata("mtime");
    // Both times are needed, since one call sets the pair; if either is absent the entry keeps its
    // current times without a log line.
    if (atimeText.IsEmpty() || mtimeText.IsEmpty()) return;
    const std::optional<long long> atime = ParseDecimal(atimeText);
    const std::optional<long long> mtime = ParseDecimal(mtimeText);
    if (!atime || !mtime) {
        // No system call has failed at this point, so EINVAL is supplied as the error for a
        // malformed number.
        LogEntryFailure("Unable to set file access and modification times", EINVAL, path);
        return;
    }
    // The order is fixed by utimensat: access time first, then modification time. Only whole
    // seconds are stored, so the nanoseconds are 0.
    const struct timespec times[2] = {{static_cast<time_t>(*atime), 0}, {static_cast<time_t>(*mtime), 0}};
    if (FileSystemCalls::Current().Utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) != 0)
        LogEntryFailure("Unable to set file access and modification times", errno, path);
}
