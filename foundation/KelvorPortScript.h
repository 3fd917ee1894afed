#pragma once
// Platform layer: running a configured script.
//
// The command line is run by the system shell exactly as given (that is the
// job: it comes from the settings). Callers never splice other outside text
// (names, paths, messages) into it; such values go as separate arguments, which
// the script sees as "$1", "$2", ... and the shell never parses.
// Thread safety: safe on any thread; the process's signal dispositions are not
// changed while the script runs.

#include <vector>

#include "foundation/CStr.h"

// Runs "/bin/sh -c commandLine" and returns its raw wait status (0 is success),
// or -1 when no shell could be started or the command line is null.
int ExecuteScriptUTF8(const char* commandLine);
// The same with arguments passed to the command line as "$1", "$2", ...
int ExecuteScriptUTF8(const char* commandLine, const std::vector<CStr>& arguments);
