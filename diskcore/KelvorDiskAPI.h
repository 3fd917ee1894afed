#pragma once
// KelvorDiskAPI: the one interface through which every online disk is
// reached (format disks, the write-behind queue, the normalising wrapper).
// Paths are empty (the root) or begin with '/'.
//
// Shared arguments: logId is 0 for interactive work, else a backup run's id;
// noTrack keeps the operation out of the disk's list of active operations;
// noCache leaves no copy in the file cache; job (may be null) is the backup
// job a write or delete is made for; access bits are 1 read, 2 write.
// Ownership: entries, lists and new reports returned are the caller's.
// Thread safety: every operation may be called from several threads at once.
// Failures: KDException.

#include <cstdint>

#include "diskcore/DiskDataCallbacks.h"
#include "foundation/CStr.h"

class BackupJobConfig;
class DirectoryEntry;
class DirectoryList;
class OperationReport;

enum DiskAccess : int { daRead = 1, daWrite = 2 };

class KelvorDiskAPI {
public:
    virtual ~KelvorDiskAPI() = default;

    // Creates one directory whose parent exists; consults CheckCreateDirectoryRequest.
    virtual void CreateDirectory(const char* path, int logId) = 0;
    virtual void ReadFile(const char* path, OnFileDataFunc onData, void* user, bool noTrack, bool noCache,
                          int logId) = 0;
    // attributes, sent and etag may be null.
    virtual void WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache,
                           bool noTrack, CStr* attributes, int64_t* sent, CStr* etag, int logId,
                           BackupJobConfig* job) = 0;
    // A new entry, or null when nothing of that name exists; "" is the root.
    virtual DirectoryEntry* GetDirectoryEntry(const char* path) = 0;
    // Never null; a missing directory gives an empty list and *found false.
    virtual DirectoryList* GetDirectoryListing(const char* path, bool* found) = 0;
    virtual void SetFileAttributes(const char* path, CStr& attributes, int logId) = 0;
    virtual void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                              int logId) = 0;
    virtual void Delete(const char* path, int logId, BackupJobConfig* job) = 0;
    // -1 takes the disk's own archive duration.
    virtual void RunArchiveCleanup(int days) = 0;
    virtual void RunConsistencyCheck() = 0;
    virtual CStr GetOperationReportXML() = 0;
    // Appends to report, or to a new report (the caller's) when it is null.
    virtual OperationReport* GetOperationReport(OperationReport* report) = 0;
    virtual bool QuickAccessCheck(int access) = 0;

    // True for "" without a lookup; else whether GetDirectoryEntry finds it.
    // A path not beginning with '/' is code 13.
    bool PathExists(const char* path);
    // Creates the missing ancestors from the top down, then path.
    void CreateDirectoryRecursive(const char* path, int logId);
    // False when there is nothing to do (the root, an existing directory);
    // code 13 for invalid UTF-8 or a trailing '/', 18 for an existing file.
    bool CheckCreateDirectoryRequest(const char* path);
};
