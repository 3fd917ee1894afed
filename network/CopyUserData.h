#pragma once
// CopyUserData: the progress state of a server-side copy through the plus
// server. The server answers with a stream of progress characters while it
// copies ("X" marks a failed copy); each piece is counted and reported.
// Plain value on the stack of one attempt; one thread.

#include <cstdint>

#include "foundation/CStr.h"

struct CopyUserData {
    void (*progress)(int count, void* context) = nullptr;  // the caller's progress, may be null
    void* context = nullptr;                               // its context
    int64_t count = 0;                                     // answer bytes so far
    CStr answer;                                           // the answer so far
};
