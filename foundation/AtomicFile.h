#pragma once

#include <cstddef>

// Replaces whole files so that a crash or a failure leaves either the complete
// old content or the complete new one, never a mix:
//   1. a new temporary file beside the target, opened exclusively, never
//      through a link, with the chosen permissions;
//   2. every write checked (WriteAll: short writes resumed, EINTR retried);
//   3. fsync, then a checked close;
//   4. rename over the target;
//   5. fsync of the directory, so the rename itself survives a crash.
// A file that only reports the state of a running process (kReplaceOnly)
// skips the two fsyncs: readers still see the old or the new content whole,
// and after a crash nobody trusts it anyway.
// A failure in steps 1-4 removes the temporary file and leaves the target
// untouched. A failure of step 5 is reported too, but the target then already
// holds the new content (file systems that cannot sync directories are not
// counted as failing). All calls go through FileSystemCalls::Current().
// Thread safety: separate targets may be written concurrently.
class AtomicFile {
public:
    enum Step { kNone, kCreate, kWrite, kSync, kClose, kRename, kSyncDirectory };

    // Who may read the new file.
    enum Permissions {
        kOwnerOnly,  // mode 0600 whatever the umask (settings, anything with secrets)
        kLikeTarget  // an existing target's mode and, where permitted, owner; else 0666 less the umask
    };

    // Whether the replacement must survive a crash (steps 3 and 5).
    enum Durability {
        kDurable,     // settings, anything a user would miss
        kReplaceOnly  // whole for readers, not synced
    };

    struct Result {
        Step failedStep = kNone;  // kNone on success
        int error = 0;            // errno of the failed call
        bool Succeeded() const { return failedStep == kNone; }
    };

    static Result Replace(const char* path, const char* data, size_t size, Permissions permissions = kOwnerOnly,
                          Durability durability = kDurable);

    // Steps 3 to 5 for a temporary file a caller wrote itself beside its
    // target, in an open folder (restored and downloaded files): fsync of the
    // temporary, renameat over the target within the folder, fsync of the
    // folder. temporaryFd is the temporary's open descriptor, or -1 to open it
    // by name (read-only, never through a link). The caller closes and, on a
    // failure before the rename, removes or keeps the temporary.
    static Result CommitTemporaryAt(int folder, int temporaryFd, const char* temporary, const char* target);
    // Step 5 alone for an open folder (also an O_PATH descriptor): after
    // several renames into one folder, one sync covers them all.
    static Result SyncFolderAt(int folder);

    // The text of a failed step for messages ("write", "rename", ...).
    static const char* StepName(Step step);
};
