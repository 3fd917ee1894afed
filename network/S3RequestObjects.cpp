// Object operations: read in ranges, write, empty write, copy, delete and
// the HEAD queries.
#include <algorithm>

#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"
#include "network/S3RangeRead.h"
#include "network/S3Request.h"
#include "network/StorageFailure.h"
#include "network/StorageHeaders.h"

namespace {

// Keep-alive back on however a read ends: the read switches it off between
// ranges, and a failed range must not leave the shared client without it.
class KeepAliveRestorer {
public:
    // Switching it on here as well gives the first range a kept-alive connection, whatever state
    // the client was left in.
    explicit KeepAliveRestorer(KelvorHTTP& client) : http_(client) { http_.SetKeepAlive(true); }
    ~KeepAliveRestorer() { http_.SetKeepAlive(true); }
    KeepAliveRestorer(const KeepAliveRestorer&) = delete;
    KeepAliveRestorer& operator=(const KeepAliveRestorer&) = delete;

private:
    KelvorHTTP& http_;  // the request's client
};

}  // namespace

// Signs anew for every attempt, since the headers are built inside the retried call. A status that
// remains unsuccessful is left in result for the caller to judge.
void S3Request::RunObjectRequest(KelvorHTTPResult& result, const std::function<void(const CStr& headers)>& call,
                                 const char* verb, const CStr& path, const char* headers,
                                 const std::function<bool(int)>& shouldRetry) {
    DoRequestWithRetry(
        [&] { call(GetHeaders(host.GetString(), verb, path.GetString(), nullptr, pathStyle, headers, nullptr)); },
        result, MaxRetries, shouldRetry);
}

// Reads from offset to the object's end in pieces of at most RangeSize bytes, except that an
// object refusing the first range at offset 0 is asked for whole. One context spans all pieces, so
// the received length and the MD5 run on across them. The returned modification time comes from
// the last answer's headers.
int64_t S3Request::ReadFile(const char* name, HTTPDataCallback dataCallback, HTTPHeadersCallback headersCallback,
                            void* userData, int64_t offset) {
    if (dataCallback == nullptr) KD_THROW_MSG(xAssertFailed, "dataCallback != NULL");
    const CStr path = ObjectPath(name);
    OnFileDataRangeContext context(headersCallback, dataCallback, userData);
    KeepAliveRestorer keepAlive(http);
    int64_t start = offset;
    // Both ends of an HTTP range are inclusive, hence the minus one: offset 100 with a RangeSize
    // of 50 would ask for bytes 100-149.
    int64_t end = offset + RangeSize - 1;
    KelvorHTTPResult result;
    for (;;) {
        // Remembered so that an answer which adds no bytes can be told from a short but useful
        // one.
        const int64_t receivedBefore = context.receivedLength;
        CStr rangeLine;
        rangeLine.Format("Range:bytes=%ld-%ld\r\n", start, end);
        context.rangeStart = start;
        context.rangeAsked = true;
        const bool firstRange = start == offset;
        // Captures rangeLine by reference: once the line is emptied below, a second call sends the
        // same request without a Range header.
        const auto ask = [&] {
            DoRequestWithRetry(
                [&] {
                    const CStr headers = GetHeaders(host.GetString(), "GET", path.GetString(), nullptr, pathStyle,
                                                    rangeLine.GetString(), nullptr);
                    http.Stream(result, true, host.GetString(), path.GetString(), headers.GetString(), 0,
                                OnRangeDataReceived, OnRangeHeadersReceived, &context, nullptr, nullptr, ReadTimeout);
                },
                result, MaxRetries);
        };
        ask();
        // An empty object refuses every range: all of it is asked for at once,
        // without the pause between the attempts of a failed request.
        if (offset == 0 && firstRange && result.status == 416) {
            // The context must change along with the header, since the callbacks receive it and
            // the answer is now to a request for the whole object.
            rangeLine.Empty();
            context.rangeAsked = false;
            ask();
        }
        if (!result.IsSuccess()) {
            // A refused first range beyond offset 0 may mean that the caller already has
            // everything, which ReadPastEnd settles. A refusal of a later range is a plain
            // failure.
            if (result.status == 416 && firstRange && offset > 0) return ReadPastEnd(name, offset, result);
            KD_THROW_BAD_RESULT("Object read failed", result);
        }
        ReportBandwidth(bwRead, result.bytesReceived);
        // The next start follows from the bytes received, not from the end asked for, so a short
        // answer leaves no gap: offset 100 with 30 bytes received continues at 130.
        start = offset + context.receivedLength;
        if (start >= context.objectSize) break;
        // An answer that moves nothing would have the same range asked for forever.
        if (context.receivedLength == receivedBefore)
            KD_THROW(xInvalidHTTPRange, "Answer %d holds no byte from byte %ld of %ld", result.status, start,
                     context.objectSize);
        // The last range is cut to the object: with size 250, RangeSize 100 and start 200, the end
        // is min(250, 300) - 1 = 249.
        end = std::min(context.objectSize, start + RangeSize) - 1;
        http.SetKeepAlive(false);
    }
    unsigned char digest[MD5Helper::DigestLength];
    context.md5.Finalize(digest);
    // The digest covers only the bytes of this call, so it can match the whole object's tag only
    // when the read began at byte 0.
    if (offset == 0) VerifyEtagHeaders(result.headers.GetString(), digest, nullptr);
    return GetLastModifiedTimeFromHeaders(result.headers.GetString());
}

int64_t S3Request::ReadPastEnd(const char* name, int64_t offset, const KelvorHTTPResult& refused) {
    // A read from the object's very end (an earlier attempt had every byte)
    // is complete; any other refused offset is the caller's error.
    int64_t size = 0;
    // Asks for the current size: offset 500 of a 500-byte object returns the time as a finished
    // read, while a size of 400 throws with the original refusal, not with this query's outcome.
    const int64_t modified = GetLastModifiedTime(name, &size, nullptr);
    if (modified < 0 || size != offset) KD_THROW_BAD_RESULT("Object read failed", refused);
    return modified;
}

// The extra headers take part in the signature, so they must be complete lines ending in CR LF.
// Returns 0 when the modification time is not wanted.
int64_t S3Request::WriteFile(const char* name, int64_t length, HTTPReadCallback readCallback, void* readData,
                             bool wantModifiedTime, const char* extraHeaders, CStr* etag) {
    const CStr path = ObjectPath(name);
    KelvorHTTPResult result;
    RunObjectRequest(
        result,
        [&](const CStr& headers) {
            http.Put(result, true, host.GetString(), path.GetString(), headers.GetString(), length, readCallback,
                     readData, 0, WriteTimeout, false, nullptr, nullptr);
        },
        "PUT", path, extraHeaders);
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("Object write failed", result);
    ReportBandwidth(bwWrite, result.bytesSent);
    // Checks the MD5 of the bytes sent against the answer's headers before the write is reported
    // as done.
    VerifyEtagHeaders(result.headers.GetString(), result.md5Sent, etag);
    // Costs a further request, and gives the time of the object as it stands then, which another
    // writer may have replaced meanwhile.
    return wantModifiedTime ? GetLastModifiedTime(name, nullptr, nullptr) : 0;
}

int64_t S3Request::UploadEmptyFile(const char* name, bool wantModifiedTime) {
    return WriteFile(name, 0, nullptr, nullptr, wantModifiedTime, nullptr, nullptr);
}

// The server copies the data itself, so the PUT has no body. The request is signed by this object;
// sourceRequest only supplies the source's bucket and path, and null means the source lies in this
// request's own bucket.
void S3Request::CopyFile(const char* source, const char* destination, const char* headers, void (*progress)(void*),
                         void* progressData, BaseStorageRequest* sourceRequest) {
    const S3Request* from = this;
    if (sourceRequest != nullptr) {
        from = dynamic_cast<const S3Request*>(sourceRequest);
        if (from == nullptr) KD_THROW_MSG(xNotSupported, "Copy source is not an S3 request");
    }
    const CStr path = ObjectPath(destination);
    CStr lines = "x-amz-copy-source: ";
    // The copy source must name its bucket. A path-style path already includes it; otherwise it is
    // put in front, so bucket "b" and path "/k" give "/b/k". The source's style decides, not the
    // destination's.
    if (!from->pathStyle) {
        lines += "/";
        lines += from->bucketName;
    }
    lines += from->ObjectPath(source);
    lines += "\r\n";
    // The caller's lines must end in CR LF, or the directive below would run into the last of
    // them.
    if (headers != nullptr) lines += headers;
    // REPLACE gives the copy the metadata sent with this request instead of the source's, so
    // anything to be kept has to be in headers.
    lines += "x-amz-metadata-directive: REPLACE\r\n";
    KelvorHTTPResult result;
    RunObjectRequest(
        result,
        [&](const CStr& signedHeaders) {
            http.Put(result, true, host.GetString(), path.GetString(), signedHeaders.GetString(), 0, nullptr, nullptr,
                     0, CopyTimeout, false, progress, progressData);
        },
        "PUT", path, lines.GetString());
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("Object copy failed", result);
    // A copy can fail after the 200 has gone out: the body then is an Error document.
    KXMLDoc answer;
    if (!answer.ParseDocument(result.body.GetString(), result.body.GetLength(), true))
        KD_THROW(xXMLParseFailed, "%s", answer.GetErrorString());
    const KXMLElement* root = answer.GetRootElement();
    if (root == nullptr) KD_THROW_MSG(xXMLParseFailed, "Missing root element");
    const char* rootName = root->name.GetString();
    // The result element is accepted with or without the namespace form that AWSElemPath produces.
    // Any other root counts as a failed copy despite the successful status.
    if (AWSElemPath("CopyObjectResult").Compare(rootName) != 0 && std::strcmp(rootName, "CopyObjectResult") != 0)
        KD_THROW_BAD_RESULT("Object copy failed", result);
}

void S3Request::DeleteFile(const char* name) { DeletePath(ObjectPath(name), "Object delete failed"); }

// Takes a finished request path instead of an object name, so the caller decides what is deleted
// and how a failure is worded.
void S3Request::DeletePath(const CStr& path, const char* failureMessage) {
    KelvorHTTPResult result;
    RunObjectRequest(
        result,
        [&](const CStr& headers) {
            http.Delete(result, true, host.GetString(), path.GetString(), headers.GetString());
        },
        "DELETE", path, nullptr);
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT(failureMessage, result);
}

// Does not throw on an unsuccessful status: callers must look at result themselves. The path is
// returned for their further use.
CStr S3Request::HeadObject(const char* name, KelvorHTTPResult& result) {
    const CStr path = ObjectPath(name);
    RunObjectRequest(
        result,
        [&](const CStr& headers) { http.Head(result, true, host.GetString(), path.GetString(), headers.GetString()); },
        "HEAD", path, nullptr);
    return path;
}
