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
