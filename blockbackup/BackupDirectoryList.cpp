/*
 * Holds one folder's file records in a hash by name, with the records and their name copies placed
 * in one arena. Taking a record only unlinks it, so a later walk visits just those nobody took.
 */
#include "blockbackup/BackupDirectoryList.h"

#include <new>

#include "foundation/KDException.h"
#include "foundation/KelvorHashFunctions.h"

BackupDirectoryList::BackupDirectoryList() : arena_(kArenaBlock), files_(StringHash, StringCompare) {}

void BackupDirectoryList::AddDirectoryFile(int64_t fileID, const char* fileName, int64_t lastModified, int64_t size,
                                           int32_t type, int32_t backupJobID) {
    void* memory = arena_.Alloc(sizeof(BackupDirectoryFile));
    char* name = arena_.StrDup(fileName);
    if (!memory || !name) KD_THROW_MSG(xFailed, "Out of memory for the directory list");
    // Built in arena memory, so a record must not be deleted on its own.
    auto* file = new (memory) BackupDirectoryFile;
    file->fileID = fileID;
    file->fileName = name;
    file->lastModified = lastModified;
    file->size = size;
    file->type = type;
    file->backupJobID = backupJobID;
    files_.Insert(file);
}

BackupDirectoryFile* BackupDirectoryList::Take(const char* fileName, int32_t backupJobID) {
    BackupDirectoryFile* chosen = nullptr;
    // Drains every record of the name. With job 5 wanted and jobs 3, 5, 5 coming out, 3 is chosen
    // first, the first 5 replaces it and the second 5 is passed over.
    while (BackupDirectoryFile* file = files_.RemoveAndReturn(fileName))
        if (!chosen || (chosen->backupJobID != backupJobID && file->backupJobID == backupJobID)) chosen = file;
    return chosen;
}

void BackupDirectoryList::ForEach(const std::function<void(const BackupDirectoryFile&)>& visit) {
    files_.Map(
        [&visit](BackupDirectoryFile* file, void*) {
            visit(*file);
            return true;
        },
        nullptr);
}

void BackupDirectoryList::Clear() {
    // The hash goes first, because its links and keys lie in the arena.
    files_.Clear(false);
    arena_.Reset(false);
}
