#include "foundation/KScopeGuard.h"

#include "foundation/KDebugLog.h"

void ReportRollbackFailure() noexcept {
    // The first failure still travels on.
    if (kelvorDebugLevel.load() > 1) ExternDebugPrintCurrentException(etError, "a roll-back", "Roll-back failed");
}
