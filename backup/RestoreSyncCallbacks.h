#pragma once
// RestoreSyncCallbacks: what a sync run is told about the downloads the
// restore task makes for it. An entry of a RestoreFileList names the run it
// belongs to by this interface (null outside a sync run); the run outlives
// the restore of its list. Called on the run's own thread.

#include <cstdint>

class RestoreSyncCallbacks {
public:
    virtual ~RestoreSyncCallbacks() = default;
    // Whether a download may take localPath now (asked right before it
    // replaces or creates the file); false discards the download.
    virtual bool MayReplace(const char* localPath) {
        (void)localPath;
        return true;
    }
    // The download of localPath did not happen.
    virtual void UpdateForSkippedFile(const char* localPath) = 0;
    // Moves the local file aside before a download replaces it; false leaves
    // it in place and the download is discarded.
    virtual bool RenameDestination(const char* localPath) = 0;
    virtual void ClearFileInProgress(const char* localPath) = 0;
    // Throws a KDException when the database cannot take the row.
    virtual void SaveToSyncDatabase(const char* localPath, const char* remotePath, int64_t modifiedTime,
                                    int64_t size) = 0;
};
