#pragma once
// Platform layer: file tests, sizes, times and copies.
//
// Paths are UTF-8 byte strings handed to the system unchanged; a null path
// answers like a missing file. Tests follow symbolic links (a dangling link does
// not exist). Functions that write never follow a link in the last component
// and never open a FIFO or device for writing.
// Thread safety: no shared state; safe on any thread.

#include <cstdint>
#include <ctime>

// stat succeeds.
bool FileExistsUTF8(const char* path);
// stat succeeds and the path is a regular file.
bool IsRegularFileUTF8(const char* path);
bool AreFileAttributesSupported(const char* path);
// The size from stat, -1 when stat fails.
int64_t GetFileSizeUTF8(const char* path);
// The modification time from stat, 0 when stat fails.
time_t GetModifiedTimeUTF8(const char* path);
// False when the file does not exist; otherwise true exactly when it cannot be
// opened for appending (never created, never blocks on a FIFO).
bool FileInUse(const char* path);
// Sets access and modification time to t; a symbolic link gets its own times,
// its target is never touched. True on success.
bool SetFileTimeUTF8(const char* path, long t);
bool SetFileTimeUTF8(const char* path, long t, long ignored);
// There is no trash on this platform: true, the file stays.
bool MoveToTrashUTF8(const char* path);

// How CopyFileUTF8 moves the bytes; the result is the same file either way.
enum class FileCopyMethod {
    Chunks2K,    // read and write 2048 bytes at a time
    Chunks128K,  // read and write 128 KiB at a time
    Kernel,      // copy_file_range, falling back to 128 KiB chunks where unsupported
};

// Copies a regular file. The destination is created or truncated with the
// source's permission bits (set-id and sticky bits dropped); a symbolic link,
// FIFO, device or directory as destination is refused. False when the source
// cannot be read or the destination cannot be created (nothing is created then);
// a read error during the copy is false as well. A write that fails raises
// xFileWriteFailed "Error copying file: '%s' to '%s'".
bool CopyFileUTF8(const char* source, const char* destination);
bool CopyFileUTF8(const char* source, const char* destination, FileCopyMethod method);
