#pragma once
// BackupInfo: one complete backup run of a vault, as offered for restore.

#include <cstdint>

#include "foundation/KelvorListLinks.h"

struct BackupInfo : KelvorListLinks<BackupInfo> {
    int32_t backupID = 0;   // backups.backupid
    int64_t startTime = 0;  // seconds since 1970
};
