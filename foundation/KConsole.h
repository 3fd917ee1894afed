#pragma once
// myprintf: "%04d|" with the current second modulo 10000, the formatted text
// and a newline, written to standard output in one piece.

#include "foundation/CStr.h"

void KConsoleWriteLine(const CStr& text);

template <class... A>
void myprintf(const char* format, const A&... args) {
    KConsoleWriteLine(CStr::FormatStatic(format, args...));
}
