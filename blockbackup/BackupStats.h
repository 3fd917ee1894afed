#pragma once
// BackupStats: the size of a vault's current and old contents. Current files
// are live or kept for ever; current blocks only live ones.

#include <cstdint>

struct BackupStats {
    void Clear() { *this = BackupStats(); }

    int32_t currentBackupFiles = 0;
    int32_t oldBackupFiles = 0;
    int64_t currentBackupTotalSize = 0;
    int64_t oldBackupTotalSize = 0;
    int64_t currentBackupBlockSize = 0;
    int64_t oldBackupBlockSize = 0;
    int64_t garbageSize = 0;  // bytes of expired blocks still inside chunks
};
