#pragma once
// Small pieces shared by the advanced format's changing operations
// (KelvorDiskAdvWrite.cpp, KelvorDiskAdvCopy.cpp). Not a public interface.

#include <cstdint>

#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/UploadSupport.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "network/BaseStorageRequest.h"

// A new marker dated by the disk's clock.
inline CStr NewMarker(KelvorDiskAdv& disk) {
    char buffer[kMarkerBufferSize];
    disk.CreateMarker(buffer);
    return CStr(buffer);
}

// Deletes an object that may already be gone: a store that refuses the
// delete of a missing object with 404 has done what was asked.
inline void DeleteUnlessGone(BaseStorageRequest* storage, const CStr& name) {
    try {
        storage->DeleteFile(name);
    } catch (KDException& e) {
        const KDException* refusal = e.FindNestedException(xHTTPBadResult);
        if (refusal == nullptr || refusal->httpStatus != 404) KD_RETHROW(e);
    }
}
