// The vault database's layout: the connection pragmas, the version-16
// schema, the upgrade steps from every earlier version, and the scratch
// schema attached as "backupsearch".

#include <sqlite3.h>

#include "blockbackup/BackupDB.h"
#include "foundation/KDException.h"
#include "foundation/KScopeGuard.h"

namespace {

// The order matters in places. The page size can no longer be changed once the database is in WAL
// mode, so it is set before the journal mode. Exclusive locking is also set before WAL is first
// used, which lets SQLite keep the WAL index in its own memory instead of a shared file. The cache
// of 4000 pages of 4096 bytes comes to about 16 MB. With WAL, synchronous NORMAL can lose the
// latest commits in a power cut but keeps the database consistent.
const char kPragmas[] =
    "PRAGMA legacy_file_format = OFF;"
    "PRAGMA page_size = 4096;"
    "PRAGMA cache_size = 4000;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA locking_mode = EXCLUSIVE;"
    "PRAGMA journal_mode = WAL;";

// Shared by blocks, the temporary copy in step 5 and validation_blocks, in the current schema as
// well as in upgrade steps 5, 11 and 15. A column added here would also change the tables those
// old steps build, while their INSERT lists stay as they are; a not-null column without a default
// would then make the copies fail. The MD5 of a block is kept as its two halves, the form
// FindBlockByHash and InsertChunkRows bind.
#define KD_BLOCK_COLUMNS                                                                                     \
    "hash1 integer not null, hash2 integer not null, cleanupindex integer not null, size integer not null, " \
    "chunkid integer not null, chunkoffset integer not null"

// Step 15 has to run this after its DROP TABLE lines. Renaming a table keeps its indexes under
// their old names, so IF NOT EXISTS would skip them while the old tables are still there, and
// dropping those tables would then leave the new ones without indexes.
#define KD_VALIDATION_INDEXES                                                                             \
    "CREATE INDEX IF NOT EXISTS validation_blocks_hash ON validation_blocks (hash1, hash2, chunkoffset);" \
    "CREATE INDEX IF NOT EXISTS validation_blocks_chunkid ON validation_blocks (chunkid);"                \
    "CREATE INDEX IF NOT EXISTS validation_chunks_chunkid ON validation_chunks (chunkid);"                \
    "CREATE INDEX IF NOT EXISTS validation_files_directory ON validation_files (directoryid);"            \
    "CREATE INDEX IF NOT EXISTS validation_files_device ON validation_files (deviceid, devicefileid);"    \
    "CREATE INDEX IF NOT EXISTS validation_files_filename ON validation_files (filename);"

// AUTOINCREMENT keeps SQLite from handing out the ID of a deleted validation again, so copied rows
// that still carry an old validationid are not mistaken for those of a new one. A NULL
// processed_time marks the rows that steps 14 and 15 keep when they clear this table.
#define KD_VALIDATIONS_TABLE                                                                   \
    "CREATE TABLE IF NOT EXISTS validations (validationid integer PRIMARY KEY AUTOINCREMENT, " \
    "backupjobid integer not null, processed_time integer, processed_jobid integer);"          \
    "CREATE INDEX IF NOT EXISTS validations_processed ON validations (processed_time);"

// The columns of files after fileid up to devicefileid, in order.
#define KD_FILE_COLUMNS_HEAD(collate)                                                                              \
    "directoryid integer not null, filename text not null" collate ", metadata text" collate                       \
    ", size integer not null, dataoffset integer not null, type integer not null, lastmodified integer not null, " \
    "addedinbackupid integer not null, lastbackupid integer not null, cleanupindex integer not null, "             \
    "backupjobid integer not null, deviceid integer not null, "

// Run for a new file; an older one reaches version 16 through the upgrade steps, so a schema
// change needs a raised version, an edit here and a new step. fileblocks has no primary key, as a
// file may use one block several times; idx gives the order. Paths are unique under BINARY
// collation, so Docs and docs are two directories. The validation copies are keyed by ID and
// validationid, so one block can sit in several validations.
const char kCreateVersion16[] =
    "PRAGMA user_version = 16;"
    "CREATE TABLE IF NOT EXISTS backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, "
    "state integer not null, cleanupindex integer null, backupjobid integer not null);"
    "CREATE INDEX IF NOT EXISTS state_cleanupindex_backupjobid ON backups (state, cleanupindex, backupjobid);"
    "CREATE TABLE IF NOT EXISTS blocks (blockid integer PRIMARY KEY, " KD_BLOCK_COLUMNS ");"
    "CREATE INDEX IF NOT EXISTS blocks_all ON blocks (blockid, chunkid, hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);"
    "CREATE INDEX IF NOT EXISTS blockid ON blocks (blockid);"
    "CREATE INDEX IF NOT EXISTS blocks_blockid_cleanupindex ON blocks (chunkid, cleanupindex);"
    "CREATE TABLE IF NOT EXISTS directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, "
    "path text not null COLLATE BINARY);"
    "CREATE UNIQUE INDEX IF NOT EXISTS directories_path ON directories (path);"
    "CREATE INDEX IF NOT EXISTS directories_parentdirectoryid ON directories (parentdirectoryid);"
    "CREATE TABLE IF NOT EXISTS files (fileid integer PRIMARY KEY, " KD_FILE_COLUMNS_HEAD(" COLLATE BINARY")
    "devicefileid integer not null, blockdata text);"
    "CREATE INDEX IF NOT EXISTS fileid ON files (fileid);"
    "CREATE INDEX IF NOT EXISTS files_directory ON files (directoryid);"
    "CREATE INDEX IF NOT EXISTS files_device ON files (deviceid, devicefileid);"
    "CREATE INDEX IF NOT EXISTS files_filename ON files (filename);"
    "CREATE INDEX IF NOT EXISTS files_cleanupindex ON files (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS files_backupjobid_lastbackupid ON files (backupjobid, lastbackupid);"
    "CREATE INDEX IF NOT EXISTS files_addedinbackupid ON files (addedinbackupid);"
    "CREATE INDEX IF NOT EXISTS files_lastbackupid ON files (lastbackupid);"
    "CREATE TABLE IF NOT EXISTS chunks (chunkid integer PRIMARY KEY, md5 text null, totalsize integer not null, "
    "garbagesize integer not null, deleteflag integer);"
    "CREATE TABLE IF NOT EXISTS fileblocks (fileid integer not null, blockid integer not null, idx integer not null);"
    "CREATE INDEX IF NOT EXISTS fileblocks_all ON fileblocks (fileid, blockid, idx);"
    "CREATE INDEX IF NOT EXISTS fileblocks_fileid ON fileblocks (fileid, idx);"
    "CREATE INDEX IF NOT EXISTS fileblocks_blockid ON fileblocks (blockid);"
    "CREATE TABLE IF NOT EXISTS backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, "
    "backupjobguid text not null, cleanupdays integer not null);"
    "CREATE INDEX IF NOT EXISTS backupjobs_guid ON backupjobs (backupjobguid);"
    "CREATE TABLE IF NOT EXISTS keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
    "strvalue text);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);" KD_VALIDATIONS_TABLE
    "CREATE TABLE IF NOT EXISTS validation_blocks (blockid integer not null, newblockid integer, "
    "validationid integer not null, " KD_BLOCK_COLUMNS ", CONSTRAINT pk_vblocks PRIMARY KEY (blockid, validationid));"
    "CREATE TABLE IF NOT EXISTS validation_chunks (chunkid integer, validationid integer not null, md5 text, "
    "totalsize integer not null, garbagesize integer not null, deleteflag integer, "
    "CONSTRAINT pk_vchunks PRIMARY KEY (chunkid, validationid));"
    "CREATE TABLE IF NOT EXISTS validation_files (fileid integer, validationid integer not null, can_restore integer, "
    KD_FILE_COLUMNS_HEAD(" COLLATE BINARY") "devicefileid integer, blockdata text, "
    "CONSTRAINT pk_vfiles PRIMARY KEY (fileid, validationid));" KD_VALIDATION_INDEXES;

// Step n turns version n into n + 1. Steps that write the new version first
// resume after it when they fail; the others are run again from the start,
// so their creations tolerate what an interrupted run left.
const char* const kUpgradeSteps[] = {
    nullptr,
    // 1
    "PRAGMA user_version = 2;"
    "ALTER TABLE backups ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backups ADD COLUMN backupjobid integer not null default 1;"
    "CREATE TABLE IF NOT EXISTS backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, "
    "backupjobguid text not null);"
    "CREATE INDEX IF NOT EXISTS backupjobs_guid ON backupjobs (backupjobguid);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);",
    // 2
    "PRAGMA user_version = 3;"
    "CREATE TABLE IF NOT EXISTS keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
    "strvalue text);"
    "CREATE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);",
    // 3
    "PRAGMA user_version = 4;"
    "ALTER TABLE files ADD COLUMN dataoffset integer null;",
    // 4
    "PRAGMA user_version = 5;"
    "DROP INDEX keyvalues_key;"
    "DELETE FROM keyvalues;"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);",
    // 5: blocks take their cleanup index from the run they were last used in
    "pragma synchronous=0;"
    "BEGIN;"
    "CREATE TEMPORARY TABLE _blocks (blockid integer PRIMARY KEY, " KD_BLOCK_COLUMNS ");"
    "INSERT INTO _blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) "
    "SELECT b.blockid, b.hash1, b.hash2, "
    "coalesce((SELECT k.cleanupindex FROM backups k WHERE k.backupid = b.lastbackupid), 2000000000), "
    "b.size, b.chunkid, b.chunkoffset FROM blocks b;"
    "DROP TABLE blocks;"
    "CREATE TABLE blocks (blockid integer PRIMARY KEY, " KD_BLOCK_COLUMNS ");"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);"
    "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) "
    "SELECT blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset FROM _blocks;"
    "DROP TABLE _blocks;"
    "ALTER TABLE files ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backupjobs ADD COLUMN cleanupdays integer null;"
    "UPDATE backupjobs SET cleanupdays = 31;"
    "UPDATE files SET cleanupindex = 2000000000 WHERE lastbackupid = 2000000000;"
    "UPDATE files SET cleanupindex = (SELECT coalesce(k.cleanupindex, (k.startdate + 31 * 86400) / 604800) "
    "FROM backups k WHERE k.backupid = files.lastbackupid + 1) WHERE lastbackupid <> 2000000000;"
    "COMMIT;"
    "pragma synchronous=1;"
    "PRAGMA user_version = 6;",
    // 6
    "CREATE INDEX IF NOT EXISTS directories_parentdirectoryid ON directories (parentdirectoryid);"
    "PRAGMA user_version = 7;",
    // 7
    "CREATE INDEX IF NOT EXISTS blocks_cleanupindex ON blocks (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS chunks_deleteflag ON chunks (deleteflag);"
    "CREATE INDEX IF NOT EXISTS files_filename ON files (filename);"
    "CREATE INDEX IF NOT EXISTS files_cleanupindex ON files (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS files_backupjob ON files (backupjobid);"
    "CREATE INDEX IF NOT EXISTS files_lastbackup ON files (lastbackupid);"
    "PRAGMA user_version = 8;",
    // 8
    "DROP INDEX IF EXISTS blocks_cleanupindex;"
    "DROP INDEX IF EXISTS chunks_deleteflag;"
    "DROP INDEX IF EXISTS files_cleanupindex;"
    "DROP INDEX IF EXISTS files_backupjob;"
    "DROP INDEX IF EXISTS files_lastbackup;"
    "PRAGMA user_version = 9;",
    // 9
    "ALTER TABLE chunks ADD COLUMN md5 text null;"
    "PRAGMA user_version = 10;",
    // 10
    "DROP INDEX IF EXISTS blocks_hash;"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blockid ON blocks (blockid);"
    "CREATE INDEX IF NOT EXISTS fileid ON files (fileid);"
    "CREATE INDEX IF NOT EXISTS state_cleanupindex_backupjobid ON backups (state, cleanupindex, backupjobid);"
    "PRAGMA user_version = 11;",
    // 11
    KD_VALIDATIONS_TABLE
    "CREATE TABLE IF NOT EXISTS validation_blocks (blockid integer PRIMARY KEY, newblockid integer, "
    "validationid integer not null, " KD_BLOCK_COLUMNS ");"
    "CREATE TABLE IF NOT EXISTS validation_chunks (chunkid integer PRIMARY KEY, validationid integer not null, "
    "md5 text, totalsize integer not null, garbagesize integer not null, deleteflag integer);"
    "CREATE TABLE IF NOT EXISTS validation_files (fileid integer PRIMARY KEY, validationid integer not null, "
    "can_restore integer, " KD_FILE_COLUMNS_HEAD(" COLLATE BINARY") "devicefileid integer not null, blockdata text);"
    KD_VALIDATION_INDEXES
    "PRAGMA user_version = 12;",
    // 12
    "CREATE INDEX IF NOT EXISTS fileblocks_all ON fileblocks (fileid, blockid, idx);"
    "CREATE INDEX IF NOT EXISTS blocks_all ON blocks (blockid, chunkid, hash1, hash2, chunkoffset);"
    "DROP INDEX IF EXISTS fileblocks_blockid;"
    "DROP INDEX IF EXISTS fileblocks_fileid;"
    "DROP INDEX IF EXISTS blocks_hash;"
    "DROP INDEX IF EXISTS blocks_chunkid;"
    "DROP INDEX IF EXISTS blockid;"
    "PRAGMA user_version = 13;",
    // 13
    "CREATE INDEX IF NOT EXISTS blockid ON blocks (blockid);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);"
    "CREATE INDEX IF NOT EXISTS blocks_all ON blocks (blockid, chunkid, hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blocks_blockid_cleanupindex ON blocks (chunkid, cleanupindex);"
    "CREATE INDEX IF NOT EXISTS fileblocks_fileid ON fileblocks (fileid, idx);"
    "CREATE INDEX IF NOT EXISTS fileblocks_blockid ON fileblocks (blockid);"
    "CREATE INDEX IF NOT EXISTS files_cleanupindex ON files (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS files_backupjobid_lastbackupid ON files (backupjobid, lastbackupid);"
    "CREATE INDEX IF NOT EXISTS files_addedinbackupid ON files (addedinbackupid);"
    "CREATE INDEX IF NOT EXISTS files_lastbackupid ON files (lastbackupid);"
    "PRAGMA user_version = 14;",
    // 14
    "PRAGMA user_version = 15;"
    "DELETE FROM validations WHERE processed_time IS NOT NULL;",
    // 15: the validation copies get composite keys
    "DELETE FROM validations WHERE processed_time IS NOT NULL;"
    "BEGIN;"
    "ALTER TABLE validation_blocks RENAME TO old_validation_blocks;"
    "ALTER TABLE validation_chunks RENAME TO old_validation_chunks;"
    "ALTER TABLE validation_files RENAME TO old_validation_files;"
    "CREATE TABLE validation_blocks (blockid integer not null, newblockid integer, validationid integer not null, "
    KD_BLOCK_COLUMNS ", CONSTRAINT pk_vblocks PRIMARY KEY (blockid, validationid));"
    "CREATE TABLE validation_chunks (chunkid integer, validationid integer not null, md5 text, "
    "totalsize integer not null, garbagesize integer not null, deleteflag integer, "
    "CONSTRAINT pk_vchunks PRIMARY KEY (chunkid, validationid));"
    "CREATE TABLE validation_files (fileid integer, validationid integer not null, can_restore integer, "
    KD_FILE_COLUMNS_HEAD("") "devicefileid integer, blockdata text, "
    "CONSTRAINT pk_vfiles PRIMARY KEY (fileid, validationid));"
    "INSERT INTO validation_blocks (blockid, newblockid, validationid, hash1, hash2, cleanupindex, size, chunkid, "
    "chunkoffset) SELECT blockid, newblockid, validationid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset "
    "FROM old_validation_blocks;"
    "INSERT INTO validation_chunks (chunkid, validationid, md5, totalsize, garbagesize, deleteflag) "
    "SELECT chunkid, validationid, md5, totalsize, garbagesize, deleteflag FROM old_validation_chunks;"
    "INSERT INTO validation_files (fileid, validationid, can_restore, directoryid, filename, metadata, size, "
    "dataoffset, type, lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, "
    "devicefileid, blockdata) SELECT fileid, validationid, can_restore, directoryid, filename, metadata, size, "
    "dataoffset, type, lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, "
    "devicefileid, blockdata FROM old_validation_files;"
    "DROP TABLE old_validation_blocks;"
    "DROP TABLE old_validation_chunks;"
    "DROP TABLE old_validation_files;" KD_VALIDATION_INDEXES
    "COMMIT;"
    "PRAGMA user_version = 16;",
};
// One entry per version from 0 to 15. Entry 0 is null because version 0 means a new file, which
// gets the full script. Raising kSchemaVersion without adding a step stops the build here instead
// of reading past the end of the table at run time.
static_assert(sizeof(kUpgradeSteps) / sizeof(kUpgradeSteps[0]) == BackupDB::kSchemaVersion);

// Carries no version number and relies on IF NOT EXISTS alone, so a table that is already there
// keeps the columns it has. The backupsearch prefix puts the objects into the attached file;
// without it they would be created in the vault database. For an index the prefix goes on the
// index name, and SQLite looks for the table in the same database. The script can therefore run
// only after the attach.
const char kCreateSearchSchema[] =
    "CREATE TABLE IF NOT EXISTS backupsearch.backupfiles (backupfileid integer PRIMARY KEY AUTOINCREMENT, "
    "oldfileid integer, directoryid integer not null, filename text not null COLLATE BINARY, size integer not null, "
    "type integer not null, status integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.backupdirectories (directoryid integer PRIMARY KEY, "
    "path text not null COLLATE BINARY, visited integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.removechunks (chunkid integer PRIMARY KEY, "
    "garbagesize integer not null, totalsize integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.remapping (remappingid integer PRIMARY KEY, blockid integer not null, "
    "blocklen integer not null, oldchunkid integer not null, oldchunkoffset integer not null, "
    "newchunkid integer not null, newchunkoffset integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.instructions (instructionid integer PRIMARY KEY, "
    "action integer not null, chunkid integer not null, totalsize integer not null, success integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.restorelog (restorefrombackupid integer not null, "
    "deviceid integer not null, devicefileid integer not null, backupid integer not null, "
    "directoryid integer not null, filename text not null, restorepath text not null);"
    "CREATE INDEX IF NOT EXISTS backupsearch.restorelog_id ON restorelog (restorefrombackupid, deviceid, "
    "devicefileid, backupid, directoryid);"
    "CREATE INDEX IF NOT EXISTS backupsearch.directoryid_path ON backupdirectories (directoryid, path);"
    "CREATE INDEX IF NOT EXISTS backupsearch.directoryid_filename_type ON backupfiles (directoryid, filename, type, "
    "backupfileid);"
    "CREATE INDEX IF NOT EXISTS backupsearch.chunkid_garbagesize ON removechunks (chunkid, garbagesize);"
    "CREATE INDEX IF NOT EXISTS backupsearch.instructionid_action ON instructions (instructionid, action);"
    "CREATE INDEX IF NOT EXISTS backupsearch.blockid_chunk_newchunk_oldchunk ON remapping (blockid, newchunkid, "
    "oldchunkid);"
    // A cleanup asks for one old chunk's sort map and marks one chunk's
    // instructions at a time: without these each is a scan of its table.
    "CREATE INDEX IF NOT EXISTS backupsearch.oldchunk_offset ON remapping (oldchunkid, oldchunkoffset);"
    "CREATE INDEX IF NOT EXISTS backupsearch.instructions_chunkid ON instructions (chunkid);";

// The version in the file: 0 (new) unless the answer is one non-zero number.
int ReadSchemaVersion(BackupDB& db) {
    int rows = 0, columns = 0;
    char** table = db.GetTable("PRAGMA user_version;", rows, columns);
    // Frees the result on each way out of the function, including the early returns.
    struct TableOwner {
        char** table;
        ~TableOwner() { BaseDB::FreeTable(table); }
    } owner{table};
    // The result starts with the column names, so with one column entry 0 is the heading and entry
    // 1 the value. The row count is tested first, since without a row there is no entry 1 to read.
    if (rows != 1 || columns != 1 || !table[1]) return 0;
    char* end = nullptr;
    const long version = strtol(table[1], &end, 10);
    // Accepts a number only if it fills the whole text: "16" gives 16, while an empty text or
    // "16x" gives 0.
    if (end == table[1] || *end != '\0') return 0;
    return static_cast<int>(version);
}

}  // namespace

// AttachBackupSearchDB calls this again after its attach, because a journal mode set without a
// database name applies to the databases attached at that moment.
void BackupDB::SetDatabasePragmas() { Exec(kPragmas); }

// Acts on the version number stored in the file: 0 gets the full script, 16 needs nothing, and
// another number goes to UpgradeSchema. A higher one, say 17, comes back from there untouched and
// raises no error.
void BackupDB::CreateDatabaseTables() {
    try {
        // A step that failed inside its own transaction leaves it open (the
        // connection's own ROLLBACK is not compiled yet).
        KScopeGuard rollback([this] {
            // Plain sqlite3_exec with its result ignored: this runs while an exception is on its
            // way out, and a second one thrown here would end the program. InTransaction() is
            // asked first because most steps open no transaction, and SQLite may have ended one by
            // itself.
            if (InTransaction()) sqlite3_exec(Connection(), "ROLLBACK;", nullptr, nullptr, nullptr);
        });
        const int version = ReadSchemaVersion(*this);
        if (version == 0)
            Exec(kCreateVersion16);
        else if (version != kSchemaVersion)
            UpgradeSchema(version);
        rollback.Dismiss();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Walks the steps one by one, so a file at version 13 runs steps 13, 14 and 15. The scripts store
// the new version themselves, so after a failure the steps already finished are not repeated at
// the next start.
void BackupDB::UpgradeSchema(int fromVersion) {
    KAutoMutex lock(this);
    // Also guards the table lookup: 0 would pick the null entry, and a negative number or one from
    // 16 up would lie outside the table.
    if (fromVersion < 1 || fromVersion >= kSchemaVersion) return;
    // The steps depend on their order. files_cleanupindex is created by step 7, dropped by step 8
    // and created again by step 13. blocks_hash covers hash1 alone after step 5; step 10 drops it
    // before creating the three-column form, because IF NOT EXISTS compares names and not columns.
    for (int step = fromVersion; step < kSchemaVersion; ++step) {
        try {
            // Steps 5 and 15 open a transaction of their own. Step 5 derives cleanup indexes for
            // file versions: where the run after the last one has none, a start date of 1700000000
            // yields (1700000000 + 31 * 86400) / 604800 = 2815 in whole numbers. It sets
            // synchronous before BEGIN and after COMMIT, as SQLite does not change it inside a
            // transaction. Step 15 renames, recreates, copies and drops the validation tables,
            // since SQLite cannot alter a primary key in place.
            Exec(kUpgradeSteps[step]);
        } catch (const KDException& e) {
            KD_RETHROW(e);
        }
    }
}

void BackupDB::AttachBackupSearchDB(const char* path) {
    KAutoMutex lock(this);
    try {
        if (!IsOpen()) KD_THROW_MSG(xAssertFailed, "IsOpen()");
        sqlite3_stmt* raw = nullptr;
        const char attach[] = "attach database @dbpath as backupsearch;";
        if (sqlite3_prepare_v2(Connection(), attach, -1, &raw, nullptr) != SQLITE_OK)
            KD_THROW(xDatabaseFailure, "Error preparing statement: %s (%s)", sqlite3_errmsg(Connection()), attach);
        // Takes over the statement as soon as it exists, so the throw below still releases it.
        // When the prepare fails, SQLite sets raw to null and there is nothing to release.
        SqliteStatementPtr statement(raw);
        // SQLITE_STATIC makes SQLite borrow the path instead of copying it. That works because the
        // caller's string outlives the call and the statement is released before the return.
        sqlite3_bind_text(raw, sqlite3_bind_parameter_index(raw, "@dbpath"), path, -1, SQLITE_STATIC);
        // ATTACH returns no rows, so SQLITE_DONE is the one good result; a file that cannot be
        // opened shows up here and not in the prepare.
        if (const int rc = sqlite3_step(raw); rc != SQLITE_DONE)
            KD_THROW(xDatabaseFailure, "Database request failed [%d]: %s", rc, sqlite3_errmsg(Connection()));
        statement.reset();
        SetDatabasePragmas();
        Exec(kCreateSearchSchema);
        // Comes last because the tables in backupsearch have to exist before SQLite can compile
        // statements that name them.
        RegisterSearchStatements();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::DetachBackupSearchDB() {
    KAutoMutex lock(this);
    try {
        // SQLite refuses to detach a database that a transaction or an unfinished statement still
        // uses, so work on the plan has to be finished first. Afterwards statements that name
        // backupsearch tables fail until it is attached again.
        Exec("detach database backupsearch;");
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}
