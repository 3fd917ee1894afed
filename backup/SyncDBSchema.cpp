/*
 * Supplies the SQL that SyncDB runs, as constant texts and two lookups from a number to its text.
 * The creation script and the upgrade steps share the table macros, so an upgraded file gets the
 * same table definitions as a new one. Texts holding "@@collate" are templates and must go through
 * SyncDB::ExecSchema, which fills in the folder's collation before SQLite parses them. Statement
 * numbers are positions in kStatements, so the enum and that array must change together.
 */
#include "backup/SyncDBSchema.h"

namespace SyncDBSchema {

// The page size has to be set before a new database gets its first content. The cache size counts
// pages: 4000 of 4096 bytes are about 16 MB.
const char* const Pragmas =
    "PRAGMA legacy_file_format = OFF;"
    "PRAGMA page_size = 4096;"
    "PRAGMA cache_size = 4000;"
    "PRAGMA synchronous = ON;"
    "PRAGMA locking_mode = NORMAL;"
    "PRAGMA journal_mode = TRUNCATE;";

// The closing delete also empties a table that was already there, so running this text always
// discards the stored rows.
#define KD_SYNC_FILES_TABLE                                                                    \
    "CREATE TABLE IF NOT EXISTS files (filename text not null PRIMARY KEY COLLATE @@collate, " \
    "lastmodified integer not null, filesize integer not null, jobid integer not null);"       \
    "CREATE UNIQUE INDEX IF NOT EXISTS files_filename on files (filename COLLATE @@collate);"  \
    "CREATE INDEX IF NOT EXISTS files_jobid on files (jobid);"                                 \
    "delete from files;"

#define KD_SYNC_EXCLUDED_TABLE                                                                                \
    "CREATE TABLE IF NOT EXISTS filesexcluded (filename text not null PRIMARY KEY COLLATE @@collate, "        \
    "jobid integer not null);"                                                                                \
    "CREATE UNIQUE INDEX IF NOT EXISTS filesexcluded_filename on filesexcluded (filename COLLATE @@collate);" \
    "CREATE INDEX IF NOT EXISTS filesexcluded_jobid on filesexcluded (jobid);"                                \
    "delete from filesexcluded;"

// The name column of meta has no collation of its own, so names compare by exact case even in a
// folder that ignores case.
const char* const CreationScript = KD_SYNC_FILES_TABLE
    "CREATE TABLE IF NOT EXISTS filesinprogress (filename text not null PRIMARY KEY COLLATE @@collate);"
    "CREATE UNIQUE INDEX IF NOT EXISTS filesinprogress_filename on filesinprogress (filename COLLATE @@collate);"
    "delete from filesinprogress;"
    "CREATE TABLE IF NOT EXISTS meta (name text not null PRIMARY KEY, value text not null);"
    "CREATE INDEX IF NOT EXISTS meta_name on meta (name);"
    "delete from meta;" KD_SYNC_EXCLUDED_TABLE;

namespace {
// The old table must go first: CREATE TABLE IF NOT EXISTS would otherwise keep it with its former
// columns.
const char* const kVersion1Step = "DROP INDEX IF EXISTS files_filename;DROP TABLE IF EXISTS files;";
}  // namespace

const char* UpgradeStep(int from) {
    switch (from) {
        case 1:
            return kVersion1Step;  // followed by the whole creation script
        case 2:
            return KD_SYNC_EXCLUDED_TABLE;
        case 3:
            // SQLite adds a NOT NULL column only with a non-null default. Existing rows get 0, so
            // the next run takes id 1 and has to confirm them before its sweep.
            return "ALTER TABLE files ADD COLUMN jobid integer not null default 0; "
                   "CREATE INDEX IF NOT EXISTS files_jobid on files (jobid); ";
        case 4:
            // Rebuilds the indexes that use NOCASE; in a folder with the BINARY collation there
            // are none to rebuild.
            return "REINDEX NOCASE; ";
        case 5:
            return "CREATE INDEX IF NOT EXISTS meta_name on meta (name); ";
        default:
            return nullptr;
    }
}

#undef KD_SYNC_FILES_TABLE
#undef KD_SYNC_EXCLUDED_TABLE

// Only rows go; the tables, their indexes and the schema version stay.
const char* const ClearAll =
    "delete from files; delete from filesinprogress; delete from meta; delete from filesexcluded;";

namespace {
// A half-open range on the bare column lets SQLite seek in the filename index instead of testing
// each row.
#define KD_BELOW "filename >= @directoryname and filename < @directoryend"
// The null at position 0 keeps the texts aligned with an enum that starts at 1. A text left out in
// the middle shifts the later ones onto wrong numbers, and the compiler accepts that because the
// array is padded with null.
constexpr const char* kStatements[StatementCount] = {
    nullptr,
    "delete from files where " KD_BELOW ";",
    "delete from filesinprogress where filename = @filename;",
    "delete from files where filename = @filename;",
    "delete from filesinprogress;",
    "delete from meta where name = @name;",
    "delete from filesexcluded where jobid <> @jobid and " KD_BELOW ";",
    "delete from files where jobid <> @jobid and " KD_BELOW ";",
    "insert into filesexcluded(filename, jobid) values (@filename, @jobid)",
    "insert or replace into filesinprogress (filename) values (@filename);",
    "insert or replace into files (filename, lastmodified, filesize, jobid) values (@filename, @lastmodified, "
    "@filesize, @jobid);",
    "insert or replace into meta(name, value) values (@name, @value);",
    "select ((max(jobid) + 1) % 10000) from filesexcluded;",
    "select ((max(jobid) + 1) % 10000) from files;",
    "select 1 from filesinprogress where " KD_BELOW " limit 1;",
    "select 1 from filesexcluded where filename = @filename limit 1;",
    "select 1 from filesinprogress where filename = @filename limit 1;",
    "select filename, lastmodified, filesize from files where filename = @filename;",
    "select 1 from files where filename = @filename limit 1;",
    "select value from meta where name = @name;",
    "update filesexcluded set jobid = @jobid where filename = @filename",
    "update files set jobid = @jobid where filename = @filename",
    "update files set jobid = @jobid where " KD_BELOW,
    "select 1 from files limit 1;",
};
#undef KD_BELOW
}  // namespace

const char* StatementText(int id) { return id > 0 && id < StatementCount ? kStatements[id] : nullptr; }

}  // namespace SyncDBSchema
