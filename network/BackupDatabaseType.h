#pragma once

// What a backup-vault database object holds; the name says which folder of
// the vault it lies in.
enum BackupDatabaseType : int {
    bdtDatabase = 0,   // the vault's backup database, folder "DB"
    bdtGCJournal = 1,  // a garbage-collection journal, folder "GC"
};
