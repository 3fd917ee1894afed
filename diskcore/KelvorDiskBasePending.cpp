// Operations of the disk base whose bodies come with the write path; until
// then each refuses, so that a disk can be built and read.
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDException.h"

namespace {
[[noreturn]] void NotYet() { KD_THROW_MSG(xNotImplemented, "Not available in this build"); }
}  // namespace

void KelvorDiskBase::WriteFile(const char*, int64_t, GetFileDataFunc, void*, bool, bool, CStr*, int64_t*, CStr*, int,
                               BackupJobConfig*) {
    NotYet();
}

void KelvorDiskBase::CopyMovePath(const char*, const char*, bool, bool, bool, int) { NotYet(); }

void KelvorDiskBase::Delete(const char*, int, BackupJobConfig*) { NotYet(); }

void KelvorDiskBase::RunArchiveCleanup(int) { NotYet(); }

void KelvorDiskBase::RunConsistencyCheck() { NotYet(); }

CStr KelvorDiskBase::GetOperationReportXML() { NotYet(); }

void KelvorDiskBase::DeleteDirectory(const char*, bool*, int, BackupJobConfig*) { NotYet(); }

void KelvorDiskBase::ClearFileCache() { NotYet(); }

void KelvorDiskBase::ClearDirectoryCache() { NotYet(); }

bool KelvorDiskBase::SupportsAttributes() { NotYet(); }

void KelvorDiskBase::ExpireFileCache() { NotYet(); }

void KelvorDiskBase::ExpireDirectoryCache() { NotYet(); }
