#pragma once
// SyncJob: one sync run of a folder pair. This part decides, item by item,
// what the run does: an item on both sides (SetSyncFileAction), an item only
// on the local side (MarkNewFile). A decision marks the scan record (status,
// transfer direction, conflict rename, the other side's size), stamps the
// database row of an item both sides agree on, marks planned transfers in
// progress and collects local deletes.
//
// Ownership: borrows the database and the global configuration, which
// outlive the run; owns the list of local deletes.
// Thread safety: one run on one thread (the sync manager's).
// Failures: KDException from the database (after its retries); code 90 for a
// decision the rules cannot give for the item's sides.

#include <cstdint>
#include <vector>

#include "backup/BackupFile.h"
#include "foundation/CStr.h"

class DirectoryEntry;
class GlobalConfig;
class SyncDB;

// A local item the run deletes because the remote side was deleted.
struct SyncLocalDelete {
    CStr path;
    bool isDirectory = false;
};

class SyncJob {
public:
    // direction: the folder's "syncDirection" (any value but 1 and 2 is both ways).
    SyncJob(int direction, const GlobalConfig* config, SyncDB& db);

    // record: the local scan's record; entry: the remote item of the same name.
    void SetSyncFileAction(BackupFile* record, const DirectoryEntry* entry);
    // The marks of action for an item on both sides; 3, 4 and 6 cannot arise
    // there and are refused (code 90).
    void ApplyBothSidesAction(BackupFile* record, const DirectoryEntry* entry, int action);
    // record: a local item the remote side lacks.
    void MarkNewFile(BackupFile* record);
    // Same size, and the entry's "md5" equals the local file's (letter case ignored).
    bool FileContentsAreEqual(const BackupFile* record, const DirectoryEntry* entry) const;
    // The record is one the sync never transfers (size limit, cache, restore temporary).
    bool IsHardExclusion(BackupFile* record) const;

    const std::vector<SyncLocalDelete>& LocalDeleteList() const { return localDeleteList_; }
    // Bytes the planned transfers move.
    int64_t MaxProgress() const { return maxProgress_; }

private:
    const int direction_;                           // the folder's rule set
    const GlobalConfig* config_;                    // the service's settings (cache directory)
    SyncDB& db_;                                    // the folder's database
    std::vector<SyncLocalDelete> localDeleteList_;  // local items to delete, in scan order
    int64_t maxProgress_ = 0;                       // sum of planned transfer sizes
};
