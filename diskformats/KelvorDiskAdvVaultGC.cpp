// Garbage collection of backup-vault chunks: on the plus server when the
// server-side options allow it, otherwise through the disk's client-side
// collector, which holds the session from its GCStart to its GCComplete.
// Chunk validation is a server-side option too.
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/KelvorDiskAdvVaultSupport.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/BackupUtil.h"
#include "network/KelvorServerRequest.h"
#include "network/ServerSideSettings.h"

// Runs a vault cleanup as one session, either on the plus server or in the client-side collector,
// and reads the server-side options behind that choice. GCStart decides where the session runs;
// the later calls do not read the option again but ask the collector whether it is active, so
// GCStart must come first and GCComplete last. The collector works on the vault set at the start,
// while server requests carry the machine key and, for chunks, an object name built from the
// checked vault name. An option is on when its setting equals "1".
bool KelvorDiskAdv::ServerSideOptionOn(const char* name) {
    ServerSideSettings& settings = serverSideSettings_ ? *serverSideSettings_ : ServerSideSettings::Instance();
    const GlobalConfig* service = runningConfiguration_ ? runningConfiguration_->owner : nullptr;
    const CStr proxy = service ? service->proxyServer.GetPackedString() : CStr();
    return settings.GetSetting(name, "1", proxy.IsEmpty() ? nullptr : proxy.GetString(), -1).Compare("1") == 0;
}

CStr KelvorDiskAdv::GCStart(const char* vault, int logId) {
    const CStr checked = CheckedVaultName(vault);
    if (ServerSideOptionOn("serversidegc")) {
        try {
            return plusServerRequest_->GCStart(VaultMachineKey(runningConfiguration_), checked);
        } catch (KDException& e) {
            // An aborted operation must end here. Without this check it would count as a server
            // failure and start a client-side collection instead.
            if (e.code == xOperationAborted) KD_RETHROW(e);
            if (kelvorDebugLevel > 2)
                ExternDebugPrintException(etWarning, e,
                                          "Unable to perform server-side backup cleanup, falling back to client-side");
        }
    }
    garbageCollector_->SetVault(checked, this);
    const CStr session = garbageCollector_->GCStart(logId);
    // The session begins only after the collector's own start has returned, so a start that throws
    // never opens one.
    garbageCollector_->BeginSession(session);
    return session;
}

void KelvorDiskAdv::GCCreateChunk(const char*, int64_t chunkId, int logId) {
    // When the server runs the session there is nothing to send, and the call returns without a
    // request.
    if (garbageCollector_->IsActive()) garbageCollector_->GCCreateChunk(chunkId, logId);
}

bool KelvorDiskAdv::GCDownloadAndRepackChunk(const char* vault, const char* session, int64_t chunkId,
                                             CStr& instructions, int logId) {
    if (garbageCollector_->IsActive())
        return garbageCollector_->GCDownloadAndRepackChunk(session, chunkId, instructions, logId);
    return plusServerRequest_->GCDownloadAndRepackChunk(
        VaultMachineKey(runningConfiguration_), session, instructions,
        BackupUtil::GetBackupChunkObjectName(CheckedVaultName(vault), chunkId));
}

void KelvorDiskAdv::GCUploadChunk(const char* vault, const char* session, int64_t chunkId, int logId) {
    if (garbageCollector_->IsActive()) {
        garbageCollector_->GCUploadChunk(session, chunkId, logId);
        return;
    }
    // The method returns nothing, so a refused upload has to become an exception or the engine
    // would go on as if the chunk were stored.
    if (!plusServerRequest_->GCUploadChunk(VaultMachineKey(runningConfiguration_), session, chunkId,
                                           BackupUtil::GetBackupChunkObjectName(CheckedVaultName(vault), chunkId)))
        KD_THROW(xHTTPBadResult, "Server-side chunk upload failed: %lld", static_cast<long long>(chunkId));
}

void KelvorDiskAdv::GCComplete(const char* session, int logId) {
    if (garbageCollector_->IsActive()) {
        try {
            garbageCollector_->GCComplete(session, logId);
        } catch (KDException& e) {
            // The session ends on failure too; otherwise later cleanup calls would still be routed
            // to the collector.
            garbageCollector_->EndSession();
            KD_RETHROW(e);
        }
        garbageCollector_->EndSession();
        return;
    }
    plusServerRequest_->GCComplete(VaultMachineKey(runningConfiguration_), session);
}

bool KelvorDiskAdv::CanRunValidation() { return ServerSideOptionOn("chunkvalidation"); }
