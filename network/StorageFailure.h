#pragma once
// Throw site of a refused object-store request: code 9 "xHTTPBadResult"
// carrying the answer's status, headers and body (the exception reads the
// service's error code and message from the body).

#include "foundation/KDException.h"
#include "network/KelvorHTTPResult.h"

#define KD_THROW_BAD_RESULT(message, result)                                                                \
    throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", (message), (result).status, \
                      (result).headers.GetString(), (result).body.GetString())
