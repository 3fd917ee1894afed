#pragma once
// The callback types through which a file's bytes move in and out of an
// online disk: plain function pointers with a user pointer.

#include <cstdint>

#include "foundation/CStr.h"
#include "network/HTTPCallbacks.h"

// Receives a file's bytes in order during a read (length at least 1); the
// context carries the caller's user pointer. A KDException thrown here ends
// the read and reaches the reader's caller.
using OnFileDataFunc = void (*)(const char* data, int length, const HTTPDataReceivedContext& context);

// Supplies a file's bytes during a write: fills at most maximum bytes, stores
// the count in length and returns true; false when no data is left.
using GetFileDataFunc = bool (*)(char* buffer, int* length, int maximum, void* user);

// Called once before the data of a network read: HTTP status, content length
// and the response headers (one "Name: value" line each).
using OnFileHeaderFunc = void (*)(int status, int64_t contentLength, const CStr& headers, void* user);
