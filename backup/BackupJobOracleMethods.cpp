// The "bjo." methods of a job oracle reached by object handle.
#include <memory>

#include "backup/BackupJobOracle.h"
#include "configuration/BackupDirectoryConfig.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"

void BackupJobOracle::HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) {
    const CStr& method = call->GetMethodName();
    if (method == "bjo.BackupEnumerationActive") {
        response->AddParam("return", BackupEnumerationActive());
    } else if (method == "bjo.CancelBackupEnumeration") {
        CancelBackupEnumeration();
    } else if (method == "bjo.GetEnumerationCounts") {
        int count = 0;
        int64_t size = 0;
        GetEnumerationCounts(count, size);
        response->AddParam("count", count);
        response->AddParam("size", size);
    } else if (method == "bjo.StartBackupEnumeration") {
        const CStr text = call->GetStringParam("configuration");
        const bool countTypes = call->GetBoolParam("count");
        const std::unique_ptr<BackupDirectoryConfig> setting(BackupDirectoryConfig::CreateFromXML(text, nullptr, 0));
        StartBackupEnumeration(setting.get(), countTypes);
    } else if (method == "bjo.Delete") {
        // The running count stops now; the dispatcher frees the oracle once this call is answered.
        CancelBackupEnumeration();
        dispatcher->UnregisterCallable(this, false);
        dispatcher->pendingDeletions.Append(this);
    }
    // Any other name is answered with an empty response.
}
