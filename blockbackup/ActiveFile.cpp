/*
 * Keeps a file's block ids in order, packing the revive flag into each id on the way in and
 * splitting it off on the way out.
 */
#include "blockbackup/ActiveFile.h"

ActiveFile::ActiveFile() : blockIds_(0, 50, 25) {}

void ActiveFile::AddBlock(int64_t blockId, bool reviveFlag) {
    // Id 5 with the flag is stored as 0x8000000000000005, negative when read as signed.
    uint64_t stored = static_cast<uint64_t>(blockId);
    if (reviveFlag) stored |= ReviveFlag;
    blockIds_.Append(static_cast<int64_t>(stored));
}

int64_t ActiveFile::GetBlockID(int index, bool& reviveFlag) const {
    const uint64_t stored = static_cast<uint64_t>(blockIds_.GetAt(index));
    reviveFlag = (stored & ReviveFlag) != 0;
    return static_cast<int64_t>(stored & ~ReviveFlag);
}

void ActiveFile::Clear() {
    blockIds_.Clear();
    kvMetadata.Empty();
    fileName.Empty();
    inlineData.Empty();
    fileId = 0;
    directoryId = 0;
    size = 0;
    dataOffset = 0;
    type = 0;
    lastModified = 0;
    addedInBackup = 0;
    backupJobId = 0;
}
