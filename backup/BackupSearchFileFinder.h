#pragma once
// BackupSearchFileFinder: the receiver of a BackupDirectorySearch walk. Each
// entry the walk reports arrives with its include state.
//
// `directory` is the path of the directory being listed (the entry's parent);
// `entry` the entry's attributes, valid only during the call. Setting `abort`
// stops the whole walk after this entry. Calls come on the walking thread.

#include "backup/BackupFileIncludeState.h"

class KFoundFile;

class BackupSearchFileFinder {
public:
    virtual ~BackupSearchFileFinder() = default;
    // A non-directory entry: a regular file, and links and special files when
    // the walk lists them.
    virtual void OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) = 0;
    // A directory entry.
    virtual void OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) = 0;
    // The entry `name` of directory, or what is left of directory itself
    // (name ""), could not be read for a reason other than its absence (errno
    // in `error`): the walk saw nothing of what it holds, which is no sign
    // that it is gone. Nothing by default.
    virtual void OnUnreadable(const char* directory, const char* name, int error, bool& abort) {
        (void)directory, (void)name, (void)error, (void)abort;
    }
};
