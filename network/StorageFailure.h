#pragma once
// Throw site of a refused object-store request: code 9 "xHTTPBadResult"
// carrying the answer's status, headers and body (the exception reads the
// service's error code and message from the body).

#include "network/HTTPFailure.h"

#define KD_THROW_BAD_RESULT(message, result) KD_THROW_HTTP(xHTTPBadResult, message, result)
