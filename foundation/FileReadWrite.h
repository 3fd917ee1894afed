#pragma once

#include <sys/types.h>

#include <cstddef>

#include "foundation/CStr.h"

// The one loop over write(2) and read(2) and their positional forms:
// interrupted calls are retried and short counts resumed. Every call goes
// through FileSystemCalls::Current(), so the tests' fault injection reaches
// each caller. Thread safety: as the calls; the positional forms never move
// the file position, so threads may share a descriptor.

// Writes all size bytes. False with errno set when the file takes no more; a
// write that takes nothing counts as a full disk (ENOSPC). written (optional)
// receives the count that went in, on success and on failure.
bool WriteAll(int fd, const void* data, size_t size, size_t* written = nullptr);
// The same at offset (pwrite).
bool PwriteAll(int fd, const void* data, size_t size, off_t offset);

// Reads until size bytes are in or the end of the file. The count read (less
// than size only at the end), or -1 with errno set.
ssize_t ReadAll(int fd, void* buffer, size_t size);
// The same from offset (pread).
ssize_t PreadAll(int fd, void* buffer, size_t size, off_t offset);

// Copies everything of from into to, both from offset 0. False with errno set
// when a read or a write fails; to then holds a part.
bool CopyFd(int from, int to);

// Reads a whole file. False with errno set when it cannot be opened (then
// openFailed is true) or read; text then holds nothing useful.
bool ReadWholeFile(const char* path, CStr& text, bool& openFailed);
