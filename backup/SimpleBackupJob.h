#pragma once
// SimpleBackupJob: a file-by-file backup job ("backupJobType" 0) of an
// online disk; it answers as the idle job of BackupJobBase.

#include "backup/BackupJobBase.h"

class SimpleBackupJob : public BackupJobBase {
public:
    using BackupJobBase::BackupJobBase;
};
