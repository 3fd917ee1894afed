#pragma once
// IBackupJobOracle: the file-type counting of one backup job's folder, as the
// selection editor and the "bjo." methods drive it. At most one enumeration
// runs at a time; starting another or cancelling stops and joins the running
// one first.

#include <cstdint>

class BackupDirectoryConfig;

class IBackupJobOracle {
public:
    virtual ~IBackupJobOracle() = default;
    // Counts the folder's files (and, with countTypes, its file types) on a
    // thread of its own, over a copy of config.
    virtual void StartBackupEnumeration(BackupDirectoryConfig* config, bool countTypes) = 0;
    virtual void CancelBackupEnumeration() = 0;
    // Included files and bytes counted so far; 0 and 0 without an enumeration.
    virtual void GetEnumerationCounts(int& count, int64_t& size) = 0;
    // The enumeration's thread runs.
    virtual bool BackupEnumerationActive() = 0;
};
