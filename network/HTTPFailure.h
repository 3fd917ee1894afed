#pragma once
// Throwing a KDException in the HTTP-failure form (status, answer headers and
// body, and the server's error document) from a request's result.

#include "foundation/KDException.h"
#include "network/KelvorHTTPResult.h"

#define KD_THROW_HTTP(code, message, result)                                                                       \
    throw KDException(code, __FILE__, __LINE__, "", #code, message, (result).status, (result).headers.GetString(), \
                      (result).body.GetString())
