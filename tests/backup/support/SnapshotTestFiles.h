#pragma once
// Small file helpers of the snapshot tests and benchmarks, on plain POSIX
// calls (never the file seam, so fault injection leaves them alone).

#include <sys/types.h>

#include <string>

#include "backup/BackupFileKinds.h"

// Writes data at offset, creating the file (mode 0600 less the mask) when
// missing: at offset 0 it replaces the content, elsewhere it writes into it.
// False when it cannot be opened or written.
bool WriteFileBytes(const std::string& path, const std::string& data, off_t offset = 0);
// The whole file, read without following a final link; "<cannot open>" when
// it cannot be opened.
std::string ReadFileBytes(const std::string& path);
// size bytes of a fixed pattern that repeats no short period.
std::string PatternBytes(size_t size);
// The kind of an entry as the block backup derives it from lstat's mode.
BackupFileType BackupFileTypeOf(mode_t mode);
