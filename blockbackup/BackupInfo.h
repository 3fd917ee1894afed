#pragma once
// BackupInfo: one complete backup run of a vault, as offered for restore.

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KelvorListLinks.h"

struct BackupInfo : KelvorListLinks<BackupInfo> {
    // Appends "<backupInfo backupID='..' startTime='..' />".
    void SaveToXML(CStr& out) const;

    int32_t backupID = 0;   // backups.backupid
    int64_t startTime = 0;  // seconds since 1970
};
