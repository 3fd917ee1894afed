// KelvorDiskManager: the local-machine operations, the interlane test, and the
// "mgr." operations whose work this build does not hold yet.
#include <cstring>

#include "backup/DeletedFileList.h"
#include "backup/RestoreFileList.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupStats.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryList.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortDirs.h"
#include "manager/KelvorDiskManager.h"
#include "manager/LocalMachineOperations.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"

namespace {

constexpr int kInterlaneTimeout = 10;  // seconds of stalled transfer

[[noreturn]] void NotInThisBuild(const char* operation) {
    KD_THROW(xNotImplemented, "%s is not implemented", operation);
}

// The internal-network host for an Orvane access key: the text up to its first
// "/" after the first character, behind the internal prefix. Empty when the
// result is not a usable host.
CStr InterlaneHost(const CStr& accessKey) {
    CStr key(accessKey);
    const int slash = key.GetLength() > 1 ? key.Find('/', 1) : -1;
    if (slash > 0) key.TruncateAt(static_cast<unsigned>(slash));
    CStr host(KDEndpoints::Get(KDEndpoint::OrvaneInternalPrefix));
    host += key;
    return IsValidEndpointHost(host.GetString()) ? host : CStr();
}

}  // namespace

int KelvorDiskManager::GetAvailableDrives() { return LocalMachine::GetAvailableDrives(); }

bool KelvorDiskManager::NetAddConnection(const char*, const char*, const char*) { LocalMachine::ThrowNotSupported(); }
int KelvorDiskManager::NetCancelConnection(const char*) { LocalMachine::ThrowNotSupported(); }
bool KelvorDiskManager::ImpersonateNetworkUser(const char*, const char*) { LocalMachine::ThrowNotSupported(); }
void KelvorDiskManager::RevertNetworkUserToSelf() { LocalMachine::ThrowNotSupported(); }

bool KelvorDiskManager::DirectoryExistsUTF8(const char* path) { return ::DirectoryExistsUTF8(path ? path : ""); }

bool KelvorDiskManager::IsDirectoryWriteableUTF8(const char* path) {
    return path && *path && ::IsDirectoryWriteableUTF8(path);
}

std::unique_ptr<DirectoryList> KelvorDiskManager::GetLocalDirectoryListing(const char* path, bool includeFiles) {
    return LocalMachine::GetLocalDirectoryListing(path, includeFiles);
}

bool KelvorDiskManager::CreateLocalDirectory(const char* path) { return LocalMachine::CreateLocalDirectory(path); }

bool KelvorDiskManager::TestInterlaneConnection() {
    CStr accessKey;
    bool found = false;
    {
        // The tick may replace or drop the configuration: copy what is needed
        // and send without the lock.
        KAutoMutex guard(&lock_);
        if (!config_) return false;
        for (BucketConfig* disk : config_->buckets.Walk()) {
            if (disk->GetAccountType() != atOrvane || !GetBucketByID(disk->bucketID.value)) continue;
            accessKey = disk->accessKey.value;
            found = true;
            break;
        }
    }
    if (!found) return false;
    const CStr host = InterlaneHost(accessKey);
    if (host.IsEmpty()) return false;
    try {
        KelvorHTTP http;
        KelvorHTTPResult result;
        http.Get(result, true, host, "/", nullptr, kInterlaneTimeout);
        return true;
    } catch (KDException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "TestInterlaneConnection");
        if (kelvorDebugLevel.load() > 3) ExternDebugPrintException(etWarning, e, "Interlane connection test failed");
        return false;
    }
}

void KelvorDiskManager::PostFileSync(const char*, FileSystemEntity, FileSystemOperation) {}

std::unique_ptr<DirectoryList> KelvorDiskManager::GetDirectoryListing(int, const char*) {
    NotInThisBuild("GetDirectoryListing");
}
BackupVaultListPtr KelvorDiskManager::GetBackupVaultList(int) { NotInThisBuild("GetBackupVaultList"); }
std::unique_ptr<BackupInfoList> KelvorDiskManager::GetBackupList(int, const char*) { NotInThisBuild("GetBackupList"); }
int KelvorDiskManager::OpenBackupVaultForRestore(int, const char*, bool) {
    NotInThisBuild("OpenBackupVaultForRestore");
}
std::unique_ptr<DirectoryList> KelvorDiskManager::GetBackupDirectoryListing(int, const char*, int, const char*, bool,
                                                                            bool) {
    NotInThisBuild("GetBackupDirectoryListing");
}
void KelvorDiskManager::GetBackupDirectorySize(int, const char*, int, const char*, bool, int&, int64_t&) {
    NotInThisBuild("GetBackupDirectorySize");
}
std::unique_ptr<DirectoryList> KelvorDiskManager::GetSnapshotDirectoryListing(int, const char*, int64_t) {
    NotInThisBuild("GetSnapshotDirectoryListing");
}
void KelvorDiskManager::StartBlockBackupRestore(int, const char*, std::unique_ptr<RestoreFileList>) {
    NotInThisBuild("StartBlockBackupRestore");
}
void KelvorDiskManager::StartLegacyRestore(int, std::unique_ptr<RestoreFileList>) {
    NotInThisBuild("StartLegacyRestore");
}
bool KelvorDiskManager::StartBackupSearch(int, int, int) { NotInThisBuild("StartBackupSearch"); }
bool KelvorDiskManager::StartBackupCleanup(std::unique_ptr<DeletedFileList>) { NotInThisBuild("StartBackupCleanup"); }
bool KelvorDiskManager::StartBackupGarbageCollection(int) { NotInThisBuild("StartBackupGarbageCollection"); }
bool KelvorDiskManager::StartBackupOptimization(int) { NotInThisBuild("StartBackupOptimization"); }
bool KelvorDiskManager::AsyncQueryBackupStats(int, const char*, bool, BackupStats&) {
    NotInThisBuild("AsyncQueryBackupStats");
}
