// Orvane requests: the storage address and token, header texts, paths, and
// the object operations.
#include "network/OVRequest.h"

#include <strings.h>

#include "foundation/KEncoding.h"
#include "foundation/KTimeText.h"
#include "network/HTTPFailure.h"
#include "network/KDEndpoints.h"
#include "network/StorageHeaders.h"

namespace {

constexpr char kDefaultContentType[] = "Content-Type: application/octet-stream\r\n";

// An object name or container in a path: "/" kept or not, blanks and every
// byte outside A-Z a-z 0-9 - _ . ! ~ * ' ( ) as "%" and lower-case hex.
CStr EncodeName(const char* name, bool keepSlash) {
    return URLEncode(name, false, !keepSlash, kURLSafeGeneral, kURLHexLower);
}

// Null counts as text without a line break. Tokens are checked with this because a line break
// inside one would end the token line and start another header line.
bool HasLineBreak(const char* text) {
    for (const char* p = text; p && *p; ++p) {
        if (*p == '\r' || *p == '\n') return true;
    }
    return false;
}

// The URL without an "http://" or "https://" in front.
const char* WithoutScheme(const char* url) {
    if (strncasecmp(url, "https://", 8) == 0) return url + 8;
    if (strncasecmp(url, "http://", 7) == 0) return url + 7;
    return url;
}

}  // namespace

OVRequest::OVRequest() = default;

OVRequest::~OVRequest() = default;

// The address and token are checked before a member changes, so a call that throws over them
// leaves the previous login in place.
void OVRequest::SetLoginInfo(const char* storageUrl, const char* token, bool useInterlane) {
    const char* rest = WithoutScheme(storageUrl ? storageUrl : "");
    CStr host, path;
    bool https = true;
    if (std::strstr(rest, "://") != nullptr || !KelvorHTTP::SplitURL(CStr("https://") + rest, host, path, https) ||
        host.IsEmpty())
        KD_THROW_MSG(xInvalidSettingsData, "The Orvane storage address is not usable");
    if (HasLineBreak(token)) KD_THROW_MSG(xInvalidSettingsData, "The Orvane storage token is not usable");
    while (path.EndsWith('/')) path.TruncateAt(path.GetLength() - 1);
    if (useInterlane) host.AddStringAtLeft(KDEndpoints::Get(KDEndpoint::OrvaneInternalPrefix));
    SetUseSSL(true);
    // Token, host and path change under one lock, so no request can pair the new host with the old
    // token.
    std::lock_guard<std::mutex> guard(targetLock_);
    storageToken_ = token;
    storageHost_ = host;
    storagePath_ = path;
}

// Replaces the token alone. A request already under way keeps the copy it took at its start, also
// for its retries.
void OVRequest::UpdateStorageToken(const CStr& token) {
    if (HasLineBreak(token)) KD_THROW_MSG(xInvalidSettingsData, "The Orvane storage token is not usable");
    std::lock_guard<std::mutex> guard(targetLock_);
    storageToken_ = token;
}

void OVRequest::SetUseSSL(bool) { useSSL = true; }

void OVRequest::SetBucket(const char* name, bool) {
    std::lock_guard<std::mutex> guard(targetLock_);
    containerName_ = name;
}

// Copies the four texts under the lock, so callers get values that belong together and do their
// network work without holding it.
OVRequest::Target OVRequest::CurrentTarget() const {
    std::lock_guard<std::mutex> guard(targetLock_);
    return Target{storageHost_, storagePath_, storageToken_, containerName_};
}

CStr OVRequest::GetStorageHost() const { return CurrentTarget().host; }
CStr OVRequest::GetStoragePath() const { return CurrentTarget().path; }
CStr OVRequest::GetContainerName() const { return CurrentTarget().container; }

CStr OVRequest::HeadersFor(const Target& target, const char* headers, time_t now) {
    // The caller's lines have to end in a line break themselves, because the default content type
    // is appended directly behind them.
    CStr text = CStr::FormatStatic("Date: %s\r\nX-Storage-Token: %s\r\n%s", TimeToHTTPTimeStr(now), target.token,
                                   headers ? headers : "");
    // The search is case-sensitive: only a line spelled "Content-Type:" keeps the default from
    // being added.
    if (headers == nullptr || std::strstr(headers, "Content-Type:") == nullptr) text += kDefaultContentType;
    return text;
}

CStr OVRequest::GetHeaders(const char* headers) const { return HeadersFor(CurrentTarget(), headers, CorrectedNow()); }

// Path "/v1/acc", container "my box" and name "a/b c" give "/v1/acc/my%20box/a/b%20c". A "/" in
// the object name stays, while one in the container is encoded so that the container remains a
// single path segment.
CStr OVRequest::ObjectPath(const Target& target, const char* name) {
    return CStr::FormatStatic("%s/%s/%s", target.path, EncodeName(target.container, false), EncodeName(name, true));
}

CStr OVRequest::GetRequestPath(const char* name, bool withHost) const {
    const Target target = CurrentTarget();
    const CStr path = ObjectPath(target, name);
    return withHost ? CStr::FormatStatic("https://%s%s", target.host, path) : path;
}

void OVRequest::Run(KelvorHTTPResult& result, const std::function<void(const Target&, const CStr& headers)>& call,
                    const char* headers) {
    // The target is taken once for all tries, but the header text is built inside the retried
    // call, so a later try carries a current date.
    const Target target = CurrentTarget();
    DoRequestWithRetry([&] { call(target, HeadersFor(target, headers, CorrectedNow())); }, result, MaxRetries);
}

int64_t OVRequest::ReadFile(const char* name, HTTPDataCallback dataCallback, HTTPHeadersCallback headersCallback,
                            void* userData, int64_t offset) {
    KelvorHTTPResult result;
    try {
        Run(result, [&](const Target& t, const CStr& headers) {
            http.Stream(result, true, t.host, ObjectPath(t, name), headers, offset, dataCallback, headersCallback,
                        userData, nullptr, nullptr, ReadTimeout);
        });
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    if (!result.IsSuccess()) KD_THROW_HTTP(xHTTPBadResult, "Object read failed", result);
    ReportBandwidth(bwRead, result.bytesReceived);
    // The MD5 covers just the bytes received. A read from an offset gets only part of the object,
    // whose hash cannot be compared with the ETag of the whole.
    if (offset == 0) VerifyEtagHeaders(result.headers, result.md5Received, nullptr);
    return GetLastModifiedTimeFromHeaders(result.headers);
}

int64_t OVRequest::WriteFile(const char* name, int64_t length, HTTPReadCallback readCallback, void* readData,
                             bool wantModifiedTime, const char* extraHeaders, CStr* etag) {
    KelvorHTTPResult result;
    try {
        Run(
            result,
            [&](const Target& t, const CStr& headers) {
                http.Put(result, true, t.host, ObjectPath(t, name), headers, length, readCallback, readData, 0,
                         WriteTimeout);
            },
            extraHeaders);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    if (!result.IsSuccess()) KD_THROW_HTTP(xHTTPBadResult, "Object write failed", result);
    ReportBandwidth(bwWrite, result.bytesSent);
    // Compares the hash of the sent bytes with the answer's ETag; etag may be null, as in
    // UploadEmptyFile.
    VerifyEtagHeaders(result.headers, result.md5Sent, etag);
    // 0 stands for "not asked for", not for a time.
    return wantModifiedTime ? GetLastModifiedTimeFromHeaders(result.headers) : 0;
}

int64_t OVRequest::UploadEmptyFile(const char* name, bool wantModifiedTime) {
    // With length 0 there is nothing to read, so no read callback is given.
    return WriteFile(name, 0, nullptr, nullptr, wantModifiedTime, nullptr, nullptr);
}

void OVRequest::DeleteFile(const char* name) {
    KelvorHTTPResult result;
    try {
        Run(result, [&](const Target& t, const CStr& headers) {
            http.Delete(result, true, t.host, ObjectPath(t, name), headers);
        });
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // 404 counts as done: the object is gone either way, for instance when an earlier try deleted
    // it but its answer was lost.
    if (!result.IsSuccess() && result.status != 404) KD_THROW_HTTP(xHTTPBadResult, "Object delete failed", result);
}

// Leaves the status in result unjudged, so the caller decides what a missing object means. The
// returned path has no host.
CStr OVRequest::HeadObject(const char* name, KelvorHTTPResult& result) {
    const Target target = CurrentTarget();
    const CStr path = ObjectPath(target, name);
    DoRequestWithRetry([&] { http.Head(result, true, target.host, path, HeadersFor(target, nullptr, CorrectedNow())); },
                       result, MaxRetries);
    return path;
}
