/*
 * Walks the disk's chunk list for a vault and maps each chunk id to its listed size; a repeated id
 * would keep the last size seen.
 */
#include "tests/blockbackup/VaultStore.h"

#include <cstdint>

#include "diskcore/KelvorDiskBase.h"
#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAdvVaultSupport.h"

std::map<int64_t, int64_t> ChunkObjectLengths(KelvorDiskBase& disk, const char* vault) {
    std::map<int64_t, int64_t> lengths;
    VaultListPtr<ChunkFileList> chunks(disk.GetChunkFileList(vault, UINT64_MAX));
    for (ChunkFileInfo* chunk = chunks->GetFirst(); chunk; chunk = chunks->NextItem(chunk))
        lengths[chunk->chunkId] = chunk->size;
    return lengths;
}
