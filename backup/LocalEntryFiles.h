#pragma once
// Opening and replacing local entries for the file snapshot, never through a
// symbolic link and never blocking on a FIFO or device. Every call goes
// through the file seam.
// Thread safety: no shared state.

#include <sys/stat.h>

#include <string>

#include "foundation/UniqueFd.h"

// Opens path for reading without following a final link and without
// blocking; st receives its fstat. Invalid with errno set when it cannot be
// opened or its status read; a valid descriptor may name a non-regular file.
UniqueFd OpenEntryForRead(const char* path, struct stat& st);

// Removes what stands at path when it is a symbolic link or a special file,
// so a new entry can take its place. True when the path is free or holds a
// regular file or directory; false with errno set when removing failed.
bool ClearLinkOrSpecial(const char* path);

// Creates or truncates the regular file at path for writing (mode 0666 less
// the file-mode mask), replacing a link or special file found there. Invalid
// with errno set on failure; EINVAL when something other than a regular file
// holds the path after all.
UniqueFd CreateFileForWrite(const char* path);

// Makes the missing folders above path (ForceDirectoryForFile's rule; the
// innermost one made gets uid and gid) and opens the folder that holds its
// final name, walking down from "/" by descriptors: a link on the way is
// followed only when root or this process's user owns it. name receives the
// final name. Invalid with errno set on failure: EINVAL for a path that is
// not absolute, ends in '/', or holds an empty, "." or ".." component; ELOOP
// for a link someone else owns.
UniqueFd OpenFolderOfFile(const std::string& path, unsigned uid, unsigned gid, std::string& name);

// Prints "<what> (<error>): <text> File=<path>" when the debug level is above 2.
void LogEntryFailure(const char* what, int error, const char* path);
