#pragma once
// Internal to the HTTP client: what one request asked for (HTTPRequestSpec)
// and the state every libcurl callback of one transfer shares (HTTPOptions).
// Both live on the requesting thread's stack for one request.

#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KCallbackGuard.h"
#include "foundation/KDException.h"
#include "network/HTTPCallbacks.h"
#include "network/HTTPFailure.h"
#include "network/KelvorHTTPResult.h"
#include "network/StreamMD5.h"
#include "network/UploadDeflater.h"

class KDClock;
struct RateLimiterPair;

// MakeRequest's arguments; a redirect may change verb, headers and body.
struct HTTPRequestSpec {
    bool https = true;
    HttpVerb verb = hvGet;
    CStr host;        // host[:port] of the first request (for messages)
    CStr headers;     // extra header lines, CR LF separated
    int timeout = 0;  // stall limit in seconds
    void* readData = nullptr;
    void* dataUserData = nullptr;
    HTTPDataCallback dataCallback = nullptr;
    HTTPReadCallback readCallback = nullptr;
    int64_t contentLength = -1;  // upload size, -1 when unknown
    HTTPHeadersCallback headersCallback = nullptr;
    int64_t maxSendSpeed = 0;
    bool compress = false;
    HTTPRewindCallback rewindCallback = nullptr;
    void* rewindData = nullptr;
    HTTPProgressCallback progressCallback = nullptr;
    void* progressData = nullptr;
    int64_t resumeFrom = 0;
    int64_t maxStringBody = 0;  // cap of result.body
    bool logTraffic = true;
    bool useExpectContinue = true;
    bool digestStreamedBody = true;
    RateLimiterPair* rateLimiter = nullptr;
};

struct HTTPOptions {
    HTTPOptions(KelvorHTTPResult& r, const HTTPRequestSpec& s, KDClock& c) : result(r), spec(s), clock(c) {
        context.userData = s.dataUserData;
    }

    KelvorHTTPResult& result;                           // the result being filled
    const HTTPRequestSpec& spec;                        // callbacks, lengths, limiter
    KDClock& clock;                                     // times the body reads
    HTTPDataReceivedContext context;                    // handed to the data callback
    bool viaProxy = false;                              // a proxy is in use (its CONNECT answer is dropped)
    bool headersDone = false;                           // the final header block is complete (later lines are trailers)
    int redirectStatus = 0;                             // a redirect answer with a Location, to be followed
    KCallbackGuard guard{"an HTTP transfer callback"};  // first exception of a callback, rethrown after the transfer
    StreamMD5 md5Received;                              // every body byte received
    StreamMD5 md5Sent;                                  // every body byte read from the source, before compression
    UploadDeflater deflater;                            // compressed uploads only
    uint32_t lastReadTime = 0;                          // clock tick of the last body read (request start at first)
    int lastReadSeconds = 0;                            // seconds the last read callback took
};

// libcurl callbacks; userdata is the HTTPOptions.
size_t OnCurlWrite(char* data, size_t size, size_t count, void* options);
size_t OnCurlRead(char* buffer, size_t size, size_t count, void* options);
size_t OnCurlReadCompressed(char* buffer, size_t size, size_t count, void* options);
size_t OnCurlHeader(char* line, size_t size, size_t count, void* options);
int OnCurlDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* options);
int OnCurlSeek(void* options, curl_off_t offset, int origin);
int OnCurlXferInfo(void* options, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);

// Status, Content-Length and Content-Range total of a complete header block;
// throws 50 "xParseHeaderFailed" when the block has no status line.
void ParseStatusLine(const CStr& headers, int& status, int64_t& contentLength, int64_t& totalLength);

// The KDException of a failed libcurl transfer (the mapping of its codes).
[[noreturn]] void ThrowCurlError(int curlCode, const char* errorBuffer, const char* host);
