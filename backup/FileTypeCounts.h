#pragma once
// FileTypeCounts: how many files of one type (an extension such as ".doc", or
// a file-type group) a folder holds, and whether the type is chosen. The
// include and exclude scan keeps them as its set of listed types (only the
// name counts there); the backup selection editor counts with them.
//
// Group keys are "GROUP-" followed by the decimal group number (the groups of
// foundation/KMimeTypes.h). Thread safety: a plain record, one thread.

#include <cstdint>

#include "foundation/KelvorListLinks.h"
#include "foundation/KelvorStringArray.h"

enum FileTypeCheckState : int {
    ftcsChecked = 0,
    ftcsUnchecked = 1,
    ftcsCheckedByGroup = 2,  // checked because its group is checked
};

class FileTypeCounts : public KelvorListLinks<FileTypeCounts> {
public:
    static constexpr int kNameSize = 20;  // bytes of the name field, terminator included

    // The name is cut to kNameSize - 1 bytes; counts 0, unchecked.
    explicit FileTypeCounts(const char* typeName);

    // The key of tables of these records.
    const char* Key() const { return name; }

    // "GROUP-%d".
    static CStr GetKeyForGroup(int group);
    // The same into a buffer of the name's size.
    static void GetKeyForGroup(int group, char (&key)[kNameSize]);
    // The text begins with "GROUP-".
    static bool IsGroup(const char* key);
    // The decimal number after the first six characters when the text is
    // longer than six, else 0; the prefix itself is not checked. A number
    // beyond the range of int gives -1, which names no group.
    static int GetGroupIndex(const char* key);

    char name[kNameSize];                           // the type's key, NUL-terminated
    int32_t count = 0;                              // files of this type
    int64_t totalSize = 0;                          // their bytes
    FileTypeCheckState checkState = ftcsUnchecked;  // whether the type is chosen
    KelvorStringArray subEntries{50, 25};           // a group's extensions seen; owned
};
