#pragma once
// FileSnapshotManager: the one place where backup, sync and restore touch
// local files. Plain access (open, read, write, sizes, attributes) for the
// file-by-file backup, the sync and the restore task; and the stream of one
// local entry for the block engine: key/value attributes, then the POSIX
// access ACL and extended attributes as bulk metadata (BulkMetadata.h), then
// the data in pieces of 1 MiB, handed to an IBackupCallback; and the entry
// recreated from an IRestoreCallback.
//
// Key/value attributes, in this order, from the entry's own lstat: "attr"
// (the whole mode word), "nlinks", "rdevid", "uid", "gid", "target" (links
// only: the link text, read to its full length), "mtime", "ctime", "atime";
// every value but "target" in decimal.
//
// Links are never followed: the entry's status, link text and attributes
// are its own; a file opened for backup must be the regular file lstat saw
// (a FIFO or a link swapped in fails the entry, and nothing ever blocks); a
// symbolic link carries no ACL and gets none on restore, and its own times;
// a restore writes nothing through a link found at the path but replaces it.
// A restore applies the owner (lchown), then the permissions, then the ACL and
// extended attributes, so set-id bits and "security.capability" survive.
//
// Failures: data and structure failures raise KDException (15
// xFileOpenFailed, 16 xFileWriteFailed, 77 xFileReadFailed, 90 xAssertFailed,
// 142 xInvalidLinkTarget, 158 xExtendedAttribute, 161 xExcessRestoreData);
// failures to apply owner, permissions, ACL, extended attributes, times or a
// symbolic link are only logged (level above 2), so an entry is restored with
// its data even where its attributes cannot be applied.
//
// Thread safety: no state; each caller makes its own instance, streams belong
// to their caller. Every file call goes through the file seam.

#include <cstdint>

#include "backup/BackupFileKinds.h"
#include "backup/IBackupCallback.h"
#include "backup/IRestoreCallback.h"
#include "backup/SnapshotFile.h"
#include "foundation/KFoundFile.h"

class FileSnapshotManager {
public:
    // Data moves in pieces of this size, through one buffer per call.
    static constexpr int kPieceSize = 1048576;

    // The flag has no effect on this platform.
    explicit FileSnapshotManager(bool unused = false);

    // Opens a regular file for reading, or creates or truncates one for
    // writing (mode 0666 less the file-mode mask). Reading never follows a
    // final link nor blocks on a FIFO; writing replaces a link or special file
    // found at the path. Raises 15 "%s (%d)" (system error text, number), or
    // "Not a regular file: %s" when the path names something else.
    SnapshotStream OpenUTF8(const char* path, bool forRead);
    // Closes a non-null stream and empties it. A written file whose close
    // fails raises 16 "%s (%d)": its data may not have reached the disk.
    void CloseFile(SnapshotStream& stream);
    // The bytes read, fewer only at the end of the file; a read error raises
    // 77 "%s (%d)" (a short count never stands for an error).
    int ReadFile(void* buffer, int length, SnapshotFile* stream);
    // The bytes written; fewer than length when the file takes no more.
    int WriteFile(const void* data, int length, SnapshotFile* stream);
    // Reads up to 1024 bytes from the start (the position stays where it was);
    // a read error raises 77 "%s (%d)".
    void TestFileReadable(SnapshotFile* stream);
    // The size of the open file, or -1 when its status cannot be read.
    int64_t GetFileSize(SnapshotFile* stream);
    // The entry's attributes without following a final link; false when it
    // cannot be read.
    bool GetFileInformation(const char* path, KFoundFile& info);
    // Modification and status-change time, attributes (always 0 here) and mode
    // of the open file; false when its status cannot be read.
    bool GetFileInfo(SnapshotFile* stream, int64_t& modifiedTime, int64_t& changeTime, unsigned& attributes,
                     unsigned& mode);
    // llistxattr and lgetxattr: a null buffer of size 0 asks for the size
    // needed; -1 with errno on failure.
    long ListExtendedAttributes(const char* path, char* buffer, long size);
    long GetExtendedAttributeValue(const char* path, const char* name, void* buffer, long size);

    // The key/value attributes. Raises 77 when the status cannot be read, 142
    // when a link's text cannot be read whole.
    void BackupKVAttributes(BackupFileType type, const char* path, IBackupCallback* callback);
    // The whole entry: key/value attributes; unless options has bit 1 or 2 the
    // bulk metadata; for type bftFile the data. Raises as BackupKVAttributes,
    // 158 when the ACL, the attribute list or a value cannot be read, 15 when the file
    // cannot be opened or is not the one lstat saw, 77 on a read error.
    void BackupFile(BackupFileType type, const char* path, IBackupCallback* callback, BackupFileOptions options);
    // Recreates the entry at path: a directory (with missing parents), the
    // data of a regular file, then RestoreKVAttributes, then the bulk metadata
    // (unless options has bit 1 or 2, or another platform wrote it). Times are
    // left to RestoreAttributesToFinalFile.
    void RestoreFile(BackupFileType type, const char* path, IRestoreCallback* callback, BackupFileOptions options);
    // A link or special file is created; unless options has bit 1, owner and
    // group, then permissions (never a link's) are set.
    void RestoreKVAttributes(BackupFileType type, const char* path, IRestoreCallback* callback,
                             BackupFileOptions options);
    // Sets the access and modification times of the entry itself (a link's
    // own) from "atime" and "mtime", once it has its final name.
    static void RestoreAttributesToFinalFile(const char* path, IRestoreCallback* callback);
};

// Makes newPath another hard link to existingPath; raises 144
// xCreateHardlinkFailed "%s (%d)".
void CreateHardlinkUTF8(const char* newPath, const char* existingPath);
// Makes linkPath a symbolic link to target; raises 174
// xCreateSymbolicLinkFailed "%s (%d)".
void CreateSymbolicLinkUTF8(const char* linkPath, const char* target);
