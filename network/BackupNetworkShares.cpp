// Network-share hooks of the backup runs: nothing to connect on this platform.
#include "foundation/KDException.h"
#include "network/BackupUtil.h"

void BackupUtil::ConnectIfNetworkShare(const CStr& /*path*/, BucketConfig* /*bucket*/, bool& connected) {
    connected = false;
}

void BackupUtil::ConnectIfNetworkShare(const CStr& /*path*/, BackupJobConfig* /*job*/, bool& connected) {
    connected = false;
}

bool BackupUtil::ImpersonateNetworkUserForBackupDir(CStr /*path*/, BackupJobConfig* /*job*/) { return false; }

bool BackupUtil::NetAddConnectionForBackupDir(CStr /*path*/, BackupJobConfig* /*job*/, CStr& /*error*/) {
    KD_THROW_MSG(xNotSupported, "");
}

bool BackupUtil::ConnectIfNetworkShareHelper(const CStr& path, BackupJobConfig* job) {
    CStr error;
    try {
        return NetAddConnectionForBackupDir(path, job, error);
    } catch (const KDException&) {
        return ImpersonateNetworkUserForBackupDir(path, job);
    }
}
