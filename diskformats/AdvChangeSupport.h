#pragma once
// Small pieces shared by the advanced format's changing operations
// (KelvorDiskAdvWrite.cpp, KelvorDiskAdvCopy.cpp). Not a public interface.

#include <cstdint>

#include "diskformats/KelvorDiskAdv.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "network/BaseStorageRequest.h"

// The largest content object one PUT may make (5 GiB); both stores refuse more.
constexpr int64_t kMaxContentObjectSize = 5368709120LL;

// A new marker dated by the disk's clock.
inline CStr NewMarker(KelvorDiskAdv& disk) {
    char buffer[kMarkerBufferSize];
    disk.CreateMarker(buffer);
    return CStr(buffer);
}

// Deletes an object after a failure; the original failure is what the caller
// reports, and the consistency check finds what stays behind.
inline void DeleteQuietly(BaseStorageRequest* storage, const CStr& name) {
    try {
        storage->DeleteFile(name);
    } catch (KDException&) {
        // left for the consistency check
    }
}
