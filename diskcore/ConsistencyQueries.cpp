// The consistency-check database: the questions and the totals.
#include <memory>

#include "diskcore/ConsistencyDB.h"
#include "foundation/KDException.h"

namespace {

// The columns of a pointer answer; the question's selection follows.
#define KD_POINTER_COLUMNS                                                                                 \
    "select objectid, objectname, createdate, marker, parentmarker, filename, isdir, filesize, filesize, " \
    "blocksize, lastmodified from pointers "

// An entry is reported when no directory row carries its parentmarker, so a parentmarker that
// matches only a file entry counts as missing too. The order keeps the orphans of one lost
// directory next to each other.
constexpr const char* kMissingParent =
    KD_POINTER_COLUMNS "where  parentmarker not in (select marker from pointers where isdir=1) order by parentmarker;";
// Returns every pointer of a shared marker, not just the surplus ones, and does not test isdir.
// Three entries of one marker created at 10, 30 and 20 come as 30, 20, 10, so the newest leads its
// group.
constexpr const char* kDoublyLinked = KD_POINTER_COLUMNS
    "where marker in (select marker from pointers group by marker having count(*) > 1) order by marker, "
    "createdate desc;";
// These rows come from files, so constants fill the pointer columns and the marker doubles as the
// object name. The id is a fileid and must not be used as a row id of pointers. Only file entries
// count as links: a directory with the same marker does not keep content linked.
constexpr const char* kUnlinked =
    "select fileid, marker, 0, marker, '', '', 0, filesize, filesize, 0, lastmodified from files where marker not in "
    "(select marker from pointers where isdir=0);";
// An entry of size 0 is left out, so an empty file without a files row is not reported.
constexpr const char* kHanging =
    KD_POINTER_COLUMNS "where isdir=0 and filesize>0 and marker not in (select marker from files);";
// Column 7 is the size in the entry and column 8 the size of the content, the only question here
// where the two differ. With two arguments max is SQLite's scalar function, not the aggregate. It
// gives NULL when either time is NULL, which is read as 0, unknown.
constexpr const char* kSizeMismatch =
    "select objectid, objectname, createdate, pointers.marker, parentmarker, filename, isdir, pointers.filesize, "
    "files.filesize, blocksize, max(pointers.lastmodified, files.lastmodified) from pointers join files on "
    "(pointers.marker=files.marker) where pointers.isdir=0 and pointers.filesize<>files.filesize;";
// Files and directories are compared together, as isdir is not tested. All entries sharing a
// parent and name are returned side by side, newest first.
constexpr const char* kDuplicateEntries = KD_POINTER_COLUMNS
    "where parentmarker||filename in (select parentmarker||filename from pointers group by parentmarker||filename "
    "having count(*) > 1) order by parentmarker, filename, createdate desc;";
// The root is excluded because its name is empty by design.
constexpr const char* kEmptyNames = KD_POINTER_COLUMNS "where filename='' and marker != 'ROOT';";

#undef KD_POINTER_COLUMNS

// Each half is an aggregate without grouping, so it gives one row even for an empty table. The
// constant third column keeps the union from merging equal rows and puts the files row first.
constexpr const char* kPointerTotals =
    "select count(*) as ct, sum(filesize) as totsize,0 as isdir from pointers where isdir=0 union select "
    "count(*),0,1 as dirct from pointers where isdir=1 order by isdir;";
constexpr const char* kChunkTotals = "select count(*) as ct, sum(chunksize) as totsize from chunks;";

// Column i as text, keeping every byte up to its length.
CStr TextColumn(sqlite3_stmt* s, int i) {
    // The text must be asked for before its length: the call may convert the value, and the length
    // then refers to the converted bytes. SQL NULL gives a null pointer and so an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    CStr out;
    if (text) out.CoreAddChars(text, static_cast<unsigned>(sqlite3_column_bytes(s, i)));
    return out;
}

// Columns are read by position, so every question must select them in this order. The caller owns
// the result; until the release, an exception while copying a text frees the object.
ConsistencyObject* ReadObject(sqlite3_stmt* s, bool hasModified) {
    auto object = std::make_unique<ConsistencyObject>();
    object->objectId = sqlite3_column_int64(s, 0);
    object->objectName = TextColumn(s, 1);
    object->createDate = sqlite3_column_int64(s, 2);
    object->marker = TextColumn(s, 3);
    object->parentMarker = TextColumn(s, 4);
    object->fileName = TextColumn(s, 5);
    object->isDir = sqlite3_column_int(s, 6) == 1;
    object->fileSize = sqlite3_column_int64(s, 7);
    object->storedSize = sqlite3_column_int64(s, 8);
    object->blockSize = sqlite3_column_int(s, 9);
    if (hasModified) object->lastModified = sqlite3_column_int64(s, 10);
    return object.release();
}

}  // namespace

void DeleteConsistencyList(ConsistencyList* list) { delete list; }

std::unique_ptr<ConsistencyList> ConsistencyDB::GetConsistencyListForSql(const char* sql) {
    constexpr const char* failure = "Failed to get consistency list: %s";
    StatementPtr statement = Prepare(sql, failure);
    sqlite3_stmt* s = statement.get();
    // Reading a column past the end is undefined in SQLite, so the count is checked before any
    // row. Nine columns fail, ten pass without a modification time, and an eleventh supplies it.
    if (!s || sqlite3_column_count(s) < 10) KD_THROW(xDatabaseFailure, failure, "a query of ten columns expected");
    const bool hasModified = sqlite3_column_count(s) > 10;
    auto list = std::make_unique<ConsistencyList>();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) list->PutRear(ReadObject(s, hasModified));
    // The loop also ends on an error or a busy database. Only SQLITE_DONE means that the list is
    // complete.
    if (rc != SQLITE_DONE) Fail(failure);
    return list;
}

std::unique_ptr<ConsistencyList> ConsistencyDB::GetObjectsWithMissingParent() {
    return GetConsistencyListForSql(kMissingParent);
}
std::unique_ptr<ConsistencyList> ConsistencyDB::GetDoublyLinkedFiles() {
    return GetConsistencyListForSql(kDoublyLinked);
}
std::unique_ptr<ConsistencyList> ConsistencyDB::GetUnlinkedFiles() { return GetConsistencyListForSql(kUnlinked); }
std::unique_ptr<ConsistencyList> ConsistencyDB::GetHangingPointers() { return GetConsistencyListForSql(kHanging); }
std::unique_ptr<ConsistencyList> ConsistencyDB::GetFileSizeMismatches() {
    return GetConsistencyListForSql(kSizeMismatch);
}
std::unique_ptr<ConsistencyList> ConsistencyDB::GetDuplicateDirectoryEntries() {
    return GetConsistencyListForSql(kDuplicateEntries);
}
std::unique_ptr<ConsistencyList> ConsistencyDB::GetEmptyFilenames() { return GetConsistencyListForSql(kEmptyNames); }

void ConsistencyDB::GetFileTotals(int64_t& files, int64_t& directories, int64_t& totalFileSize,
                                  int64_t& totalChunkSize) {
    constexpr const char* failure = "Failed to GetFileTotals: %s";
    files = directories = totalFileSize = totalChunkSize = 0;
    StatementPtr pointers = Prepare(kPointerTotals, failure);
    int rc = SQLITE_DONE;
    // A NULL sum (no rows) reads as 0.
    for (int row = 0; row < 2 && (rc = sqlite3_step(pointers.get())) == SQLITE_ROW; ++row) {
        // The third column tells the rows apart; the size column of the directories row is a
        // constant 0 and is not read.
        if (sqlite3_column_int(pointers.get(), 2) != 0) {
            directories = sqlite3_column_int64(pointers.get(), 0);
        } else {
            files = sqlite3_column_int64(pointers.get(), 0);
            totalFileSize = sqlite3_column_int64(pointers.get(), 1);
        }
    }
    // After two rows the loop stops on its counter without another step, leaving SQLITE_ROW in rc,
    // so that value is a success here as well.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(failure);
    StatementPtr chunks = Prepare(kChunkTotals, failure);
    rc = sqlite3_step(chunks.get());
    if (rc == SQLITE_ROW)
        totalChunkSize = sqlite3_column_int64(chunks.get(), 1);
    else if (rc != SQLITE_DONE)
        Fail(failure);
}
