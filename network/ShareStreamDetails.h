#pragma once
// ShareStreamDetails: what the service tells about a share key: the shared
// file's path and the ticket to read it with. A plain record.

#include <cstdint>

#include "foundation/CStr.h"

struct ShareStreamDetails {
    CStr path;           // the shared file's path
    CStr loginTicket;    // ticket that reads it (a secret: never logged)
    int32_t unused = 0;  // stays 0
};
