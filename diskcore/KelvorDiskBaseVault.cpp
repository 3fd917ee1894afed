// The backup-vault operations of a disk whose format keeps no vaults: every
// one is refused; the advanced format overrides them.
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDException.h"

namespace {
// Gives each vault operation a base body that throws xNotImplemented, so a format without vaults
// need not define any of them. Every method goes straight to Refuse and touches neither its
// arguments nor the disk's state. Because Refuse is marked noreturn, methods with a result need no
// return statement; a change that let it return would leave them without a value.
[[noreturn]] void Refuse() { KD_THROW_MSG(xNotImplemented, ""); }
}  // namespace

BackupVaultList* KelvorDiskBase::GetBackupVaultList() { Refuse(); }

BackupDatabaseList* KelvorDiskBase::GetBackupDatabases(const char*) { Refuse(); }

BackupGCJournalList* KelvorDiskBase::GetBackupGCJournals(const char*) { Refuse(); }

void KelvorDiskBase::ReadBackupDatabase(const char*, int, BackupDatabaseType, OnFileDataFunc, void*, int) { Refuse(); }

// Refused before the data callback is ever called, so the caller's source is not consumed.
int64_t KelvorDiskBase::WriteBackupDatabase(const char*, int, int, BackupDatabaseType, int64_t, GetFileDataFunc, void*,
                                            int) {
    Refuse();
}

void KelvorDiskBase::ReadChunkFile(const char*, int64_t, OnFileDataFunc, void*, int) { Refuse(); }

void KelvorDiskBase::WriteChunkFile(const char*, int64_t, int64_t, GetFileDataFunc, void*, int) { Refuse(); }

void KelvorDiskBase::DeleteChunkFile(const char*, int64_t, int) { Refuse(); }

void KelvorDiskBase::WriteBackupInfo(const char*, const char*, const char*, const char*, int64_t, const char*,
                                     const char*, const char*) {
    Refuse();
}

void KelvorDiskBase::DeleteEntireBackup(const char*, int) { Refuse(); }

void KelvorDiskBase::DeleteBackupDatabase(const char*, int, int) { Refuse(); }

ChunkFileList* KelvorDiskBase::GetChunkFileList(const char*, uint64_t) { Refuse(); }

std::set<int64_t> KelvorDiskBase::CheckStorageForChunks(const char*, std::set<int64_t>) { Refuse(); }

CStr KelvorDiskBase::GCStart(const char*, int) { Refuse(); }

void KelvorDiskBase::GCCreateChunk(const char*, int64_t, int) { Refuse(); }

// The CStr reference is left as the caller passed it.
bool KelvorDiskBase::GCDownloadAndRepackChunk(const char*, const char*, int64_t, CStr&, int) { Refuse(); }

void KelvorDiskBase::GCUploadChunk(const char*, const char*, int64_t, int) { Refuse(); }

void KelvorDiskBase::GCComplete(const char*, int) { Refuse(); }

// Even this question throws instead of answering false, so callers must be ready for the
// exception.
bool KelvorDiskBase::CanRunValidation() { Refuse(); }
