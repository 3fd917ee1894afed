#pragma once

#include <sys/types.h>

#include <cstddef>

#include "foundation/CStr.h"

// The one loop over write(2) and read(2): interrupted calls are retried and
// short counts resumed. Every call goes through FileSystemCalls::Current(), so
// the tests' fault injection reaches each caller. Thread safety: as the calls.

// Writes all size bytes. False with errno set when the file takes no more; a
// write that takes nothing counts as a full disk (ENOSPC).
bool WriteAll(int fd, const void* data, size_t size);

// Reads until size bytes are in or the end of the file. The count read (less
// than size only at the end), or -1 with errno set.
ssize_t ReadAll(int fd, void* buffer, size_t size);

// Reads a whole file. False with errno set when it cannot be opened (then
// openFailed is true) or read; text then holds nothing useful.
bool ReadWholeFile(const char* path, CStr& text, bool& openFailed);
