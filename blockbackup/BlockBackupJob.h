#pragma once
// BlockBackupJob: a block backup job ("backupJobType" 1) of an online disk;
// its runs go through the vault manager of the disk's configured vault. This
// job answers as the idle job of BackupJobBase.

#include "backup/BackupJobBase.h"

class BlockBackupJob : public BackupJobBase {
public:
    using BackupJobBase::BackupJobBase;
};
