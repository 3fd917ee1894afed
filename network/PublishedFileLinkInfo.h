#pragma once
// PublishedFileLinkInfo: one download link of a shared file, as the share
// answer lists it. A plain record of texts.

#include "foundation/CStr.h"

struct PublishedFileLinkInfo {
    CStr link;            // the download address
    CStr expirationDate;  // as the service wrote it
    CStr memo;
    CStr status;
};
