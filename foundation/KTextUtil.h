// Human-readable numbers and small in-place functions on NUL-terminated
// buffers. Reentrant, no shared state, never throw.
#pragma once

#include <cstdint>

#include "foundation/CStr.h"

// 1234567 -> "1,234,567"; 0 -> "0"; a negative value gives an empty text.
CStr Commatize(int64_t value);

// "%d bytes" up to 1024, whole "KB" and "MB" above, "%.2f GB" above 2^30 and
// "%.2f TB" above 2^40 (each threshold exclusive). With `emptyForZero` a size
// of 0 gives an empty text.
CStr FormatFileSize(int64_t size, bool emptyForZero);

// Cuts trailing blanks and control bytes (by writing a NUL) and returns a
// pointer to the first byte that is neither.
char* trim(char* text);

// Every byte through tolower, in place.
void lowercase(char* text);

// Tokens of `text` at `separator`, overwriting each separator found with NUL.
// A non-null `text` starts a new walk (kept in `state`); a null text continues
// it. Returns null for an empty token (end of text, two separators in a row,
// a leading separator), so an empty field ends the caller's loop.
char* mystrtok(char* text, char separator, char** state);

// The nearest `ch` at or before `position`, scanning back to `begin`; null
// when there is none.
const char* strprevchar(const char* begin, const char* position, char ch);
char* strprevchar(char* begin, char* position, char ch);
