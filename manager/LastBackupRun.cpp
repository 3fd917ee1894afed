/*
 * Picks the latest-ending backup from a log list in one pass and detaches it.
 */
#include "manager/LastBackupRun.h"

#include <cstring>

namespace {

bool IsBackupRun(const _BackupLog& entry) {
    return std::strncmp(entry.result, "RESTORE", 7) != 0 && std::strncmp(entry.result, "CLEANUP", 7) != 0;
}

}  // namespace

std::unique_ptr<_BackupLog> TakeLastBackupRun(BackupLogList& list) {
    _BackupLog* chosen = nullptr;
    int64_t chosenEnd = 0;
    for (_BackupLog* entry : list.Walk()) {
        if (!IsBackupRun(*entry)) continue;
        const int64_t end = entry->startTime + entry->duration;
        // The null test admits the first candidate even if its end is not above the initial 0.
        if (chosen == nullptr || end > chosenEnd) {
            chosen = entry;
            chosenEnd = end;
        }
    }
    if (chosen == nullptr) return nullptr;
    // Unlinked only after the walk has finished.
    list.Remove(chosen);
    return std::unique_ptr<_BackupLog>(chosen);
}
