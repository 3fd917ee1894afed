/*
 * Checks the tables of a backup vault for broken references and returns one line of text per
 * breach, so an empty result means that every rule held. The checks see the database only through
 * a VaultQuery, a function from SQL to rows of text; one QueryOf makes it from a BaseDB under its
 * lock, the other from a plain SQLite connection. Both copy the result table into strings before
 * it is freed. Each rule selects the rows that break it, and Report turns them into messages,
 * while the comparison with the store's objects is done in code.
 */
#include "tests/blockbackup/VaultInvariants.h"

#include <memory>
#include <stdexcept>

#include "diskcore/BaseDB.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Keeps the report readable when one fault breaks thousands of rows.
constexpr int kLinesPerRule = 20;

// SQLite returns one flat array whose first row holds the column names, so data starts at r = 1:
// with two columns, the first data row is cells 2 and 3. An SQL NULL arrives as a null pointer and
// becomes the text "NULL". With no rows the table is not touched.
Rows RowsOfTable(char** table, int rows, int columns) {
    Rows out;
    for (int r = 1; r <= rows; ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < columns; ++c) {
            const char* cell = table[r * columns + c];
            row.emplace_back(cell ? cell : "NULL");
        }
        out.push_back(std::move(row));
    }
    return out;
}

struct TableFree {
    void operator()(char** table) const { sqlite3_free_table(table); }
};

void Report(std::vector<std::string>& out, const Rows& rows,
            const std::function<std::string(const Rows::value_type&)>& line) {
    for (const auto& row : rows) out.push_back(line(row));
}

// Adds the closing semicolon itself, so the SQL given must have neither a semicolon nor a LIMIT of
// its own.
std::string Limited(const std::string& sql) { return sql + " LIMIT " + std::to_string(kLinesPerRule) + ";"; }

}  // namespace

// The returned function keeps a reference, so the database must outlive it. The lock is held until
// the rows are copied.
VaultQuery QueryOf(BaseDB& db) {
    return [&db](const std::string& sql) {
        KAutoMutex lock(&db);
        int rows = 0, columns = 0;
        std::unique_ptr<char*, TableFree> table(db.GetTable(sql.c_str(), rows, columns));
        return RowsOfTable(table.get(), rows, columns);
    };
}

VaultQuery QueryOf(sqlite3* connection) {
    return [connection](const std::string& sql) {
        char** raw = nullptr;
        int rows = 0, columns = 0;
        char* error = nullptr;
        const int rc = sqlite3_get_table(connection, sql.c_str(), &raw, &rows, &columns, &error);
        // Takes ownership before the result code is looked at, so the table is released when the
        // error path throws as well.
        std::unique_ptr<char*, TableFree> table(raw);
        if (rc != SQLITE_OK) {
            // Copied into a string first, because the SQLite buffer is freed before the exception
            // is thrown.
            const std::string message = error ? error : sqlite3_errstr(rc);
            sqlite3_free(error);
            throw std::runtime_error("query failed: " + message);
        }
        return RowsOfTable(table.get(), rows, columns);
    };
}

std::vector<std::string> CheckVaultInvariants(const VaultQuery& query, const VaultInvariantOptions& options) {
    std::vector<std::string> out;
    const std::string current = std::to_string(options.currentCleanupIndex);

    Report(out,
           query(Limited("SELECT fb.fileid, fb.blockid FROM fileblocks fb WHERE NOT EXISTS (SELECT 1 FROM blocks b "
                         "WHERE b.blockid = fb.blockid)")),
           [](const auto& r) {
               return "fileblocks of version " + r[0] + " name block " + r[1] + " without a blocks row";
           });

    // A block must carry at least the cleanup index of each version that uses it, counting only
    // versions from the current index on. With current 5, a version at 7 using a block at 6 is
    // reported, while a version at 4 is ignored.
    Report(out,
           query(Limited("SELECT f.fileid, f.cleanupindex, b.blockid, b.cleanupindex FROM fileblocks fb JOIN files f "
                         "ON f.fileid = fb.fileid JOIN blocks b ON b.blockid = fb.blockid WHERE f.cleanupindex >= " +
                         current + " AND b.cleanupindex < f.cleanupindex")),
           [](const auto& r) {
               return "block " + r[2] + " has cleanup index " + r[3] + " below " + r[1] + " of version " + r[0];
           });

    Report(out,
           query(Limited("SELECT b.blockid, b.chunkid FROM blocks b WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE "
                         "c.chunkid = b.chunkid)")),
           [](const auto& r) { return "block " + r[0] + " names chunk " + r[1] + " without a chunks row"; });

    // Runs only when a map of object sizes by chunk is given. Blocks at 0 + 100 and 100 + 50 need
    // an object of at least 150 bytes; one of 149 is a breach.
    if (options.store) {
        int lines = 0;
        // Has no LIMIT, because a breach shows only after the comparison with the store; the limit
        // is applied to the lines instead.
        for (const auto& r : query("SELECT chunkid, max(chunkoffset + size) FROM blocks GROUP BY chunkid;")) {
            const int64_t chunk = std::stoll(r[0]);
            const int64_t end = std::stoll(r[1]);
            const auto object = options.store->find(chunk);
            std::string breach;
            if (object == options.store->end())
                breach = "chunk " + r[0] + " has no object in the store";
            else if (object->second < end)
                breach = "chunk " + r[0] + " object of " + std::to_string(object->second) +
                         " bytes ends before its blocks end at " + r[1];
            if (!breach.empty() && lines++ < kLinesPerRule) out.push_back(breach);
        }
    }

    // If flagged chunks count as deleted, no block row may point into one. Otherwise such rows may
    // remain as long as no version from the current cleanup index on uses them. That query gives a
    // row per use, so one block can be reported several times.
    const std::string flagged =
        options.flaggedChunksDeleted
            ? "SELECT c.chunkid, b.blockid FROM chunks c JOIN blocks b ON b.chunkid = c.chunkid WHERE c.deleteflag = 1"
            : "SELECT c.chunkid, b.blockid FROM chunks c JOIN blocks b ON b.chunkid = c.chunkid JOIN fileblocks fb ON "
              "fb.blockid = b.blockid JOIN files f ON f.fileid = fb.fileid WHERE c.deleteflag = 1 AND f.cleanupindex "
              ">= " +
                  current;
    Report(out, query(Limited(flagged)),
           [](const auto& r) { return "flagged chunk " + r[0] + " still holds block " + r[1]; });

    // A directory with a NULL parent is a root and is exempt; any other must name an existing row.
    Report(
        out,
        query(Limited("SELECT d.directoryid, d.parentdirectoryid FROM directories d WHERE d.parentdirectoryid IS NOT "
                      "NULL AND NOT EXISTS (SELECT 1 FROM directories p WHERE p.directoryid = d.parentdirectoryid)")),
        [](const auto& r) { return "directory " + r[0] + " names parent " + r[1] + " without a row"; });
    return out;
}
