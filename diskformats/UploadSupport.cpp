// The plus server's part of the formats' uploads.
#include "diskformats/UploadSupport.h"

#include <cstring>

#include "diskcore/CryptTransfer.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorDiskBulk.h"
#include "diskcore/OperationType.h"
#include "foundation/KDebugLog.h"
#include "foundation/KMimeTypes.h"
#include "network/KelvorServerRequest.h"

// The flags plan.update and plan.resume come in as wishes and go out as what was granted, with at
// most one still true. The update is tried first; the resume gets its turn only when no update is
// left.
void NegotiateServerUpload(KelvorServerRequest& server, const BucketConfig* settings, const char* storedObject,
                           const char* path, int64_t size, ActiveOperation* operation, ServerUploadPlan& plan) {
    plan.machineKey = PlusMachineKey(settings);
    if (plan.update) {
        operation->SetProgress(0, size);
        operation->ChangeOpType(OperationType::StartUpdate);
        try {
            // StartUpdate can also answer false without an exception. That ends the update with no
            // warning, and the resume below is still tried.
            plan.update = server.StartUpdate(plan.machineKey, storedObject, &plan.updateData, CopyProgress, operation);
            operation->ChangeOpType(OperationType::Write);
        } catch (KDException& e) {
            // Set back before the possible rethrow, so the operation does not stay in StartUpdate
            // on any path.
            operation->ChangeOpType(OperationType::Write);
            if (!PlusFallbackOn(settings) && e.code != xNotSupported) KD_RETHROW(e);
            if (kelvorDebugLevel > 2)
                ExternDebugPrintException(etWarning, e,
                                          "Block-level file update failed (falling back to normal upload)");
            plan.update = false;
        }
        if (plan.update) {
            plan.resume = false;
            // reuse points into plan itself, so the plan must stay in place, neither moved nor
            // destroyed, while reuse is in use.
            plan.reuse = &plan.updateData.GetCryptData();
        }
    }
    if (!plan.update && plan.resume) {
        try {
            server.StartResume(plan.machineKey, path, size, &plan.resumeData);
            // At offset 0 the upload still counts as a resume, but reuse stays null and no earlier
            // crypt data is handed on.
            if (plan.resumeData.resumeOffset > 0) plan.reuse = &plan.resumeData.cryptData;
        } catch (KDException& e) {
            if (!PlusFallbackOn(settings) && e.code != xNotSupported) KD_RETHROW(e);
            if (kelvorDebugLevel > 2)
                ExternDebugPrintException(etWarning, e, "Resume server unavailable (falling back to normal upload)");
            plan.resume = false;
        }
    }
}

void PrepareServerUpload(KelvorServerRequest& server, const BucketConfig* settings, KeyManager& keys,
                         const char* metaPrefix, const char* storedObject, const char* path, int64_t size,
                         ActiveOperation* operation, ServerUploadPlan& plan) {
    NegotiateServerUpload(server, settings, storedObject, path, size, operation, plan);
    // The negotiation may have moved the progress through CopyProgress, so it starts again at 0 of
    // size.
    operation->SetProgress(0, size);
    // Runs after the negotiation because it needs the reuse pointer found there. If it clears
    // plan.update, resume is already false, and SendServerUpload ends in the plain PUT.
    WriteSetupEncryption(plan.encrypt, plan.update, plan.headers, operation, plan.reuse,
                         plan.resume ? &plan.resumeData : nullptr, &keys, metaPrefix);
}

void AppendNameHeaders(CStr& headers, const char* path) {
    // "a/b/report.txt" gives the name "report.txt"; a path without a slash is used whole.
    const char* slash = strrchr(path, '/');
    KelvorDiskBulk::AppendFileNameHeader(headers, slash ? slash + 1 : path);
    headers.AppendFormat("Content-Type: %s\r\n", GetMimeTypeForFile(path));
}

bool SendServerUpload(KelvorServerRequest& server, BaseStorageRequest& storage, ServerUploadPlan& plan,
                      const char* path, const char* object, int64_t size, GetFileDataFunc getData, void* user,
                      ActiveOperation* operation, CStr& etag, int64_t& sent) {
    // Tests the flags in the order the negotiation settled them; headers must already hold the
    // crypt lines from PrepareServerUpload.
    if (plan.update) {
        operation->ChangeOpType(OperationType::WriteUpdate);
        bool changed = true;
        server.UpdateFile(plan.machineKey, object, &plan.updateData, size, getData, user, IdleAbort, operation,
                          plan.headers, etag, !plan.encrypt, &sent, changed);
        return changed;
    }
    if (plan.resume) {
        server.ResumeUpload(plan.machineKey, path, object, &plan.resumeData, size, getData, user, IdleAbort, operation,
                            plan.headers, etag, !plan.encrypt, &sent);
        return true;
    }
    storage.WriteFile(object, size, getData, user, false, plan.headers, &etag);
    // WriteFile reports no count, so a return without an exception counts as all size bytes sent.
    sent = size;
    return true;
}
