#pragma once
// SqliteUnicodeLike: the LIKE operator of every local database connection.
// Debian's SQLite folds only ASCII case in LIKE; this replacement folds each
// code point through ICU's simple case folding, so "Ä" LIKE "ä" holds while
// "ß" stays apart from "ss" (one code point never becomes two). "%" matches
// any run of code points, "_" exactly one, and an ESCAPE character (a single
// code point) makes the next pattern character literal. Bytes that are not
// valid UTF-8 compare as themselves, unfolded.
//
// Thread safety: the functions are stateless. Failures: a malformed ESCAPE
// or a pattern longer than the connection's LIKE pattern limit ends the
// statement with an SQLite error; nothing here throws.

#include <sqlite3.h>

#include <string_view>

// Registers like(pattern, text) and like(pattern, text, escape) on db.
// Returns SQLite's result code.
int RegisterUnicodeLike(sqlite3* db);

// The match itself, for callers outside SQL. escape < 0 means none.
bool UnicodeLikeMatch(std::string_view pattern, std::string_view text, int escape);
