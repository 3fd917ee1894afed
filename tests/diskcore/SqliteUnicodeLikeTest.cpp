/*
 * Tests the LIKE that RegisterUnicodeLike installs in SQLite, first on a bare in-memory connection
 * and then through BaseDB. LikeConnection evaluates one SQL expression and turns the result, NULL
 * or the error into text, so a table of cases can cover them all alike. PlainDB shows that opening
 * a BaseDB is enough to get the same matching.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "diskcore/BaseDB.h"
#include "diskcore/SqliteUnicodeLike.h"
#include "tests/support/KDTestTempDir.h"

namespace {

// A connection with the LIKE registered, asked "text LIKE pattern [ESCAPE e]".
class LikeConnection {
public:
    LikeConnection() {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        EXPECT_EQ(RegisterUnicodeLike(db_), SQLITE_OK);
    }
    ~LikeConnection() { sqlite3_close(db_); }

    // "1", "0", "NULL", or "error: <message>".
    std::string Ask(const std::string& expression) {
        sqlite3_stmt* s = nullptr;
        const std::string sql = "SELECT " + expression + ";";
        // A failed prepare leaves s null, so this early return has no statement to finalize.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            return "error: " + std::string(sqlite3_errmsg(db_));
        std::string answer;
        if (sqlite3_step(s) == SQLITE_ROW)
            answer = sqlite3_column_type(s, 0) == SQLITE_NULL ? "NULL" : std::to_string(sqlite3_column_int(s, 0));
        else
            answer = "error: " + std::string(sqlite3_errmsg(db_));
        // Finalizing comes after the error text was copied into answer, because sqlite3_errmsg
        // describes the connection's latest call. It must also come before sqlite3_close, which
        // refuses to close while a statement is open.
        sqlite3_finalize(s);
        return answer;
    }

private:
    sqlite3* db_ = nullptr;
};

struct LikeCase {
    const char* expression;
    const char* answer;
};

TEST(SqliteUnicodeLikeTest, FoldsCaseCodePointByCodePoint) {
    // Each doubled backslash is C++ escaping only, as SQL strings give the backslash no meaning:
    // 'a\\_b' reaches SQLite as a\_b, where ESCAPE makes the underscore literal.
    const LikeCase cases[] = {
        {"'Ä' LIKE 'ä'", "1"},
        {"'ä' LIKE 'Ä'", "1"},
        {"'É' LIKE 'é'", "1"},
        {"'Σ' LIKE 'ς'", "1"},   // final sigma folds to sigma
        {"'ß' LIKE 'ss'", "0"},  // one code point never becomes two
        {"'ss' LIKE 'ß'", "0"},
        {"'I' LIKE 'ı'", "0"},  // no Turkish folding
        {"'abc' LIKE 'ABC'", "1"},
        {"'abc' LIKE 'abd'", "0"},
        {"'' LIKE ''", "1"},
        {"'a' LIKE ''", "0"},
        {"'' LIKE '%'", "1"},
        {"'ä' LIKE '_'", "1"},  // one code point, two bytes
        {"'äb' LIKE '_'", "0"},
        {"'/data/foo/x' LIKE '/data/Foo/%'", "1"},
        {"'/data/FoO/y' LIKE '/data/Foo/%'", "1"},
        {"'/data/Foobar' LIKE '/data/Foo/%'", "0"},
        {"'xaybzc' LIKE '%a%b%c'", "1"},
        {"'xaybz' LIKE '%a%b%c'", "0"},
        {"'a_b' LIKE 'a\\_b' ESCAPE '\\'", "1"},
        {"'aXb' LIKE 'a\\_b' ESCAPE '\\'", "0"},
        {"'a%b' LIKE 'a\\%b' ESCAPE '\\'", "1"},
        {"'aXYb' LIKE 'a\\%b' ESCAPE '\\'", "0"},
        {"'a\\b' LIKE 'a\\\\b' ESCAPE '\\'", "1"},
        {"'Ä_' LIKE 'ä!_' ESCAPE '!'", "1"},
        {"'aXb' LIKE 'a_b'", "1"},  // without ESCAPE "_" stays a wildcard
        {"NULL LIKE 'a'", "NULL"},
        {"'a' LIKE NULL", "NULL"},
        {"CAST(X'FF41' AS TEXT) LIKE CAST(X'FF61' AS TEXT)", "1"},  // invalid bytes compare as themselves
        {"CAST(X'FE41' AS TEXT) LIKE CAST(X'FF41' AS TEXT)", "0"},
        {"'ab' LIKE 'a' ESCAPE 'xy'", "error: ESCAPE expression must be a single character"},
    };
    LikeConnection connection;
    for (const auto& c : cases) EXPECT_EQ(connection.Ask(c.expression), c.answer) << c.expression;
}

TEST(SqliteUnicodeLikeTest, ManyWildcardsStayFast) {
    LikeConnection connection;
    // The text has no 'b', so each pattern try ends in failure. A matcher that went back to every
    // earlier '%' would multiply its work with each of the nine wildcards and miss the time limit
    // below.
    const std::string text(20000, 'a');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.Ask("'" + text + "' LIKE '%a%a%a%a%a%a%a%a%b'"), "0");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Every BaseDB connection has it, with no step of the subclass.
class PlainDB : public BaseDB {
public:
    bool Matches(const char* text, const char* pattern) {
        KAutoMutex lock(this);
        int rows = 0, columns = 0;
        // %Q adds the quotes and doubles any quote inside the text, so both arguments stay plain
        // SQL strings.
        char* sql = sqlite3_mprintf("SELECT %Q LIKE %Q;", text, pattern);
        char** table = GetTable(sql, rows, columns);
        sqlite3_free(sql);
        // With a single column, slot 0 holds the column name and slot 1 the value. The row count
        // is tested first, so slot 1 is read only when there is a row.
        const bool match = rows == 1 && std::string(table[1]) == "1";
        FreeTable(table);
        return match;
    }

protected:
    // The overrides stay empty so that a match can only come from what BaseDB does in Open.
    void RegisterSQLStatements() override {}
    void SetDatabasePragmas() override {}
    void CreateDatabaseTables() override {}
};

TEST(SqliteUnicodeLikeTest, EveryOpenedDatabaseHasIt) {
    KDTestTempDir dir;
    PlainDB db;
    db.Open(dir.File("plain.db").c_str());
    // SQLite's built-in LIKE folds ASCII letters only, so this match fails unless the Unicode
    // version is registered.
    EXPECT_TRUE(db.Matches("Äpfel", "äPFEL"));
    EXPECT_FALSE(db.Matches("Straße", "STRASSE"));
}

}  // namespace
