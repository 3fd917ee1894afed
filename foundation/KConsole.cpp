/*
 * Stamps a text and writes the finished line with one fwrite; time 1700000042 gives the stamp
 * "0042|".
 */
#include "foundation/KConsole.h"

#include <cstdio>
#include <ctime>

void KConsoleWriteLine(const CStr& text) {
    CStr line;
    char stamp[8];
    std::snprintf(stamp, sizeof stamp, "%04d|", static_cast<int>(::time(nullptr) % 10000));
    line.AddString(stamp).AddString(text).AddChar('\n');
    std::fwrite(line.GetString(), 1, line.GetLength(), stdout);
}
