// CacheDB: the listing entries of direntries.
#include <cstring>
#include <memory>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheDBSupport.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KDException.h"

namespace {

// Reads and writes the directory entries kept under a parent's cacheid. Rows carry the bare file
// name, so both reads go through EntryFromRow, which joins the caller's directoryPath and the
// name, and the write cuts the name off after the last slash. This limit on the joined path counts
// the slash but no ending NUL: a directory of 1000 characters leaves 22 for the name.
constexpr unsigned kMaxPathLength = 1023;

}  // namespace

DirectoryEntry* CacheDB::EntryFromRow(const SqlStatement& row, const char* directoryPath, CStr& pathBuffer,
                                      DirectoryList* list) {
    const char* filename = row.GetStringColumn(0, "");
    const size_t directoryLength = std::strlen(directoryPath);
    const size_t nameLength = std::strlen(filename);
    if (directoryLength + 1 + nameLength > kMaxPathLength)
        KD_THROW(xInvalidFilename, "File path too long: %s/%s", directoryPath, filename);
    // One buffer for every row of a listing: only the name part changes.
    if (pathBuffer.GetLength() != directoryLength + 1) {
        // A fresh buffer has length 0 and cannot match, since the prefix holds at least the slash.
        // Only the length is compared, so one buffer must serve a single directoryPath.
        pathBuffer = directoryPath;
        pathBuffer += "/";
    }
    pathBuffer.CoreAddChars(filename, static_cast<unsigned>(nameLength));
    const bool isDirectory = row.GetIntColumn(4, 0) == 1;
    const int64_t size = row.GetInt64Column(1, 0);
    const int64_t modified = row.GetInt64Column(3, 0);
    const int32_t blockSize = row.GetIntColumn(2, 0);
    // Without a list, the caller owns the new entry.
    DirectoryEntry* entry = list ? list->AddEntry(pathBuffer.GetString(), isDirectory, size, modified, blockSize, false)
                                 : new DirectoryEntry(pathBuffer.GetString(), isDirectory, size, modified, blockSize);
    // Back to the bare prefix, "docs/a.txt" to "docs/", so that the length test above lets the
    // next row reuse it.
    pathBuffer.TruncateAt(static_cast<unsigned>(directoryLength + 1));
    if (const void* attributes = row.GetBlobPointer(5, nullptr))
        entry->attributes.CoreAddChars(static_cast<const char*>(attributes),
                                       static_cast<unsigned>(row.GetBlobLength(5, 0)));
    if (const char* marker = row.GetStringColumn(6, nullptr)) entry->SetMarker(marker);
    return entry;
}

DirectoryEntry* CacheDB::GetDatabaseDirectoryEntry(int64_t cacheid, const char* filename, const char* directoryPath) {
    // Declared before the statement, so it is destroyed after it: the lock is dropped, and a
    // damaged database rebuilt, only once the statement is gone.
    Hold hold(*this);
    SqlStatement s(GetStatement(kSelectDirEntry));
    s.Bind("@cacheid", cacheid);
    s.Bind("@filename", filename);
    if (StepWithErrorHandling(s, "GetDatabaseDirectoryEntry") != 1) return nullptr;
    CStr path;
    return EntryFromRow(s, directoryPath, path, nullptr);
}

DirectoryList* CacheDB::GetDatabaseDirectoryListing(int64_t cacheid, const char* directoryPath) {
    Hold hold(*this);
    // Frees the half-filled list if a step or an overlong path throws. A directory without rows
    // gives an empty list, not null.
    auto list = std::make_unique<DirectoryList>();
    SqlStatement s(GetStatement(kSelectDirListing));
    s.Bind("@cacheid", cacheid);
    CStr path;
    while (StepWithErrorHandling(s, "GetDatabaseDirectoryListing") == 1)
        EntryFromRow(s, directoryPath, path, list.get());
    return list.release();
}

void CacheDB::AddUpdateDirectoryEntry(int64_t cacheid, const DirectoryEntry* entry) {
    if (!entry) return;
    Hold hold(*this);
    const char* path = entry->path ? entry->path : "";
    const char* slash = std::strrchr(path, '/');
    SqlStatement s(GetStatement(kPutDirEntry));
    s.Bind("@parentid", cacheid);
    // "docs/a.txt" is stored as "a.txt"; a path without a slash is stored whole.
    s.Bind("@filename", slash ? slash + 1 : path);
    s.Bind("@size", entry->size);
    s.Bind("@blksize", static_cast<int>(entry->blockSize));
    s.Bind("@modtime", entry->modifiedTime);
    s.Bind("@isdir", entry->isDirectory ? 1 : 0);
    BindText(s, "@attributes", entry->attributes);
    s.Bind("@marker", entry->marker);
    StepWithErrorHandling(s, "AddUpdateDirectoryEntry");
}

void CacheDB::UpdateDirectoryEntryModifiedTime(int64_t cacheid, const char* filename, int64_t time) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kUpdateDirEntryTime));
    s.Bind("@modtime", time);
    s.Bind("@cacheid", cacheid);
    s.Bind("@filename", filename);
    // The result is not examined, so the caller does not learn whether a row matched.
    StepWithErrorHandling(s, "UpdateDirectoryEntryModifiedTime");
}

void CacheDB::RemoveDirectoryEntry(int64_t cacheid, const char* filename) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kDeleteDirEntry));
    s.Bind("@cacheid", cacheid);
    s.Bind("@filename", filename);
    StepWithErrorHandling(s, "RemoveDirectoryEntry");
}
