#pragma once
// A vault database file for a bulk load: the schema made through BackupDB,
// then the file opened raw, so that rows go in without the class's
// statements. Header only, for the block backup benchmarks.

#include <sqlite3.h>
#include <unistd.h>

#include <string>

#include "blockbackup/BackupDB.h"

// Removes any file at path, creates the schema there and opens it; the
// caller closes the connection.
inline sqlite3* OpenNewVaultForBulkLoad(const std::string& path) {
    ::unlink(path.c_str());
    {
        BackupDB db;
        db.Open(path.c_str());
        db.Close();
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    return db;
}
