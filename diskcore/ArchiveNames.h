#pragma once
// Names of archived file versions and the parent of a path.
//
// An archived version is named "ARCHIVE" + archive time (decimal, written
// zero-padded to 10 digits) + "-" + former name; the version of a "._" resource
// fork companion is "._ARCHIVE" + digits + "-" + former name without "._".
//
// Thread safety: pure functions.
// Failures: only the parent functions with `required` throw (code 14).

#include <cstdint>

#include "foundation/CStr.h"

// Loose test: begins "ARCHIVE" or "._ARCHIVE" and holds a '-' anywhere.
bool IsArchiveFile(const char* name);
// Loose test for the resource-fork form: begins "._ARCHIVE" and holds a '-'.
bool IsArchiveResourceFork(const char* name);
// Strict test: prefix, at least one digit, then '-'. isResourceFork is set
// once the prefix matched; archiveTime and formerName (when given) only on
// success. Digits beyond what 64 bits hold answer false.
bool IsArchiveFile(const char* name, bool& isResourceFork, int64_t& archiveTime, CStr* formerName);

// For a name passing the loose test: formerName = the text after the first
// '-' ("._" in front for the resource-fork form), true. Else false, output
// untouched.
bool ArchiveFilenameToOriginalFilename(const char* name, CStr& formerName);
// The same as a new text; a name that does not qualify comes back unchanged.
CStr ArchiveFilenameToOriginalFilename(const char* name);

// The text before the last '/' ("/a/b" -> "/a", "/a" -> ""). Without a '/':
// empty, or with `required` code 14 "xInvalidDirectory".
CStr GetBucketParentDirectory(const char* path, bool required);
CStr GetLocalParentDirectory(const char* path, bool required);
