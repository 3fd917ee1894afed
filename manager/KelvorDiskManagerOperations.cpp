// KelvorDiskManager: the local-machine operations and the interlane test.
#include <cstring>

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
