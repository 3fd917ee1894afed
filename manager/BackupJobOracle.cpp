/*
 * Keeps a job's settings alive behind an object handle until the front end deletes the handle.
 */
#include "manager/BackupJobOracle.h"

#include "configuration/BackupJobConfig.h"
#include "foundation/KDException.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"

BackupJobOracle::BackupJobOracle(std::unique_ptr<BackupJobConfig> job) : job_(std::move(job)) {}

// Defined here because unique_ptr needs the complete BackupJobConfig to delete it.
BackupJobOracle::~BackupJobOracle() = default;

void BackupJobOracle::HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call,
                                       KXRMethodResponse* /*response*/) {
    const CStr& method = call->GetMethodName();
    if (method == "bjo.Delete") {
        dispatcher->UnregisterCallable(this, false);
        // Deletion is deferred since this object's own method is still running.
        dispatcher->pendingDeletions.Append(this);
        return;
    }
    KD_THROW(xMethodNotFound, "Method %s not recognized.", method.GetString());
}
