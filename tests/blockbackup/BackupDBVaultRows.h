/*
 * Fills the vault tables with chosen rows through the open db_ and checks the result, so a test
 * can reach a state without running a backup. The writers build INSERT statements from their
 * arguments and send them through Sql; the readers turn tables back into text for comparison.
 * Nothing here ties the rows together: the scenario itself must give matching ids to jobs, runs,
 * chunks, blocks and versions. ExpectInvariants queries the same database after a step and reports
 * the first breach.
 */
#pragma once
// Vault databases written row by row in SQL, so each scenario shows exactly
// what it holds, and the invariant check run after each step.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/VaultInvariants.h"

constexpr int kLive = kCleanupIndexLive;
constexpr int kForever = kCleanupIndexForever;

class BackupDBVaultRowsFixture : public BackupDBFixture {
protected:
    void Sql(const std::string& sql) { db_.Exec(sql.c_str()); }
    // Job(3, 30) stores (3, 'job-3', 30), so the name always follows from the id.
    void Job(int id, int days) {
        Sql("INSERT INTO backupjobs VALUES (" + std::to_string(id) + ", 'job-" + std::to_string(id) + "', " +
            std::to_string(days) + ");");
    }
    void Run(int id, int64_t start, int cleanupIndex, int job) {
        Sql("INSERT INTO backups VALUES (" + std::to_string(id) + ", " + std::to_string(start) + ", 1, " +
            std::to_string(cleanupIndex) + ", " + std::to_string(job) + ");");
    }
    // md5 is pasted in as an SQL expression, which is why the default carries its own quotes; NULL
    // can be passed the same way.
    void Chunk(int64_t id, int64_t total, int64_t garbage, const char* md5 = "'m'") {
        Sql("INSERT INTO chunks VALUES (" + std::to_string(id) + ", " + md5 + ", " + std::to_string(total) + ", " +
            std::to_string(garbage) + ", 0);");
    }
    // Both hash halves are hash, or the block id when hash is 0.
    void Block(int64_t id, int64_t chunk, int offset, int size, int cleanupIndex, int64_t hash = 0) {
        // Giving two blocks the same nonzero hash makes them duplicates: ids 7 and 8 with hash 5
        // both store 5, 5, while without it they store 7, 7 and 8, 8.
        const std::string h = std::to_string(hash ? hash : id);
        Sql("INSERT INTO blocks VALUES (" + std::to_string(id) + ", " + h + ", " + h + ", " +
            std::to_string(cleanupIndex) + ", " + std::to_string(size) + ", " + std::to_string(chunk) + ", " +
            std::to_string(offset) + ");");
    }
    // A version named f<id> (or name) in the root folder (or dir) using the
    // given blocks in order.
    void Version(int64_t id, int added, int last, int cleanupIndex, int job, const std::vector<int64_t>& blocks = {},
                 int64_t dir = 0, const std::string& name = "") {
        // Looked up without creating first, so the root folder is added by the first version only.
        if (db_.GetDirectoryID("", false) == -1) db_.GetDirectoryID("", true);
        // The size is 100 whatever the blocks add up to, and the id also serves as devicefileid.
        Sql("INSERT INTO files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
            "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, blockdata) VALUES (" +
            std::to_string(id) + ", " + std::to_string(dir) + ", '" + (name.empty() ? "f" + std::to_string(id) : name) +
            "', '', 100, 0, 0, 1600000000, " + std::to_string(added) + ", " + std::to_string(last) + ", " +
            std::to_string(cleanupIndex) + ", " + std::to_string(job) + ", 1, " + std::to_string(id) + ", NULL);");
        // The position is stored with each block, so {5, 9, 5} gives positions 0, 1 and 2 and may
        // repeat a block; an empty list stores no rows.
        for (size_t i = 0; i < blocks.size(); ++i)
            Sql("INSERT INTO fileblocks VALUES (" + std::to_string(id) + ", " + std::to_string(blocks[i]) + ", " +
                std::to_string(i) + ");");
    }
    std::string BlockIndexes() { return Rows("SELECT blockid, cleanupindex FROM blocks ORDER BY blockid;"); }
    std::string Everything() {
        std::string all;
        for (const char* table : {"backups", "blocks", "chunks", "directories", "files", "fileblocks", "backupjobs"})
            all += std::string(table) + ":\n" + Rows(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2;");
        return all;
    }
    void ExpectInvariants(int64_t current = 1, bool flaggedDeleted = false) {
        VaultInvariantOptions options;
        options.currentCleanupIndex = current;
        options.flaggedChunksDeleted = flaggedDeleted;
        const auto breaches = CheckVaultInvariants(QueryOf(db_), options);
        // front() is evaluated only when the expectation fails, so it is not called on an empty
        // list.
        EXPECT_TRUE(breaches.empty()) << breaches.front();
    }
    void AttachSearch() { db_.AttachBackupSearchDB(searchPath_.c_str()); }
};
