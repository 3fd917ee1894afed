#pragma once
// The state of one S3Request::ReadFile over all its range requests, and the
// callbacks that hand each range's body and headers to the caller while
// digesting every byte.
//
// Lives on the stack of ReadFile; one thread. The callbacks may throw
// KDException (the caller's callbacks' failures, or an answer that does not
// hold the range asked for: 102 "xInvalidHTTPRange"), which aborts the transfer.

#include <cstdint>

#include "network/HTTPCallbacks.h"
#include "network/StreamMD5.h"

struct OnFileDataRangeContext {
    OnFileDataRangeContext(HTTPHeadersCallback headers, HTTPDataCallback data, void* user)
        : headersCallback(headers), dataCallback(data), userData(user) {}

    StreamMD5 md5;                        // over every body byte received, beside the transfer once large
    int64_t objectSize = 0;               // whole object's size as the last answer reported it
    int64_t receivedLength = 0;           // body bytes received over all ranges
    HTTPHeadersCallback headersCallback;  // the caller's, may be null
    HTTPDataCallback dataCallback;        // the caller's
    void* userData;                       // the caller's pointer
    int64_t rangeStart = 0;               // first byte the current request asks for
    bool rangeAsked = true;               // the current request carries a Range line
};

// Data callback of the range requests (context userData: the range context).
void OnRangeDataReceived(const char* data, int length, const HTTPDataReceivedContext& context);
// Headers callback of the range requests (userData: the range context).
void OnRangeHeadersReceived(int status, int64_t totalLength, CStr headers, void* userData);
