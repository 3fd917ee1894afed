#pragma once
// File types by extension: one built-in table maps an extension to a MIME
// type (content type of uploaded and served files) and a file group (the
// choices by file type of backup and sync folders).
//
// Thread safety: the table is constant; every function may run on any thread.
// Failures: none; unknown extensions fall back as each function says.

#include <cstddef>
#include <memory>

#include "foundation/CStr.h"

class KelvorStringArray;

enum FileGroup : int {
    FileGroupOther = 0,
    FileGroupVideos = 1,
    FileGroupMusic = 2,
    FileGroupArchives = 3,
    FileGroupFonts = 4,
    FileGroupPictures = 5,
    FileGroupSourceCode = 6,
    FileGroupExecutables = 7,
    FileGroupVirtualMachines = 8,
    FileGroupDatabases = 9,
    FileGroupConfigFiles = 10,
    FileGroupWebFiles = 11,
    FileGroupEmailFiles = 12,
    FileGroupDocuments = 13,
};

// One row of the table.
struct MimeEntry {
    const char* extension;    // lower case, without the dot; one row has ""
    const char* mimeType;     // "application/octet-stream" unless known better
    int icon;                 // icon number, 0 to 18
    const char* description;  // display text
    FileGroup group;
};

// The rows, ordered by extension under strcasecmp, each extension once.
constexpr size_t MimeTableSize = 449;
extern const MimeEntry mimeTable[MimeTableSize];

// The row of the text after the last "." anywhere in path ("" without a dot),
// found ignoring ASCII case; null when there is none.
const MimeEntry* GetMimeEntryForFile(const char* path);
// The row's MIME type, else "application/octet-stream".
const char* GetMimeTypeForFile(const char* path);
// The row's group, else 0.
int GetFileGroupForFile(const char* path);
// The row's icon number, else 0.
int GetFileTypeForFile(const char* path);
// A new array of "." + extension for every row of the
// group, in table order; empty for a group without rows.
std::unique_ptr<KelvorStringArray> GetExtensionsForGroup(int group);
// The group's display text; "Group: Unknown" for any other number.
const char* FileGroupToString(int group);
