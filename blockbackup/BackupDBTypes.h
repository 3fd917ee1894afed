#pragma once
// The values and small records of the vault database: run states, search
// statuses, repacking actions, the reserved cleanup indexes, the two signed
// halves a block's MD5 is stored as, and the rows the browsing and restore
// reads hand out.

#include <cstdint>
#include <set>
#include <utility>

#include "foundation/CStr.h"
#include "foundation/KelvorListLinks.h"

// backups.state: one column for three kinds of rows.
enum BackupState : int32_t {
    bsInProgress = 0,          // backup run under way (rolled back when found at open)
    bsComplete = 1,            // backup run finished; the only restorable state
    bsRolledBack = 2,          // backup run undone after a failure
    bsCleanupFinished = 3,     // cleanup run finished
    bsCleanupStarted = 4,      // cleanup run under way
    bsCleanupFailed = 5,       // cleanup run failed
    bsCleanupAborted = 6,      // cleanup run cancelled by the user
    bsCleanupDeleting = 7,     // cleanup database uploaded, flagged chunks being deleted
    bsValidationStarted = 8,   // chunk validation under way
    bsValidationFailed = 9,    // chunk validation failed
    bsValidationAborted = 10,  // chunk validation cancelled by the user
    bsValidationFinished = 11  // chunk validation finished
};

// backupsearch.backupfiles.status: bits, so that reads select by mask.
enum BackupFileStatus : int32_t {
    bfsNew = 1,      // not in the database
    bfsRemoved = 2,  // live in the database, not found by the scan
    bfsUpdated = 4   // found changed by the scan
};

// backupsearch.instructions.action.
enum RepackingAction : int32_t {
    raCreateChunk = 0,  // start a new chunk
    raRepackChunk = 1,  // move the live records of an old chunk
    raUploadChunk = 2   // upload the new chunk
};

// Reserved cleanup indexes; any other value is the last week a row is kept.
constexpr int32_t kCleanupIndexLive = 2000000000;
constexpr int32_t kCleanupIndexForever = 1999999999;
constexpr int32_t kCleanupIndexUnused = 0;

// The 16-byte MD5 of a block as stored: bytes 0-7 and 8-15, each read big
// endian and kept as a signed 64-bit integer.
struct BlockHashHalves {
    int64_t hash1 = 0;
    int64_t hash2 = 0;
};
BlockHashHalves SplitBlockHash(const unsigned char* md5);

// One row of the backup search result.
struct BackupSearchFile {
    int64_t oldFileID = -1;  // version replaced or removed; -1 for a new entry
    int64_t size = 0;        // stream size
    CStr path;               // directory path
    CStr fileName;           // name in that directory
    int32_t type = 0;        // BackupFileType bits
    int32_t status = 0;      // BackupFileStatus
};

// A child directory row.
struct BackupDirectory : KelvorListLinks<BackupDirectory> {
    int64_t directoryID = 0;
    CStr path;
};

// Where one block of a version lies.
struct FileReassemblyInfo : KelvorListLinks<FileReassemblyInfo> {
    int64_t chunkID = 0;
    int32_t chunkOffset = 0;
    int32_t size = 0;      // record length
    BlockHashHalves hash;  // MD5 of the block's plain bytes; (0, 0) for a lost block
};

// One backupjobs row.
struct BackupJob : KelvorListLinks<BackupJob> {
    int32_t backupJobID = 0;
    CStr backupJobGUID;
    int32_t cleanupDays = 0;  // -1 keeps for ever
};

// One live block of a chunk chosen for repacking (pool records are linked).
struct BlockToRepack : KelvorListLinks<BlockToRepack> {
    int64_t blockID = 0;
    int32_t chunkOffset = 0;
    int32_t size = 0;  // record length
    int32_t cleanupIndex = 0;
};

// Ordered id sets of chunk validation, owned by the caller.
using BackupIdSet = std::set<int64_t>;
// (new block id, old block id) pairs of blocks stored again.
using BlockPairSet = std::set<std::pair<int64_t, int64_t>>;
