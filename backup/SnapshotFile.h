#pragma once
// One local file opened by FileSnapshotManager::OpenUTF8: the stream the
// file-by-file backup, the sync and the restore task read or write. It owns
// its descriptor (closed when it goes) and reads and writes straight through
// the file seam, unbuffered, so a failure is seen at the call that meets it.
// Thread safety: one thread at a time.

#include <memory>

#include "foundation/UniqueFd.h"

class SnapshotFile {
public:
    SnapshotFile(UniqueFd fd, bool forWrite) : fd_(std::move(fd)), forWrite_(forWrite) {}

    int Descriptor() const { return fd_.Get(); }
    bool ForWrite() const { return forWrite_; }
    // Closes now: 0, or -1 with errno set (a written file may have lost data).
    int Close() { return fd_.Close(); }

private:
    UniqueFd fd_;    // the open file
    bool forWrite_;  // opened for writing (created or truncated)
};

// What OpenUTF8 hands the caller; CloseFile (or going out of scope) closes it.
using SnapshotStream = std::unique_ptr<SnapshotFile>;
