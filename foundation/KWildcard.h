// The wildcard matcher of every include and exclude rule (backup, sync and
// archive settings).
//
// "*" matches any run of characters and "?" any one character; bytes compare
// as they are, or through tolower with `ignoreCase`. With `stopAtSeparator`
// a "?" never matches `separator` and a "*" inside the pattern never spans
// it, while a trailing "*" matches the whole rest, separators included. The
// character right after a "*" is searched for literally, so "*?" needs a
// literal "?" in the text and "**" a literal "*". The empty pattern matches
// only the empty text; "*" matches every text.
//
// Runs in time proportional to pattern length x text length at worst (no
// exponential backtracking on patterns such as "*a*a*a*b"). Reentrant; never
// throws; null arguments count as empty texts.
#pragma once

bool MatchWildcard(const char* pattern, const char* text, bool ignoreCase, bool stopAtSeparator, char separator = '/');
