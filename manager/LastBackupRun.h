#pragma once
// The summary "mgr.GetLastBackupLogEntry" answers: among the runs of a
// backup summary log that are backups (results beginning neither "RESTORE"
// nor "CLEANUP"), the one that ended last (greatest start + duration); of
// equal ends the first in the list.
//
// Ownership: the chosen entry is unlinked and handed to the caller; the
// others stay in the list. Null when no entry qualifies.

#include <memory>

#include "diskcore/BackupLog.h"

std::unique_ptr<_BackupLog> TakeLastBackupRun(BackupLogList& list);
