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
};
