#pragma once
// The failed-uploads folder: where the bytes of an upload that failed for
// good are kept for the user, by the write-behind queue and by a FUSE mount
// alike.
//
// Naming, in "<base>/FailedUploads": "FAILED<time>-<name>", with <name> the
// last component of the remote path. Never over an existing file: when that
// name is taken, "FAILED<time>-<id>-<name>", then "FAILED<time>-<id>-<n>-<name>"
// for n = 1, 2, ... (up to 101).
// Durability: the kept file is fsynced, then the folder; only then is it
// reported kept. The folder is made (0700, with missing parents) when absent.
// Every file call goes through the file seam (FileSystemCalls).
// Thread safety: no shared state; two callers never take the same name.

#include <cstdint>

#include "foundation/CStr.h"

struct FailedUpload {
    const char* baseFolder = nullptr;  // the folder that holds "FailedUploads"
    const char* remotePath = nullptr;  // the upload's path; its last component names the copy
    int64_t time = 0;                  // seconds, in the name
    int64_t id = 0;                    // tells apart failures of one name in one second
    const char* localPath = nullptr;   // a file holding the bytes, hard-linked when it can be; null: none
    int data = -1;                     // the bytes, read from offset 0 when they are copied
};

// Keeps the bytes as above: a hard link of localPath, else (no local file, or
// the link is refused: another file system, no permission) a copy of data.
// Returns the kept file's path. On failure nothing is left in the folder and
// the failure is thrown: 14 "xInvalidDirectory" when the folder cannot be
// used, otherwise 16 "xFileWriteFailed" with the errno of the call that failed.
CStr KeepFailedUpload(const FailedUpload& upload);
