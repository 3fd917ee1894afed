#pragma once
// Shared parts of the vault database tests: an open database in a temporary
// folder, the sqlite3 command line as an independent reader and writer, and
// small builders of chunks and file versions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blockbackup/ActiveChunk.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupDB.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/KDFakeClock.h"

// Runs sql through the sqlite3 command line on path (no shell); the output
// (stdout and stderr). A failure to start or a non-zero exit fails the test.
std::string Sqlite3(const std::string& path, const std::string& sql);

// The schema of the file as sorted lines: "table <name>: <columns>" and
// "index <name> on <table>[ unique]: <columns>" (autoindexes left out). With
// declarations, columns carry their type, NOT NULL and key; without, only
// names in sorted order (upgraded files add columns at the end).
std::string SchemaOf(const std::string& path, bool declarations);

// A checked-in data file of this folder.
std::string TestDataPath(const std::string& name);
std::string ReadTestData(const std::string& name);

// An MD5 whose 16 bytes are seed, seed + 1, ...
std::vector<unsigned char> SeededMd5(unsigned char seed);

// A chunk with one block per (block id, md5 seed), records of 100 bytes.
std::unique_ptr<ActiveChunk> MakeChunk(int64_t chunkID, const std::vector<std::pair<int64_t, unsigned char>>& blocks);

// The rows of a query on the database's open connection as "a|b" lines (NULL as "NULL").
std::string DatabaseRows(BackupDB& db, const std::string& sql);

class BackupDBFixture : public ::testing::Test {
protected:
    BackupDBFixture();
    ~BackupDBFixture() override;

    void Reopen();
    // A version in directory id dir of backup run backupID, live.
    std::unique_ptr<ActiveFile> MakeVersion(int64_t dir, const char* name, int32_t type, int backupID,
                                            int64_t size = 100, int64_t dataOffset = 0);
    int64_t CountRows(const char* table);
    // The rows of a query on the open connection as "a|b" lines (NULL as "NULL").
    std::string Rows(const std::string& sql);

    KDTestTempDir dir_;
    std::string path_ = dir_.File("vault-backup.db");
    std::string searchPath_ = dir_.File("vault-search.db");
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    BackupDB db_{clock_};
};
