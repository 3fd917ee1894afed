/*
 * Serves one method, which ends the object's life; other names raise xMethodNotFound.
 */
#include "manager/BackupSelectionController.h"

#include "foundation/KDException.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"

void BackupSelectionController::HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call,
                                                 KXRMethodResponse* /*response*/) {
    const CStr& method = call->GetMethodName();
    if (method == "backupsel.Delete") {
        dispatcher->UnregisterCallable(this, false);
        // The object cannot delete itself in the middle of its own call, so the dispatcher does it
        // later.
        dispatcher->pendingDeletions.Append(this);
        return;
    }
    KD_THROW(xMethodNotFound, "Method %s not recognized.", method.GetString());
}
