#pragma once
// Small pieces shared by the formats' changing operations (the advanced
// format and the simple layouts). Not a public interface.

#include <cstdint>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ActiveOperation.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "network/BaseStorageRequest.h"

// The largest object one PUT may make (5 GiB); both stores refuse more.
constexpr int64_t kMaxContentObjectSize = 5368709120LL;

// Deletes an object after a failure; the original failure is what the caller
// reports, and the consistency check finds what stays behind.
inline void DeleteQuietly(BaseStorageRequest* storage, const CStr& name) {
    try {
        storage->DeleteFile(name);
    } catch (KDException&) {
        // left for the consistency check
    }
}

// The idle callback of plus-server transfers (context: the ActiveOperation).
inline void IdleAbort(void* operation) { OnActiveOperationIdle(operation); }

// The plus server's machine key: the service configuration's id.
inline CStr PlusMachineKey(const BucketConfig* settings) {
    const GlobalConfig* service = settings ? settings->owner : nullptr;
    return service ? service->configGUID.Get() : CStr();
}

// A failed delta update or resume falls back to a plain upload.
inline bool PlusFallbackOn(const BucketConfig* settings) { return settings != nullptr && settings->plusFallback.Get(); }
