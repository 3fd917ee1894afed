#pragma once
// Which of a backup vault's databases an object holds: the vault's backup
// database (stored under the folder word "DB") or a garbage-collection
// journal ("GC"). The value travels as an int.

#include <cstdint>

enum BackupDatabaseType : int32_t {
    BackupDatabaseTypeDatabase = 0,   // the vault's backup database
    BackupDatabaseTypeGCJournal = 1,  // a garbage-collection journal
};
