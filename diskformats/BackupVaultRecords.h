#pragma once
// The records the advanced disk hands to the block backup engine about the
// backup vaults in its bucket (each list is a new KelvorList the caller owns
// and clears with its elements), and the contexts of chunk transfers.
//
// Texts read from listed object names (vault GUIDs, configuration GUIDs,
// machine ids, computer names) are kept as they were listed: they go back
// into object names only and must never be used to build a local path.
//
// Thread safety: none; a record belongs to one caller.

#include <cstdint>

#include "diskcore/DiskDataCallbacks.h"
#include "foundation/CStr.h"
#include "foundation/KelvorListLinks.h"

class ActiveOperation;

// One vault name object "BACKUPS/NAMES/<vault>.<config>.<machine>.<name>[.<time>]".
class BackupVaultInfo : public KelvorListLinks<BackupVaultInfo> {
public:
    // Appends "<backupVaultInfo backupGUID='..' configGUID='..' machineID='..'
    // computerName='..' timeStamp='..' />", every text XML-encoded.
    void SaveToXML(CStr& out) const;

    CStr vaultGUID;         // the backup job's vault identifier
    CStr configGUID;        // the owning service configuration
    CStr machineId;         // the owning machine
    CStr computerName;      // decoded from the name-safe Base64
    int64_t timeStamp = 0;  // seconds since 1970; 0 when the name has none
};

// One backup database (all its parts) of a vault.
class BackupDatabaseInfo : public KelvorListLinks<BackupDatabaseInfo> {
public:
    BackupDatabaseInfo() = default;
    BackupDatabaseInfo(const char* vault, int id, int64_t size) : vaultGUID(vault), backupId(id), totalSize(size) {}

    // Same vault and same backup id: another part of this database.
    bool CanMerge(const BackupDatabaseInfo& other) const;
    // Adds other's size and counts one more part; 90 "CanMerge(other)" when it cannot merge.
    void MergeWith(const BackupDatabaseInfo& other);

    CStr vaultGUID;           // the vault
    int backupId = 0;         // from the object name
    int64_t totalSize = 0;    // bytes of all parts
    int32_t partCount = 1;    // 1 for a single object
    bool hasJournal = false;  // a garbage-collection journal of the same id exists
};

// One garbage-collection journal object of a vault.
class BackupGCJournalInfo : public KelvorListLinks<BackupGCJournalInfo> {
public:
    CStr vaultGUID;    // the vault
    int backupId = 0;  // from the object name
    int64_t size = 0;  // bytes of the object
};

// One chunk object "BACKUPS/<vault>/CHUNKS/<id>".
class ChunkFileInfo : public KelvorListLinks<ChunkFileInfo> {
public:
    CStr vaultGUID;       // the vault
    int64_t chunkId = 0;  // the number after the last '/'
    int64_t size = 0;     // bytes of the object
};

// The context of a chunk download.
struct ChunkFileReadData {
    OnFileDataFunc onData = nullptr;       // the caller's consumer
    void* user = nullptr;                  // the caller's user data
    ActiveOperation* operation = nullptr;  // the download's (cancel, progress)
};

// The context of a chunk upload.
struct ChunkFileWriteData {
    GetFileDataFunc getData = nullptr;     // the caller's source
    void* user = nullptr;                  // the caller's user data
    ActiveOperation* operation = nullptr;  // the upload's (cancel, progress)
};
