#pragma once
// KelvorHTTP: the one HTTP(S) client of the service, a thin layer over
// libcurl's easy interface. Every outgoing request goes through it.
//
// What it adds to libcurl: an optionally kept handle (keep-alive), the
// service proxy, the shared bandwidth limiter, MD5 digests of the body bytes
// moved each way, deflate compression of uploads, the trust store
// (KDTrustStore.h, the only one), redirects followed only to HTTPS and
// without credentials across hosts, a traffic log with every credential
// masked, a cap on answers kept in memory, the mapping of libcurl failures
// to KDException codes, and a retry loop with random back-off.
//
// Ownership: the object owns its kept handle and proxy setting; the rate
// limiter pair is the caller's and must outlive the requests.
// Thread safety: requests may run on several threads at once (each takes
// its own handle); the kept-handle slot and the proxy setting are guarded by
// keepAliveLock_. The public flags and the clock are set during
// configuration, before requests run.
// Failures of a request (all KDException):
//   transport: 2 "xDNSLookupFailed", 4 "xConnectFailed", 56 "xSocketTimeout",
//     57 "xSSLConnectFailed", 43 "xRecvDisconnected", 6 "xSendDisconnected",
//     60 "xHTTPRequestFailed" (certificate failures, refused or endless
//     redirects, any other libcurl failure); each is first reported to the
//     transport-failure listeners (HTTPTransportFailure.h);
//   50 "xParseHeaderFailed": an answer without a status line;
//   44 "xSendCutoff": the server answered before the body was sent;
//   7 "xInsufficientData": the body source ran dry; 80 "xDeflateError";
//   5 "xBufferOverflow": an answer kept in memory grew beyond the cap;
//   37 "xOperationAborted": a stop ended the retry loop between attempts;
//   anything a callback throws, rethrown with this place added.
// An answer with an HTTP error status is not a failure: read result.status.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/ProxySetting.h"
#include "network/HTTPCallbacks.h"
#include "network/KelvorHTTPResult.h"

struct RateLimiterPair;
struct HTTPOptions;
struct HTTPRequestSpec;

// Owner of one libcurl easy handle (CURL is void in libcurl's headers).
struct CurlEasyCleanup {
    void operator()(void* handle) const;
};
using CurlHandle = std::unique_ptr<void, CurlEasyCleanup>;

class KelvorHTTP {
public:
    static constexpr int MaxRedirects = 5;
    static constexpr int64_t DefaultMaxStringBody = 64ll * 1024 * 1024;

    // libcurl's global state with all features, and the parsed trust store;
    // once at process start before any thread makes requests.
    static void GlobalInit();
    static void GlobalFree();

    KelvorHTTP();
    ~KelvorHTTP();
    KelvorHTTP(const KelvorHTTP&) = delete;
    KelvorHTTP& operator=(const KelvorHTTP&) = delete;

    // Keep one handle, and with it the open connection, between requests.
    // Switching it off closes the kept handle.
    void SetKeepAlive(bool keep);
    bool GetKeepAlive() const { return keepAlive_.load(); }
    // The proxy of every request from now on; not set: no proxy at all, not
    // even one named by the environment. The text form
    // "[scheme://][user:password@]host:port" is parsed here, once.
    void SetProxy(const ProxySetting& proxy);
    void SetProxyServer(const char* proxy);
    ProxySetting GetProxy();
    // The proxy in the text form ("" for none).
    CStr GetProxyServer();
    void SetRateLimiter(RateLimiterPair* limiter) { rateLimiter_ = limiter; }
    // The clock that times the body reads of uploads (KDClock::System() unless set).
    void SetClock(std::shared_ptr<KDClock> clock) { clock_ = std::move(clock); }
    // Largest answer body kept in result.body (answers handed to a data
    // callback are not limited).
    void SetMaxStringBody(int64_t bytes) { maxStringBody_ = bytes; }
    const CStr& GetUserAgent() const { return userAgent_; }

    // A handle for one request: the kept one when keep-alive holds one, else new.
    CurlHandle GetConnection();
    // Keeps the handle (options reset, connection open) when keep-alive is on
    // and usable is true; otherwise closes it.
    void ReleaseConnection(CurlHandle handle, bool usable);

    // The one engine; every request below is a wrapper. host may carry
    // ":port"; path begins with '/' and includes the query; headers are extra
    // lines separated by CR LF (or null); timeout is the stall limit in
    // seconds (slower than 1 byte per second for that long aborts);
    // contentLength is the upload size, -1 when unknown; maxSendSpeed caps
    // uploads in bytes per second (0: no cap); resumeFrom starts a GET at
    // that byte.
    void MakeRequest(KelvorHTTPResult& result, bool https, HttpVerb verb, const char* host, const char* path,
                     const char* headers, int timeout, void* readData, void* dataUserData,
                     HTTPDataCallback dataCallback, HTTPReadCallback readCallback, int64_t contentLength,
                     HTTPHeadersCallback headersCallback, int64_t maxSendSpeed, bool compress,
                     HTTPRewindCallback rewindCallback, void* rewindData, HTTPProgressCallback progressCallback,
                     void* progressData, int64_t resumeFrom);

    // GET with the body kept in result.body.
    void Get(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
             int timeout);
    // GET from byte resumeFrom with the body handed to dataCallback.
    void Stream(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                int64_t resumeFrom, HTTPDataCallback dataCallback, HTTPHeadersCallback headersCallback,
                void* dataUserData, HTTPProgressCallback progressCallback, void* progressData, int timeout);
    // PUT of length bytes (-1: unknown) from readCallback.
    void Put(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
             int64_t length, HTTPReadCallback readCallback, void* readData, int64_t maxSendSpeed, int timeout,
             bool compress = false, HTTPProgressCallback progressCallback = nullptr, void* progressData = nullptr);
    // PUT of a text (rewound when libcurl has to send it again).
    void PutString(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                   const CStr& body, int timeout, bool compress = false);
    // POST of a text, of the bytes [from, to) of buffer, or of a text with the
    // answer handed to dataCallback.
    void PostString(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                    const CStr& body, int timeout);
    void PostString(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                    const char* buffer, int64_t from, int64_t to, int timeout);
    void PostString(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                    const CStr& body, HTTPDataCallback dataCallback, HTTPHeadersCallback headersCallback,
                    void* dataUserData, int timeout, HTTPProgressCallback progressCallback = nullptr,
                    void* progressData = nullptr);
    // POST of a whole file from its first byte.
    void PostFile(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                  FILE* file, int timeout);
    void Post(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
              int64_t length, HTTPReadCallback readCallback, void* readData, int timeout);
    void Post(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
              int64_t length, HTTPReadCallback readCallback, void* readData, HTTPRewindCallback rewindCallback,
              void* rewindData, int timeout);
    // HEAD with a 10 s stall limit; DELETE with 20 s.
    void Head(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers);
    void Delete(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers);

    // Runs request (one attempt into result, building fresh headers each
    // time) up to maxRetries + 1 times: again after a 5xx answer when nothing
    // of the body was sent, when shouldRetry(attempt) says so, or after a
    // connection failure when nothing moved either way. Pauses between
    // attempts: min(5000, uniform [1000, 3 x previous]) ms, the first previous
    // being 1000, slept on clock. Returns with the last attempt's result;
    // rethrows the last failure that is not retried. stopRequested (may be
    // empty) is asked during the pauses: once it answers true the pause ends
    // at once and no further attempt is made, 37 "xOperationAborted".
    static void MakeRequestWithRetry(const std::function<void()>& request, KelvorHTTPResult& result, uint8_t maxRetries,
                                     const std::function<bool(int)>& shouldRetry = nullptr,
                                     KDClock& clock = *KDClock::System(),
                                     const std::function<bool()>& stopRequested = nullptr);

    // "http://" or "https://" URLs only: host up to the first '/', path from
    // it ("/" when none).
    static bool SplitURL(const char* url, CStr& host, CStr& path, bool& https);
    // The value of the header line name (case-insensitive) up to the line end.
    static bool ExtractHeader(const char* name, const char* headers, CStr& value);
    // The 32 characters after "ETag:" with blanks and quotes skipped.
    static bool ExtractEtagHeader(const char* headers, CStr& etag);

    bool logTraffic = true;         // libcurl's traffic lines to the debug log (level above 4)
    bool useExpectContinue = true;  // "Expect: 100-continue" on POST when not via a proxy
    // result.md5Received also covers bytes handed to a data callback; a caller
    // that digests them itself switches this off to spare a second pass.
    bool digestStreamedBody = true;

private:
    // Where one transfer leaves the request: done, or a redirect to follow.
    struct Hop;

    Hop RunTransfer(KelvorHTTPResult& result, const HTTPRequestSpec& spec, const CStr& url, const ProxySetting& proxy);
    void ConfigureHandle(void* handle, HTTPOptions& options, const HTTPRequestSpec& spec, const CStr& url,
                         char* errorBuffer);
    static void FollowRedirect(HTTPRequestSpec& spec, KelvorHTTPResult& result, const Hop& hop, CStr& url);

    std::atomic<bool> keepAlive_{false};                        // keep the handle between requests
    CStr userAgent_;                                            // built once by the constructor, at most 127 characters
    RateLimiterPair* rateLimiter_ = nullptr;                    // shared limiter, not owned, or null
    std::shared_ptr<KDClock> clock_ = KDClock::System();        // times the body reads
    std::atomic<int64_t> maxStringBody_{DefaultMaxStringBody};  // cap of result.body
    KFastMutex keepAliveLock_;                                  // guards keptHandle_ and proxy_
    CurlHandle keptHandle_;                                     // the idle kept handle, or null
    ProxySetting proxy_;                                        // the proxy of requests, not set for none
};
