#include "foundation/KScopeGuard.h"

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

void ReportRollbackFailure() noexcept {
    try {
        const KDException e = KDExceptionFromCurrent("a roll-back", __FILE__, __LINE__);
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintExceptionText(etError, e, "Roll-back failed");
    } catch (...) {
        // Not even the report could be made; the first failure still travels on.
    }
}
