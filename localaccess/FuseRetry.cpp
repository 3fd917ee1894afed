/*
 * Wraps failures that aren't KDExceptions as xFailed and supplies the time field of trace lines.
 */
#include "localaccess/FuseRetry.h"

#include "foundation/KDClock.h"

KDException FuseForeignException(const std::exception* e) {
    return KDException(xFailed, __FILE__, __LINE__, "", "xFailed", static_cast<const KDException*>(nullptr),
                       e ? e->what() : "unknown exception");
}

int FuseTraceTime() { return int(KDClock::System()->WallTime() % 1000); }
