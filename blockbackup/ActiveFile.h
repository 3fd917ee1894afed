#pragma once
// ActiveFile: the file being backed up or restored: its row of the vault
// database's files table and the ids of the blocks of its stream, in order.
//
// A block id's bit 63 is the revive flag: the block is in the database with a
// cleanup index other than 2000000000 and is set back to 2000000000 when the
// file is committed. Ids themselves never use bit 63.
//
// Ownership: owns its texts and block list. Thread safety: one thread at a time.
// Failures: AddBlock throws xFailed when memory runs out.

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorBasicArray.h"
#include "foundation/KelvorListLinks.h"

class ActiveFile : public KelvorListLinks<ActiveFile> {
public:
    static constexpr uint64_t ReviveFlag = uint64_t{1} << 63;

    ActiveFile();

    void AddBlock(int64_t blockId, bool reviveFlag);
    // The id at index with bit 63 cleared; reviveFlag tells whether it was set.
    // Outside the list: 0, no flag.
    int64_t GetBlockID(int index, bool& reviveFlag) const;
    int GetBlockCount() const { return blockIds_.Count(); }

    // Empties the block list and the texts and zeroes the row's numbers; the
    // device ids stay (every use overwrites them).
    void Clear();

    int64_t fileId = 0;         // "fileid"
    int64_t directoryId = 0;    // "directoryid"
    int64_t deviceId = 0;       // "deviceid" of the file's KFoundFile
    int64_t deviceFileId = 0;   // "devicefileid" of the file's KFoundFile
    CStr kvMetadata;            // "metadata": key, NUL, value, NUL pairs
    CStr fileName;              // "filename"
    CStr inlineData;            // "blockdata": the whole stream when kept inline
    int64_t size = 0;           // "size": length of the whole stream
    int64_t dataOffset = 0;     // "dataoffset": where the file data starts in the stream
    int32_t type = 0;           // "type": BackupFileType bits
    int64_t lastModified = 0;   // "lastmodified", seconds
    int32_t addedInBackup = 0;  // "addedinbackupid"
    int32_t backupJobId = 0;    // "backupjobid"

private:
    KelvorBasicArray<int64_t, KNullMutex> blockIds_;  // stored ids, bit 63 the revive flag
};
