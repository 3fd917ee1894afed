#pragma once
// BackupFile: one scanned local entry of a file-by-file backup or a sync run.
// Records and their texts live in the arena of the BackupThreadSearchData
// that made them and go with it; they are never freed one by one.
// Consecutive records share their local directory and remote path texts.

#include <cstdint>

// Where a record stands in a backup run (the sync run gives the numbers its
// own meanings).
enum FileStatus : int32_t {
    fsNotCandidate = 0,  // set by the backup job
    fsFound = 1,         // found by the scan, not yet compared
    fsNew = 2,
    fsChanged = 3,  // to be transferred
    fsUnchanged = 4,
};

// Which way a sync transfer goes.
enum SyncDirection : int32_t {
    sdUpload = 0,
    sdDownload = 1,
};

struct BackupFile {
    const char* localDirectory;  // the local directory that was listed
    const char* remotePath;      // the online-disk directory matching it
    const char* name;            // the entry's name
    int64_t size;                // bytes
    int64_t previousSize;        // 0 from the scan; the job or sync fills it
    int64_t modifiedTime;        // seconds since 1970
    FileStatus status;           // fsFound from the scan
    SyncDirection direction;     // sdUpload from the scan; set by sync
    bool renameDestination;      // false from the scan; set by sync
    bool isDirectory;            // false from the scan's file collector; set by sync
};
