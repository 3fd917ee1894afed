#pragma once
// BackupDirectoryList: the live versions of one backed-up folder, looked up by
// name while the backup search compares the folder with the local one.
//
// Ownership: records and names live in the list's arena; Clear drops them all
// at once and pointers handed out become invalid. Thread safety: one thread at
// a time. Failures: AddDirectoryFile throws xFailed when memory runs out.

#include <cstdint>
#include <functional>

#include "foundation/BlockAllocator.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorListLinks.h"

struct BackupDirectoryFile : KelvorListLinks<BackupDirectoryFile> {
    const char* Key() const { return fileName; }

    int64_t fileID = 0;
    const char* fileName = nullptr;  // arena copy; the hash key
    int64_t lastModified = 0;
    int64_t size = 0;
    int32_t type = 0;  // BackupFileType bits
    int32_t backupJobID = 0;
};

class BackupDirectoryList {
public:
    BackupDirectoryList();
    BackupDirectoryList(const BackupDirectoryList&) = delete;
    BackupDirectoryList& operator=(const BackupDirectoryList&) = delete;

    void AddDirectoryFile(int64_t fileID, const char* fileName, int64_t lastModified, int64_t size, int32_t type,
                          int32_t backupJobID);
    // The first record of that name, or null.
    BackupDirectoryFile* Find(const char* fileName) const { return files_.Lookup(fileName); }
    // Takes every record of that name out of the list and answers the one of
    // backupJobID, else the first, or null. The records stay readable until
    // Clear.
    BackupDirectoryFile* Take(const char* fileName, int32_t backupJobID);
    // Calls visit on every record still in the list, in walk order.
    void ForEach(const std::function<void(const BackupDirectoryFile&)>& visit);
    int64_t Count() const { return files_.Count(); }
    void Clear();

private:
    static constexpr int kBuckets = 500;
    static constexpr int kArenaBlock = 16000;

    BlockAllocator arena_;                                                                   // records and names
    KelvorHash<BackupDirectoryFile, const char*, const char*, kBuckets, KNullMutex> files_;  // by name
};
