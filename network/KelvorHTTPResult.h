#pragma once
// KelvorHTTPResult: what one HTTP request produced. Plain value, copyable
// and movable as a whole; filled by KelvorHTTP and read by its caller.

#include <cstdint>
#include <cstring>

#include "foundation/CStr.h"

struct KelvorHTTPResult {
    static constexpr size_t DigestLength = 16;

    int32_t status = 0;         // final answer's status; 0 before it, 500 when a transfer ends without one
    int64_t bytesSent = 0;      // body bytes taken from the body source (0 again after a rewind)
    int64_t bytesReceived = 0;  // body bytes handed to a data callback (not those kept in body)
    CStr headers;               // final answer's header lines, each with CR LF, without the empty line
    CStr body;                  // the answer body when no data callback consumed it
    unsigned char md5Received[DigestLength] = {0};  // MD5 of every body byte received
    unsigned char md5Sent[DigestLength] = {0};      // MD5 of every body byte sent, before compression

    bool IsSuccess() const { return status >= 200 && status <= 299; }

    // Back to the state before a request (digests zeroed).
    void Reset() {
        status = 0;
        bytesSent = 0;
        bytesReceived = 0;
        headers.Empty();
        body.Empty();
        std::memset(md5Received, 0, sizeof(md5Received));
        std::memset(md5Sent, 0, sizeof(md5Sent));
    }
};
