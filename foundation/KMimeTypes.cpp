/*
 * Finds the table row for a path by binary search on the text after its last dot, and derives the
 * MIME type, group and icon number from that one row. The three derived lookups share
 * GetMimeEntryForFile and differ only in what they answer when it finds no row. Collecting a
 * group's extensions scans the whole table instead, because the rows are ordered by extension and
 * not by group.
 */
#include "foundation/KMimeTypes.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "foundation/KelvorStringArray.h"

namespace {

constexpr const char* OctetStream = "application/octet-stream";

// Indexed by FileGroup value, so the order must follow the enum.
constexpr const char* GroupNames[] = {
    "All Other Files",  "All Videos",      "All Music",        "All Archives",         "All Fonts",
    "All Pictures",     "All Source code", "All Executables",  "All Virtual Machines", "All Databases",
    "All Config files", "All Web files",   "All E-Mail files", "All Documents",
};

// Directories are not cut off first: "/a.d/file" yields "d/file".
const char* ExtensionOf(const char* path) {
    const char* dot = strrchr(path, '.');
    return dot ? dot + 1 : "";
}

}  // namespace

const MimeEntry* GetMimeEntryForFile(const char* path) {
    if (path == nullptr) return nullptr;
    const char* ext = ExtensionOf(path);
    const MimeEntry* end = mimeTable + MimeTableSize;
    // The search compares with strcasecmp because the rows are sorted that way; a row out of order
    // could become unfindable.
    const MimeEntry* row = std::lower_bound(
        mimeTable, end, ext, [](const MimeEntry& e, const char* key) { return strcasecmp(e.extension, key) < 0; });
    return row != end && strcasecmp(row->extension, ext) == 0 ? row : nullptr;
}

const char* GetMimeTypeForFile(const char* path) {
    const MimeEntry* row = GetMimeEntryForFile(path);
    return row ? row->mimeType : OctetStream;
}

int GetFileGroupForFile(const char* path) {
    const MimeEntry* row = GetMimeEntryForFile(path);
    return row ? row->group : FileGroupOther;
}

int GetFileTypeForFile(const char* path) {
    const MimeEntry* row = GetMimeEntryForFile(path);
    return row ? row->icon : 0;
}

std::unique_ptr<KelvorStringArray> GetExtensionsForGroup(int group) {
    auto result = std::make_unique<KelvorStringArray>(50, 25);
    for (const MimeEntry& row : mimeTable)
        if (row.group == group) result->Append(CStr(".") + row.extension);
    return result;
}

const char* FileGroupToString(int group) {
    if (group < 0 || group >= static_cast<int>(std::size(GroupNames))) return "Group: Unknown";
    return GroupNames[group];
}
