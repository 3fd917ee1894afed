#include "diskcore/SqlStatement.h"

#include "foundation/KDException.h"

SqlStatement::SqlStatement(sqlite3_stmt* statement) : statement_(statement) { Reset(); }

SqlStatement::~SqlStatement() { Reset(); }

void SqlStatement::Reset() {
    if (statement_) sqlite3_reset(statement_);
}

int SqlStatement::Step() {
    if (!statement_) KD_THROW_MSG(xAssertFailed, "statement");
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    // Read the message before the reset replaces it.
    KD_THROW(xDatabaseFailure, "Database request failed [%d]: %s", rc, sqlite3_errmsg(sqlite3_db_handle(statement_)));
}

int SqlStatement::Index(const char* name) const {
    return statement_ ? sqlite3_bind_parameter_index(statement_, name) : 0;
}

void SqlStatement::Bind(const char* name, const char* text) {
    const int i = Index(name);
    if (i == 0) return;
    if (text)
        sqlite3_bind_text(statement_, i, text, -1, SQLITE_STATIC);
    else
        sqlite3_bind_null(statement_, i);
}

void SqlStatement::Bind(const char* name, int value) {
    if (const int i = Index(name)) sqlite3_bind_int(statement_, i, value);
}

void SqlStatement::Bind(const char* name, int64_t value) {
    if (const int i = Index(name)) sqlite3_bind_int64(statement_, i, value);
}

void SqlStatement::BindNull(const char* name) { Bind(name, static_cast<const char*>(nullptr)); }

void SqlStatement::BindBlob(const char* name, const void* bytes, int length) {
    const int i = Index(name);
    if (i == 0) return;
    if (bytes)
        sqlite3_bind_text(statement_, i, static_cast<const char*>(bytes), length, SQLITE_STATIC);
    else
        sqlite3_bind_null(statement_, i);
}

void SqlStatement::BindBytes(const char* name, const void* bytes, int length) {
    const int i = Index(name);
    if (i == 0) return;
    // A null pointer would bind NULL, so an empty blob points at a static byte.
    static const char kEmpty = 0;
    sqlite3_bind_blob(statement_, i, length > 0 ? bytes : &kEmpty, length > 0 ? length : 0, SQLITE_STATIC);
}

bool SqlStatement::IsNull(int i) const { return !statement_ || sqlite3_column_type(statement_, i) == SQLITE_NULL; }

// SQLite reads NULL as 0 and as a null pointer, so the NULL test (one more
// call into SQLite per column) is needed only for other defaults.
int64_t SqlStatement::GetInt64Column(int i, int64_t def) const {
    if (!statement_) return def;
    return def != 0 && IsNull(i) ? def : sqlite3_column_int64(statement_, i);
}

int SqlStatement::GetIntColumn(int i, int def) const {
    if (!statement_) return def;
    return def != 0 && IsNull(i) ? def : sqlite3_column_int(statement_, i);
}

const char* SqlStatement::GetStringColumn(int i, const char* def) const {
    if (!statement_) return def;
    const unsigned char* text = sqlite3_column_text(statement_, i);
    return text ? reinterpret_cast<const char*>(text) : def;
}

const void* SqlStatement::GetBlobPointer(int i, const void* def) const {
    if (!statement_) return def;
    const void* p = sqlite3_column_blob(statement_, i);
    return p ? p : def;
}

int SqlStatement::GetBlobLength(int i, int def) const {
    if (def != 0 && IsNull(i)) return def;
    if (!statement_) return def;
    // After GetBlobPointer, as SQLite asks, so the length is of the blob form.
    sqlite3_column_blob(statement_, i);
    return sqlite3_column_bytes(statement_, i);
}
