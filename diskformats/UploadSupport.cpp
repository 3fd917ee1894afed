// The plus server's part of the formats' uploads.
#include "diskformats/UploadSupport.h"

#include "diskcore/KelvorDiskBase.h"
#include "diskcore/OperationType.h"
#include "foundation/KDebugLog.h"
#include "network/KelvorServerRequest.h"

void NegotiateServerUpload(KelvorServerRequest& server, const BucketConfig* settings, const char* storedObject,
                           const char* path, int64_t size, ActiveOperation* operation, ServerUploadPlan& plan) {
    plan.machineKey = PlusMachineKey(settings);
    if (plan.update) {
        operation->SetProgress(0, size);
        operation->ChangeOpType(OperationType::StartUpdate);
        try {
            plan.update = server.StartUpdate(plan.machineKey, storedObject, &plan.updateData, CopyProgress, operation);
            operation->ChangeOpType(OperationType::Write);
        } catch (KDException& e) {
            operation->ChangeOpType(OperationType::Write);
            if (!PlusFallbackOn(settings) && e.code != xNotSupported) KD_RETHROW(e);
            if (kelvorDebugLevel > 2)
                ExternDebugPrintException(etWarning, e,
                                          "Block-level file update failed (falling back to normal upload)");
            plan.update = false;
        }
        if (plan.update) {
            plan.resume = false;
            plan.reuse = &plan.updateData.GetCryptData();
        }
    }
    if (!plan.update && plan.resume) {
        try {
            server.StartResume(plan.machineKey, path, size, &plan.resumeData);
            if (plan.resumeData.resumeOffset > 0) plan.reuse = &plan.resumeData.cryptData;
        } catch (KDException& e) {
            if (!PlusFallbackOn(settings) && e.code != xNotSupported) KD_RETHROW(e);
            if (kelvorDebugLevel > 2)
                ExternDebugPrintException(etWarning, e, "Resume server unavailable (falling back to normal upload)");
            plan.resume = false;
        }
    }
}
