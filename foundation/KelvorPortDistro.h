#pragma once
// Platform layer: a description of the Linux distribution.
// Thread safety: no shared state.

#include "foundation/CStr.h"

// The PRETTY_NAME value of the os-release file (KelvorPortEnvironment::
// osReleasePath): the text after PRETTY_NAME=" up to the next double quote, the
// next newline or the end of the file. "unknown Linux" when the file cannot be
// read, is empty or has no such entry. Only a regular file is read, at most 64 KiB.
CStr GetLinuxDistroInfo();
