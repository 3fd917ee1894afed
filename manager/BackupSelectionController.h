#pragma once
// BackupSelectionController: the backup selection model a front end drives by
// object handle ("backupsel." methods). It answers "backupsel.Delete" (it
// leaves the dispatcher and is deleted once the response is complete); every
// other method fails with 114.
//
// Ownership: the dispatcher owns it once registered. Thread safety: one call at
// a time (the dispatcher serialises requests).

#include "xmlrpc/KXRCallable.h"

class BackupSelectionController : public KXRCallable {
public:
    BackupSelectionController() = default;
    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) override;
};
