#pragma once
// SqlStatement: one use of a statement compiled by a BaseDB. It binds named
// parameters ("@path"), steps, and reads columns with a default for NULL.
//
// Ownership: the handle belongs to the BaseDB; this object only resets it on
// construction and destruction (bindings are not cleared, so every user binds
// every parameter of its statement before stepping).
// Thread safety: none; the caller holds the database's lock for the whole use.
// Failures: Step throws code 84 for any SQLite result other than row or done.

#include <sqlite3.h>

#include <cstdint>

class SqlStatement {
public:
    explicit SqlStatement(sqlite3_stmt* statement);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    void Reset();
    // 1 when a row is available, 0 when the statement has finished.
    int Step();

    // Binds without copying: text must stay unchanged until the statement has
    // been stepped. A null text binds NULL. An unknown name has no effect.
    void Bind(const char* name, const char* text);
    void Bind(const char* name, int value);
    void Bind(const char* name, int64_t value);
    void BindNull(const char* name);
    // Exactly length bytes (NUL bytes included), stored as text; not copied.
    void BindBlob(const char* name, const void* bytes, int length);
    // Exactly length bytes stored as a blob (an empty one when length is 0,
    // never NULL); not copied.
    void BindBytes(const char* name, const void* bytes, int length);

    // Column i of the current row, or def when it is NULL. Pointers stay valid
    // until the next step or reset.
    int64_t GetInt64Column(int i, int64_t def) const;
    int GetIntColumn(int i, int def) const;
    const char* GetStringColumn(int i, const char* def) const;
    const void* GetBlobPointer(int i, const void* def) const;
    int GetBlobLength(int i, int def) const;

private:
    int Index(const char* name) const;
    bool IsNull(int i) const;

    sqlite3_stmt* statement_;  // compiled by the owning BaseDB; not owned
};
