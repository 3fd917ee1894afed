#pragma once
// A step of the vault database that must land whole or not at all.

#include "blockbackup/BackupDB.h"

// Runs body in one transaction of db; any failure rolls it back and passes on.
template <class Body>
void RunInTransaction(BackupDB& db, Body&& body) {
    db.BeginTransaction();
    try {
        body();
        db.CommitTransaction();
    } catch (...) {
        db.RollbackTransaction();
        throw;
    }
}
