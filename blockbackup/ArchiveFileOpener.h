#pragma once
// ArchiveFileOpener: how the archivers open their files, so tests can hand
// them a full disk, a failing open or a file spoiled between writing and
// verifying. The archivers read and write only through the descriptor they
// get here.
//
// The system opener: writing creates or truncates the file with mode 0600;
// reading opens it read-only. A symbolic link in the last component and
// anything but a regular file are refused (ELOOP, EINVAL); a FIFO never
// blocks the open. Descriptors are close-on-exec.
//
// Thread safety: the system opener has no state; any thread.
// Failures: Open returns -1 with errno set; it never throws.

#include <sys/types.h>

#include "blockbackup/ArchiveMode.h"

class ArchiveFileOpener {
public:
    virtual ~ArchiveFileOpener() = default;
    // A descriptor for reading (mode Read) or writing (mode Write), or -1 and errno.
    virtual int Open(const char* path, ArchiveMode::Type mode);

    // The opener on the real file system (shared, stateless).
    static ArchiveFileOpener& System();
};
