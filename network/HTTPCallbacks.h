#pragma once
// The shapes of the callbacks a KelvorHTTP request calls, and the context a
// data callback receives. Every callback runs on the thread that made the
// request, inside the transfer; a KDException thrown by a data, headers or
// progress callback (or a read callback, through its false answer) aborts
// the transfer and is rethrown by the request.

#include <cstdint>

#include "foundation/CStr.h"

enum HttpVerb : int { hvGet = 0, hvPut = 1, hvPost = 2, hvDelete = 3, hvHead = 4 };

struct HTTPDataReceivedContext;

// Receives the answer body block by block (only while the status is 2xx).
using HTTPDataCallback = void (*)(const char* data, int length, const HTTPDataReceivedContext& context);
// Fills at most max bytes of buffer and sets *got; false: no data could be supplied.
using HTTPReadCallback = bool (*)(char* buffer, int* got, int max, void* readData);
// Called once when the final answer's headers are complete.
using HTTPHeadersCallback = void (*)(int status, int64_t totalLength, CStr headers, void* userData);
// Restarts the body source from its first byte; false when it cannot.
using HTTPRewindCallback = bool (*)(void* rewindData);
// Called periodically during the transfer; throwing KDException cancels it.
using HTTPProgressCallback = void (*)(void* progressData);

struct HTTPDataReceivedContext {
    int64_t contentLength = -1;               // Content-Length of the final answer, -1 when absent
    int64_t totalLength = -1;                 // size after '/' of Content-Range, else contentLength
    void* userData = nullptr;                 // the caller's pointer
    HTTPDataCallback nextCallback = nullptr;  // a further consumer (set by callers that chain, never by the client)
};
