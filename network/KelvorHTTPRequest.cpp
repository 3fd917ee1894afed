// The request engine: one libcurl transfer per hop, redirects followed here
// (HTTPS only, at most MaxRedirects, credentials kept to their host).
#include <curl/curl.h>

#include <memory>

#include "foundation/KDebugLog.h"
#include "foundation/KRedact.h"
#include "network/HTTPOptions.h"
#include "network/HTTPTransportFailure.h"
#include "network/KDTrustStore.h"
#include "network/KelvorHTTP.h"

// Runs one request as a chain of single transfers. MakeRequest copies its arguments into a spec
// and loops: RunTransfer performs one hop and fills the shared result, and the Hop it returns says
// whether to go on; FollowRedirect then rewrites the spec, the address and the result for the next
// hop. Because the spec is carried along, a header dropped or a POST turned into a GET at one hop
// stays that way for all later ones.
struct KelvorHTTP::Hop {
    bool redirect = false;  // the answer was a redirect to follow
    int status = 0;         // its status
    CStr location;          // the absolute address it names
};

namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kDnsCacheSeconds = 30;
// Larger than libcurl's 16 KiB default: fewer, bigger blocks for bulk downloads.
constexpr long kReceiveBufferBytes = 256 * 1024;
// Larger than libcurl's 64 KiB default: the body source is asked for bigger
// blocks and the store gets fuller writes; 1 GiB through the advanced format
// went about 15% faster to the local store.
constexpr long kSendBufferBytes = 1024 * 1024;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// curl_slist_append returns null on failure and leaves the old list intact, so ownership is given
// up only after the check; the throw then still frees the lines gathered so far.
void Append(HeaderList& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown == nullptr) KD_THROW_MSG(xFailed, "Out of memory building request headers");
    // For a list that is not empty, grown is the head already held here. A reset without the
    // release would free the very chain it has just taken over.
    list.release();
    list.reset(grown);
}

// The caller's lines, then the ones this client adds.
HeaderList BuildHeaderList(const HTTPRequestSpec& s, bool viaProxy) {
    HeaderList list;
    const CStr& text = s.headers;
    unsigned start = 0;
    // Cuts the text at each CR LF. "A: 1\r\nB: 2" gives 0 to 4, goes on at 6, finds no further CR
    // LF, takes 6 to 10 and ends with start at 12. Empty lines are skipped, as is a CR LF at the
    // end.
    while (start < text.GetLength()) {
        int end = text.Find("\r\n", start);
        const unsigned stop = end < 0 ? text.GetLength() : unsigned(end);
        if (stop > start) {
            CStr line;
            text.GetMiddle(start, stop - start, line);
            Append(list, line.GetString());
        }
        start = stop + 2;
    }
    if (s.compress) Append(list, "Content-Encoding: deflate");
    // "Expect:" with nothing after the colon stops libcurl from adding that header by itself. A
    // POST states its choice either way; a direct PUT with the option on is left to libcurl's own
    // rule.
    if (s.verb == hvPost) Append(list, !viaProxy && s.useExpectContinue ? "Expect: 100-continue" : "Expect:");
    if (s.verb == hvPut && (viaProxy || !s.useExpectContinue)) Append(list, "Expect:");
    return list;
}

// Types 4 and 5 leave the lookup of the host name to the proxy, while 2 and 3 look it up on this
// machine. 0 and unknown numbers mean a plain HTTP proxy.
long CurlProxyType(int type) {
    switch (type) {
        case 1:
            return CURLPROXY_HTTP_1_0;
        case 2:
            return CURLPROXY_SOCKS4;
        case 3:
            return CURLPROXY_SOCKS5;
        case 4:
            return CURLPROXY_SOCKS4A;
        case 5:
            return CURLPROXY_SOCKS5_HOSTNAME;
        default:
            return CURLPROXY_HTTP;
    }
}

// Returns whether a proxy is used.
bool ApplyProxy(CURL* h, const ProxySetting& proxy) {
    if (!proxy.IsSet()) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");  // also ignores proxies named by the environment
        return false;
    }
    if (proxy.HasCredentials()) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.GetString());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.GetString());
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.host.GetString());
    // With port 0 the option stays unset, and libcurl takes the port from the host text or its own
    // default.
    if (proxy.port != 0) curl_easy_setopt(h, CURLOPT_PROXYPORT, long(proxy.port));
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, CurlProxyType(proxy.type));
    return true;
}

// All callbacks get the same HTTPOptions, which is how reading, writing, headers and progress
// share the state of one transfer.
void SetCallbacks(CURL* h, HTTPOptions& o) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnCurlWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &o);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, o.spec.compress ? OnCurlReadCompressed : OnCurlRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &o);
    // libcurl seeks when it has to send the body again within one transfer, for instance after an
    // authentication round. Redirects do not come this way: FollowRedirect rewinds for them.
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnCurlSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &o);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnCurlHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &o);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnCurlDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &o);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnCurlXferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &o);
    // libcurl calls the progress function only while this option is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

void SetMethod(CURL* h, const HTTPRequestSpec& s) {
    // A compressed body has no known size on the wire: it goes chunked.
    const curl_off_t size = s.compress ? -1 : s.contentLength;
    switch (s.verb) {
        case hvGet:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case hvPut:
            // When size is -1, by compression or because the caller gave no length, the size
            // option stays unset and libcurl treats the length as unknown.
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            if (size != -1) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
            break;
        case hvPost:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            if (size != -1) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
            break;
        case hvDelete:
            // Replaces only the method word; the request is otherwise a GET without a body.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case hvHead:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
    }
}

// The built-in trust store is the only one; peer and host name always verified.
void SetTls(CURL* h, KCallbackGuard& guard) {
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "TLSv1.2");
    // This is a minimum: TLS 1.3 can still be negotiated, and the cipher list above does not
    // govern its suites.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, LoadRootCertificates);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &guard);
    // libcurl may have default certificate paths built in. Null drops them, for the proxy
    // connection too, so they add no roots to those from LoadRootCertificates.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    // A cached store would outlive a change of the extra CA file.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}

// Host and port of an absolute URL ("" when it does not parse); scheme too.
CStr UrlPart(const char* url, CURLUPart part) {
    CStr value;
    CURLU* u = curl_url();
    char* text = nullptr;
    // The default port flag makes an https address without a port answer 443 instead of failing.
    if (u != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(u, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK) {
        value = text;
    }
    // Both calls accept null, so a failed allocation or parse can take the same way out as
    // success.
    curl_free(text);
    curl_url_cleanup(u);
    return value;
}

// Gives a form in which two addresses can be compared: under https, "Store" and "store:443" both
// become "store:443". The same host under http gives port 80 and so counts as different.
CStr HostAndPort(const char* url) {
    CStr host = UrlPart(url, CURLUPART_HOST);
    host.MakeLower();
    host += ':';
    host += UrlPart(url, CURLUPART_PORT);
    return host;
}

// The header lines without those that carry credentials.
CStr WithoutCredentials(const CStr& headers) {
    CStr kept;
    unsigned start = 0;
    while (start < headers.GetLength()) {
        const int end = headers.Find("\r\n", start);
        const unsigned stop = end < 0 ? headers.GetLength() : unsigned(end);
        CStr line, name;
        headers.GetMiddle(start, stop - start, line);
        // A line without a colon is judged as a whole, as if it were all name.
        const int colon = line.Find(':');
        line.GetLeft(colon < 0 ? line.GetLength() : unsigned(colon), name);
        name.Trim();
        // Each kept line gets its own CR LF, even a last one that had none, so the outcome can be
        // split again by BuildHeaderList.
        if (line.NotEmpty() && !IsSecretName(name.GetString())) {
            kept += line;
            kept += "\r\n";
        }
        start = stop + 2;
    }
    return kept;
}

}  // namespace

// Sets the options of one hop, apart from the proxy and the header list, which RunTransfer
// handles. libcurl copies the strings but keeps only the addresses of o and errorBuffer, so both
// must stay in place until the transfer is over.
void KelvorHTTP::ConfigureHandle(void* handle, HTTPOptions& o, const HTTPRequestSpec& s, const CStr& url,
                                 char* errorBuffer) {
    CURL* h = handle;
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A redirect has to come back to RunTransfer, so that FollowRedirect can check the new address
    // and strip headers before anything is sent there.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    SetCallbacks(h, o);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, long(s.logTraffic && kelvorDebugLevel.load() > 4));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    if (s.resumeFrom != 0) curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t(s.resumeFrom));
    SetMethod(h, s);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent_.GetString());
    // The timeout limits a stall, not the whole transfer: libcurl gives up when the speed stays
    // below 1 byte per second for that many seconds. With 20, a slow download may run for an hour,
    // but 20 silent seconds end it, and ThrowCurlError reports xSocketTimeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(s.timeout));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
    if (s.maxSendSpeed > 0) curl_easy_setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t(s.maxSendSpeed));
    SetTls(h, o.guard);
    // Object names may hold "." and ".." segments: squashed, "a/../b" would write b.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.GetString());
}

// Performs one hop and sorts its ending: a redirect is returned for the caller to follow, a final
// answer stays in result, a failure throws. Failures of the transfer are thrown only after the
// digests are written and the handle is given back, so a caller that catches one still finds
// result filled in.
KelvorHTTP::Hop KelvorHTTP::RunTransfer(KelvorHTTPResult& result, const HTTPRequestSpec& spec, const CStr& url,
                                        const ProxySetting& proxy) {
    CurlHandle handle = GetConnection();
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    HTTPOptions options(result, spec, *clock_);
    options.lastReadTime = clock_->TickMs();
    if (spec.compress) options.deflater.Start();
    // The proxy comes first because the choice of the Expect header depends on it.
    options.viaProxy = ApplyProxy(handle.get(), proxy);
    const HeaderList headers = BuildHeaderList(spec, options.viaProxy);
    ConfigureHandle(handle.get(), options, spec, url, errorBuffer);
    // libcurl does not copy the list, so headers must live until the transfer has ended.
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(handle.get());

    options.deflater.End();
    Hop hop;
    // A redirect to follow leaves result.status at 0 and its own status in options. A libcurl
    // error, an exception caught in a callback or a final status each rule out another hop.
    hop.redirect = rc == CURLE_OK && !options.guard.Caught() && result.status == 0 && options.redirectStatus != 0;
    if (hop.redirect) {
        char* location = nullptr;
        // libcurl has already made a relative Location absolute here. The text belongs to the
        // handle and must be taken before ReleaseConnection.
        curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location);
        hop.status = options.redirectStatus;
        hop.location = location;
    } else if (result.status == 0) {
        // Only a missing status becomes 500; one that arrived before the transfer broke off is
        // kept.
        result.status = 500;
    }
    options.md5Received.Finalize(result.md5Received);
    options.md5Sent.Finalize(result.md5Sent);
    ReleaseConnection(std::move(handle), hop.redirect || result.status != 500);

    // A callback's own exception goes first, since it is the cause and a libcurl error that
    // follows from it would hide it.
    options.guard.RethrowIfCaught();
    if (rc != CURLE_OK) {
        HTTPTransportFailure::Report();
        ThrowCurlError(rc, errorBuffer, spec.host.GetString());
    }
    // A server can answer before it has taken the whole body. With a length of 100 and 60 bytes
    // sent, even a 200 is a failure. bytesSent counts bytes before compression, so the comparison
    // holds for compressed bodies too.
    if (!hop.redirect && result.IsSuccess() && spec.contentLength != -1 && spec.contentLength != result.bytesSent)
        KD_THROW_HTTP(xSendCutoff, "Got headers with remaining data", result);
    return hop;
}

// Prepares the next hop or throws. The order matters: the host comparison needs the old url and
// the rewind test needs the old bytesSent, so both are replaced only at the end.
void KelvorHTTP::FollowRedirect(HTTPRequestSpec& spec, KelvorHTTPResult& result, const Hop& hop, CStr& url) {
    // An address that does not parse has an empty scheme and is refused here as well.
    if (UrlPart(hop.location.GetString(), CURLUPART_SCHEME).CompareNoCase("https") != 0) {
        KD_THROW(xHTTPRequestFailed, "HTTP error (%d) %s: redirect to a non-HTTPS address refused [%s]",
                 int(CURLE_UNSUPPORTED_PROTOCOL), curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL), spec.host);
    }
    const CStr nextHost = HostAndPort(hop.location.GetString());
    // The stripped lines are not restored if a later redirect leads back to the first host.
    if (nextHost.Compare(HostAndPort(url.GetString())) != 0) spec.headers = WithoutCredentials(spec.headers);
    // 303 turns everything but HEAD into GET, while 301 and 302 turn only POST. A PUT answered
    // with 302 is thus sent again as a PUT, and 307 keeps method and body for every verb.
    const bool toGet =
        (hop.status == 303 && spec.verb != hvHead) || ((hop.status == 301 || hop.status == 302) && spec.verb == hvPost);
    if (toGet) {
        spec.verb = hvGet;
        spec.readCallback = nullptr;
        // Also switches off the check of the sent length in RunTransfer, as the GET sends no body.
        spec.contentLength = -1;
        spec.compress = false;
    } else if (spec.readCallback && result.bytesSent > 0 &&
               (!spec.rewindCallback || !spec.rewindCallback(spec.rewindData))) {
        // Part of the body has been read and the source cannot go back, so the next host would get
        // only the rest. With bytesSent at 0 the source still stands at its start and needs no
        // rewind.
        KD_THROW(xHTTPRequestFailed, "HTTP error (%d) %s: the body cannot be sent again [%s]",
                 int(CURLE_SEND_FAIL_REWIND), curl_easy_strerror(CURLE_SEND_FAIL_REWIND), spec.host);
    }
    spec.host = UrlPart(hop.location.GetString(), CURLUPART_HOST);
    url = hop.location;
    // Otherwise bytes sent to the previous address would count towards the length check of the
    // next hop.
    result.Reset();
}

// Settings of the object and the proxy are read once here and hold for all hops. The callbacks'
// data pointers stay the caller's and must be valid until this returns.
void KelvorHTTP::MakeRequest(KelvorHTTPResult& result, bool https, HttpVerb verb, const char* host, const char* path,
                             const char* headers, int timeout, void* readData, void* dataUserData,
                             HTTPDataCallback dataCallback, HTTPReadCallback readCallback, int64_t contentLength,
                             HTTPHeadersCallback headersCallback, int64_t maxSendSpeed, bool compress,
                             HTTPRewindCallback rewindCallback, void* rewindData, HTTPProgressCallback progressCallback,
                             void* progressData, int64_t resumeFrom) {
    const ProxySetting proxy = GetProxy();
    result.Reset();
    HTTPRequestSpec spec;
    spec.https = https;
    spec.verb = verb;
    spec.host = host;
    spec.headers = headers;
    spec.timeout = timeout;
    spec.readData = readData;
    spec.dataUserData = dataUserData;
    spec.dataCallback = dataCallback;
    spec.readCallback = readCallback;
    spec.contentLength = contentLength;
    spec.headersCallback = headersCallback;
    spec.maxSendSpeed = maxSendSpeed;
    spec.compress = compress;
    spec.rewindCallback = rewindCallback;
    spec.rewindData = rewindData;
    spec.progressCallback = progressCallback;
    spec.progressData = progressData;
    spec.resumeFrom = resumeFrom;
    spec.maxStringBody = maxStringBody_.load();
    spec.logTraffic = logTraffic;
    spec.useExpectContinue = useExpectContinue;
    spec.digestStreamedBody = digestStreamedBody;
    spec.rateLimiter = rateLimiter_;

    CStr url = CStr::FormatStatic("%s://%s%s", https ? "https" : "http", host, path);
    for (int redirects = 0;; ++redirects) {
        const Hop hop = RunTransfer(result, spec, url, proxy);
        if (!hop.redirect) return;
        // Tested before following: if MaxRedirects were 2, two redirects would be followed and a
        // third would throw, after three transfers.
        if (redirects == MaxRedirects) {
            KD_THROW(xHTTPRequestFailed, "HTTP error (%d) %s: more than %d redirects [%s]",
                     int(CURLE_TOO_MANY_REDIRECTS), curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), MaxRedirects,
                     spec.host);
        }
        FollowRedirect(spec, result, hop, url);
    }
}
