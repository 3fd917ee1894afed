#pragma once
// ConsistencyDB: the scratch database of an online disk's consistency check.
// The check records every object of the bucket here (pointers, content
// blocks, backup chunks), asks seven questions that each answer a list of
// faulty objects, and updates the pointer rows as it repairs them.
//
// The file is disposable: Open deletes it and creates it anew, with no
// journal, synchronous writes off and exclusive locking; it stays on disk
// after the check. Every value travels as a bound parameter, so names from
// the bucket never become SQL text; the recording statements are prepared
// once per Open.
//
// Every row also keeps the bucket's last-modified time of its object
// ("lastmodified", seconds; a file's is the newest of its blocks), so the
// check can leave alone what changed while it ran. The answers carry it in
// ConsistencyObject::lastModified.
//
// Ownership: owns the connection and its statements; Close or the destructor
// finalizes them. Lists returned belong to the caller.
// Thread safety: none; one thread (the check's) at a time.
// Failures: KDException code 84 "xDatabaseFailure" with the operation's
// message and SQLite's text; 90 when used while closed. Open leaves the
// object closed when it fails.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>

#include "diskcore/ConsistencyObject.h"
#include "diskcore/SqliteHandles.h"

class ConsistencyDB {
public:
    ConsistencyDB() = default;
    ~ConsistencyDB();
    ConsistencyDB(const ConsistencyDB&) = delete;
    ConsistencyDB& operator=(const ConsistencyDB&) = delete;

    // Closes a connection left open, deletes the file path (a symbolic link
    // is removed, never followed) and creates it anew with empty tables.
    // Failures: "Failed to open database file %s: %s" (also when the old file
    // cannot be removed); a schema failure passes on.
    void Open(const char* path);
    void Close();
    bool IsOpen() const { return connection_ != nullptr; }

    // The pragmas (result ignored), then the schema, which empties every
    // table. Open runs it. Failure: "Failed to create schema: %s".
    void CreateDatabaseTables();

    // One pointer object. Failure: "Failed to add pointer: %s".
    void AddPointer(const char* objectName, int64_t createDate, const char* marker, const char* parentMarker,
                    const char* fileName, bool isDir, int64_t fileSize, int32_t blockSize, int64_t lastModified);
    // One chunk object of a backup vault. Failure: "Failed to add chunk: %s".
    void AddChunk(const char* backupGuid, int64_t chunkIndex, int64_t chunkSize);
    // One content object: adds its size to the marker's files row (created
    // at its first block) and records the block. Failures: "Failed to update
    // file: %s", "Failed to insert file: %s", "Failed to insert block: %s".
    void AddFileBlock(const char* marker, int32_t blockIndex, int64_t blockSize, int64_t lastModified);
    // Rewrites the pointer row objectId from the object's fields (after a
    // repair changed them). Failure: "Failed to update pointer: %s".
    void UpdatePointer(const ConsistencyObject& object);
    // Failure: "Failed to delete pointer: %s".
    void DeletePointer(int64_t objectId);

    // One object per row of a query whose first ten columns are objectid,
    // objectname, createdate, marker, parentmarker, filename, isdir (1 is a
    // directory), filesize, stored size, blocksize, and whose optional
    // eleventh is the last-modified time. Never null. A query that does not
    // finish fails with "Failed to get consistency list: %s".
    std::unique_ptr<ConsistencyList> GetConsistencyListForSql(const char* sql);

    // The seven questions, in the order the check asks them.
    // Entries whose parent directory does not exist, by parent marker.
    std::unique_ptr<ConsistencyList> GetObjectsWithMissingParent();
    // Entries sharing a marker, by marker, newest first within one.
    std::unique_ptr<ConsistencyList> GetDoublyLinkedFiles();
    // Content no file entry names: the content marker as object name and
    // marker, empty parent marker and name, not a directory, the stored size
    // as both sizes, block size 0.
    std::unique_ptr<ConsistencyList> GetUnlinkedFiles();
    // Non-empty file entries without content.
    std::unique_ptr<ConsistencyList> GetHangingPointers();
    // File entries whose size differs from the content's (storedSize); the
    // last-modified time is the newer of entry and content.
    std::unique_ptr<ConsistencyList> GetFileSizeMismatches();
    // Two or more entries of one name in one directory, newest first.
    std::unique_ptr<ConsistencyList> GetDuplicateDirectoryEntries();
    // Entries with an empty name other than the root (marker "ROOT").
    std::unique_ptr<ConsistencyList> GetEmptyFilenames();

    // Counts of file and directory entries, the sum of the file entries'
    // sizes and of the chunks' sizes; zeros for empty tables.
    // Failure: "Failed to GetFileTotals: %s".
    void GetFileTotals(int64_t& files, int64_t& directories, int64_t& totalFileSize, int64_t& totalChunkSize);

private:
    using StatementPtr = SqliteStatementPtr;

    // The recording and repair statements, prepared once per Open.
    enum Statement {
        kInsertPointer,
        kInsertChunk,
        kUpdateFile,
        kInsertFile,
        kInsertBlock,
        kUpdatePointer,
        kDeletePointer,
        kStatementCount
    };

    sqlite3* Connection() const;
    StatementPtr Prepare(const char* sql, const char* failure);
    void PrepareStatements();
    // Steps the bound statement once to its end and resets it.
    void Run(Statement id, const char* failure);
    [[noreturn]] void Fail(const char* failure) const;

    // Declared first so that it is destroyed after the statements.
    SqliteConnectionPtr connection_;                        // null while closed
    std::array<StatementPtr, kStatementCount> statements_;  // null while closed
};
