// The consistency-check database: opening, schema and the recording writes.
#include "diskcore/ConsistencyDB.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/KDException.h"

namespace {

// Result ignored: an old SQLite may not know every one of them.
constexpr const char* kPragmas =
    "PRAGMA legacy_file_format = OFF ;"
    "PRAGMA page_size = 4096 ;"
    "PRAGMA cache_size = 4000;"
    "PRAGMA synchronous = OFF;"
    "PRAGMA locking_mode = EXCLUSIVE;"
    "PRAGMA journal_mode = OFF;";

// The deletes follow each "IF NOT EXISTS", so running the schema on existing tables still leaves
// them empty. The unique index keeps files at one row per marker, which AddFileBlock's
// update-then-insert relies on; blocks may hold many rows for one marker.
constexpr const char* kSchema =
    "PRAGMA user_version = 1;"
    "CREATE TABLE IF NOT EXISTS pointers (objectid integer PRIMARY KEY, objectname text not null COLLATE BINARY, "
    "createdate integer not null, marker text not null, parentmarker text not null, filename text NOT NULL, "
    "isdir boolean, filesize integer, blocksize integer, lastmodified integer not null default 0);"
    "CREATE INDEX IF NOT EXISTS pointers_obj_parmar_mark_file on pointers "
    "(objectid,parentmarker,marker,filesize,filename);"
    "CREATE INDEX IF NOT EXISTS p1 on pointers (isdir);"
    "delete from pointers;"
    "CREATE TABLE IF NOT EXISTS files (fileid integer PRIMARY KEY, marker text not null, filesize integer not null, "
    "blocks integer not null, maxblocks integer not null, lastmodified integer not null default 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS files_marker on files (marker);"
    "CREATE INDEX IF NOT EXISTS files_filesize on files (filesize);"
    "delete from files;"
    "CREATE TABLE IF NOT EXISTS blocks (blockid integer PRIMARY KEY, marker text not null, "
    "blockindex integer not null, blocksize integer not null, lastmodified integer not null default 0);"
    "CREATE INDEX IF NOT EXISTS blocks_marker on blocks (marker);"
    "delete from blocks;"
    "CREATE TABLE IF NOT EXISTS chunks (backupguid text not null, chunkindex integer not null, "
    "chunksize integer not null);"
    "delete from chunks;";

// In the order of ConsistencyDB::Statement.
constexpr const char* kStatementTexts[] = {
    "insert into pointers (objectname, createdate, marker, parentmarker, filename, isdir, filesize, blocksize, "
    "lastmodified) values (?, ?, ?, ?, ?, ?, ?, ?, ?);",
    "insert into chunks (backupguid, chunkindex, chunksize) values (?, ?, ?);",
    "update files set filesize = filesize + ?, blocks = blocks + 1, maxblocks = max(maxblocks, ?), "
    "lastmodified = max(lastmodified, ?) where marker = ?;",
    "insert into files (marker, filesize, blocks, maxblocks, lastmodified) values (?, ?, 1, ?, ?);",
    "insert into blocks (marker, blockindex, blocksize, lastmodified) values (?, ?, ?, ?);",
    "update pointers set objectname=?, createdate=?, marker=?, parentmarker=?, filename=?, isdir=?, filesize=?, "
    "blocksize=?, lastmodified=? where objectid=?;",
    "delete from pointers where objectid=?;",
};

// Bound without a copy: the text lives until the statement has run.
void BindText(sqlite3_stmt* s, int i, const char* text) {
    // The length -1 makes SQLite read up to the NUL. A null pointer becomes SQL NULL, which a "not
    // null" column refuses when the statement runs.
    if (text)
        sqlite3_bind_text(s, i, text, -1, SQLITE_STATIC);
    else
        sqlite3_bind_null(s, i);
}

// The pointer's fields, as parameters 1 to 9 of both pointer statements.
void BindPointer(sqlite3_stmt* s, const char* objectName, int64_t createDate, const char* marker,
                 const char* parentMarker, const char* fileName, bool isDir, int64_t fileSize, int32_t blockSize,
                 int64_t lastModified) {
    // The numbers follow the order of the question marks in both texts, so a column added there
    // shifts them here. A reset keeps old bindings, so every parameter is bound anew before each
    // run; otherwise a pointer from an earlier call would be read.
    BindText(s, 1, objectName);
    sqlite3_bind_int64(s, 2, createDate);
    BindText(s, 3, marker);
    BindText(s, 4, parentMarker);
    BindText(s, 5, fileName);
    sqlite3_bind_int(s, 6, isDir ? 1 : 0);
    sqlite3_bind_int64(s, 7, fileSize);
    sqlite3_bind_int(s, 8, blockSize);
    sqlite3_bind_int64(s, 9, lastModified);
}

}  // namespace

ConsistencyDB::~ConsistencyDB() { Close(); }

void ConsistencyDB::Close() {
    // Statements go before their connection, as SQLite expects them finalized when it closes. On a
    // closed object both steps do nothing, so Close may be called repeatedly.
    for (auto& s : statements_) s.reset();
    connection_.reset();
}

void ConsistencyDB::Open(const char* path) {
    Close();
    if (!path || !*path) KD_THROW_MSG(xAssertFailed, "path");
    // A file that does not exist yet is no failure; any other reason stops here, before old
    // contents could be opened.
    if (::unlink(path) != 0 && errno != ENOENT)
        KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s", path, std::strerror(errno));
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    connection_.reset(db);  // SQLite hands out a handle even when the open fails
    if (rc != SQLITE_OK) {
        // Copied before the reset below, because the text belongs to the connection. Without a
        // handle, the result code alone supplies the message.
        const CStr message(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        connection_.reset();
        KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s", path, message);
    }
    try {
        // The tables come first: preparing a statement looks up the tables and columns it names.
        CreateDatabaseTables();
        PrepareStatements();
    } catch (const KDException& e) {
        Close();
        KD_RETHROW(e);
    }
}

void ConsistencyDB::CreateDatabaseTables() {
    // Run before the schema because the page size of a new database must be set before its first
    // table is written.
    sqlite3_exec(Connection(), kPragmas, nullptr, nullptr, nullptr);
    char* error = nullptr;
    if (sqlite3_exec(Connection(), kSchema, nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied so that SQLite's buffer can be freed before the throw leaves this method.
        const CStr message(error ? error : sqlite3_errmsg(Connection()));
        sqlite3_free(error);
        KD_THROW(xDatabaseFailure, "Failed to create schema: %s", message);
    }
}

// The recording methods call this first even when they don't need the handle: while closed their
// statements are null, and this throws before one is bound.
sqlite3* ConsistencyDB::Connection() const {
    if (!connection_) KD_THROW_MSG(xAssertFailed, "IsOpen()");
    return connection_.get();
}

// The failure text is itself the format and must hold exactly one %s, for SQLite's message.
void ConsistencyDB::Fail(const char* failure) const {
    KD_THROW(xDatabaseFailure, failure, sqlite3_errmsg(connection_.get()));
}

ConsistencyDB::StatementPtr ConsistencyDB::Prepare(const char* sql, const char* failure) {
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v2(Connection(), sql, -1, &s, nullptr);
    StatementPtr statement(s);
    if (rc != SQLITE_OK) Fail(failure);
    return statement;
}

void ConsistencyDB::PrepareStatements() {
    // Checks the count only. Two texts in the wrong order would still compile and run under each
    // other's id.
    static_assert(std::size(kStatementTexts) == kStatementCount);
    for (int i = 0; i < kStatementCount; ++i)
        statements_[i] = Prepare(kStatementTexts[i], "Failed to prepare statement: %s");
}

void ConsistencyDB::Run(Statement id, const char* failure) {
    sqlite3_stmt* s = statements_[id].get();
    const int rc = sqlite3_step(s);
    // These statements return no rows, so anything but SQLITE_DONE is a failure.
    if (rc != SQLITE_DONE) {
        // The message first: the reset may replace it.
        const CStr message(sqlite3_errmsg(connection_.get()));
        sqlite3_reset(s);
        KD_THROW(xDatabaseFailure, failure, message);
    }
    // SQLite refuses new bindings on a statement that has been stepped but not reset, so the next
    // call depends on this.
    sqlite3_reset(s);
}

// No objectid is given: SQLite assigns it, and UpdatePointer and DeletePointer later find the row
// by it.
void ConsistencyDB::AddPointer(const char* objectName, int64_t createDate, const char* marker, const char* parentMarker,
                               const char* fileName, bool isDir, int64_t fileSize, int32_t blockSize,
                               int64_t lastModified) {
    Connection();
    BindPointer(statements_[kInsertPointer].get(), objectName, createDate, marker, parentMarker, fileName, isDir,
                fileSize, blockSize, lastModified);
    Run(kInsertPointer, "Failed to add pointer: %s");
}

// The table has no unique key, so a chunk recorded twice gives two rows and counts twice in a sum.
void ConsistencyDB::AddChunk(const char* backupGuid, int64_t chunkIndex, int64_t chunkSize) {
    Connection();
    sqlite3_stmt* s = statements_[kInsertChunk].get();
    BindText(s, 1, backupGuid);
    sqlite3_bind_int64(s, 2, chunkIndex);
    sqlite3_bind_int64(s, 3, chunkSize);
    Run(kInsertChunk, "Failed to add chunk: %s");
}

// Tries the update first and inserts the files row only when none matched. Block 0 of 4096 bytes,
// then block 2 of 100, give filesize 4196, blocks 2 and maxblocks 3; blocks below maxblocks thus
// shows a gap. Blocks may arrive in any order, since sums and maxima do not depend on it.
void ConsistencyDB::AddFileBlock(const char* marker, int32_t blockIndex, int64_t blockSize, int64_t lastModified) {
    sqlite3* db = Connection();
    // Widened before adding, so index 2147483647 gives 2147483648 instead of overflowing.
    const int64_t blockCount = int64_t{blockIndex} + 1;
    sqlite3_stmt* update = statements_[kUpdateFile].get();
    sqlite3_bind_int64(update, 1, blockSize);
    sqlite3_bind_int64(update, 2, blockCount);
    sqlite3_bind_int64(update, 3, lastModified);
    BindText(update, 4, marker);
    Run(kUpdateFile, "Failed to update file: %s");
    // Must directly follow the update, as it reports the latest completed change. Zero means this
    // marker has no row yet.
    if (sqlite3_changes(db) == 0) {
        sqlite3_stmt* insert = statements_[kInsertFile].get();
        BindText(insert, 1, marker);
        sqlite3_bind_int64(insert, 2, blockSize);
        sqlite3_bind_int64(insert, 3, blockCount);
        sqlite3_bind_int64(insert, 4, lastModified);
        Run(kInsertFile, "Failed to insert file: %s");
    }
    sqlite3_stmt* block = statements_[kInsertBlock].get();
    BindText(block, 1, marker);
    sqlite3_bind_int(block, 2, blockIndex);
    sqlite3_bind_int64(block, 3, blockSize);
    sqlite3_bind_int64(block, 4, lastModified);
    Run(kInsertBlock, "Failed to insert block: %s");
}

// All nine fields are written, not just the repaired ones, so the object must be complete.
void ConsistencyDB::UpdatePointer(const ConsistencyObject& object) {
    Connection();
    sqlite3_stmt* s = statements_[kUpdatePointer].get();
    BindPointer(s, object.objectName, object.createDate, object.marker, object.parentMarker, object.fileName,
                object.isDir, object.fileSize, object.blockSize, object.lastModified);
    // Follows the nine shared parameters. An id without a row changes nothing and raises no error.
    sqlite3_bind_int64(s, 10, object.objectId);
    Run(kUpdatePointer, "Failed to update pointer: %s");
}

void ConsistencyDB::DeletePointer(int64_t objectId) {
    Connection();
    sqlite3_bind_int64(statements_[kDeletePointer].get(), 1, objectId);
    // Deleting an id that is already gone also ends in SQLITE_DONE and passes silently.
    Run(kDeletePointer, "Failed to delete pointer: %s");
}
