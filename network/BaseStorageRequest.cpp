/*
 * Gives storage requests their common retry, clock-skew, ETag and header-query handling on top of
 * one HTTP client. DoRequestWithRetry runs a request with a retry rule that first lets
 * ShouldRetryWithTimeSkew correct the clock skew from the server's answer, then asks the caller's
 * own rule. The header queries go through HeadObject and take size, time or ETag from its result.
 * Time and pauses come from the clock object, and byte counts are forwarded to the configured
 * reporter under the current bucket id.
 */
#include "network/BaseStorageRequest.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "foundation/KTimeText.h"
#include "foundation/KXMLDoc.h"
#include "network/StorageFailure.h"
#include "network/StorageHeaders.h"

namespace {

// "Error\Code" and "Error\ServerTime" of a service's error document, read
// the way failed HTTP exchanges read it.
struct ErrorDocument {
    CStr code;
    CStr serverTime;
};

// A body that does not parse, or lacks an element, leaves the field empty; an empty code then
// fails the comparison in ShouldRetryWithTimeSkew, so no correction is made from it.
ErrorDocument ReadErrorDocument(const CStr& body) {
    ErrorDocument out;
    KXMLDoc document;
    if (!document.ParseDocument(body.GetString(), body.GetLength(), false)) return out;
    if (KXMLElement* e = document.GetElementByPath("Error\\Code")) out.code = e->GetData();
    if (KXMLElement* e = document.GetElementByPath("Error\\ServerTime")) out.serverTime = e->GetData();
    return out;
}

// 32 hexadecimal digits (either case, any other character and any digit
// past the end counting as 0) as 16 bytes.
void DecodeEtag(const char* text, unsigned char* digest) {
    // The length tests keep short tags from being read past their end: "a1" gives 10 * 16 + 1 =
    // 161 for the first byte and 0 for the other fifteen.
    const size_t length = std::strlen(text);
    for (size_t i = 0; i < 16; ++i) {
        const int high = 2 * i < length ? HexValue(text[2 * i]) : 0;
        const int low = 2 * i + 1 < length ? HexValue(text[2 * i + 1]) : 0;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
}

}  // namespace

// The object starts as its own reporter, which ReportBandwidth treats as having none.
BaseStorageRequest::BaseStorageRequest() : bandwidthReporter(this) { http.SetKeepAlive(true); }

BaseStorageRequest::~BaseStorageRequest() = default;

void BaseStorageRequest::ReportBandwidth(int id, BandwidthOperationType op, int64_t bytes) {
    // Without the comparison with this, the initial value would make the method call itself
    // without end.
    if (bandwidthReporter != nullptr && bandwidthReporter != this) bandwidthReporter->ReportBandwidth(id, op, bytes);
}

void BaseStorageRequest::ReportBandwidth(BandwidthOperationType op, int64_t bytes) {
    ReportBandwidth(bucketId, op, bytes);
}

void BaseStorageRequest::SetProxyServer(const char* proxy) { http.SetProxyServer(proxy); }

void BaseStorageRequest::SetRateLimiter(RateLimiterPair* limiter) { http.SetRateLimiter(limiter); }

void BaseStorageRequest::SetUseSSL(bool use) { useSSL = use; }

// The reporter is not owned here and must outlive the transfers that report to it.
void BaseStorageRequest::SetBandwidthReporter(BandwidthReporter* reporter) { bandwidthReporter = reporter; }

void BaseStorageRequest::SetBucketID(int id) { bucketId = id; }

// The clock's own reading, without the skew; ShouldRetryWithTimeSkew relies on that when it
// measures the server's time against it.
time_t BaseStorageRequest::CurrentTime() const { return clock_->WallTime(); }

void BaseStorageRequest::Pause(int milliseconds) const { clock_->SleepMs(milliseconds); }

void BaseStorageRequest::DoRequestWithRetry(const std::function<void()>& request, KelvorHTTPResult& result,
                                            uint8_t maxRetries, const std::function<bool(int)>& shouldRetry) {
    // Captures result by reference and so sees the answer of the latest attempt. A corrected skew
    // is reason enough to retry, without asking shouldRetry; an empty shouldRetry adds no further
    // retries.
    auto retry = [&](int attempt) {
        if (ShouldRetryWithTimeSkew(result)) return true;
        return shouldRetry && shouldRetry(attempt);
    };
    try {
        KelvorHTTP::MakeRequestWithRetry(request, result, maxRetries, retry, *clock_, stopRequested_);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Returns true only after storing a new skew, so that the repeated request can use the corrected
// time. An answer with a body must name the skew error itself; one without, as for a HEAD request,
// is judged by its Date header.
bool BaseStorageRequest::ShouldRetryWithTimeSkew(const KelvorHTTPResult& result) {
    if (result.status != 403 || result.bytesSent != 0 || result.bytesReceived != 0) return false;
    const time_t now = CurrentTime();
    time_t serverTime = 0;
    if (result.body.NotEmpty()) {
        const ErrorDocument error = ReadErrorDocument(result.body);
        if (error.code.Compare("RequestTimeTooSkewed") != 0) return false;
        // Without a readable ServerTime the answer's Date is the server's
        // clock; with neither there is nothing to correct by.
        serverTime = ISOTimeToTime(error.serverTime.GetString());
        if (serverTime < 1) serverTime = GetServerTimeFromHeaders(result.headers.GetString());
    } else {
        serverTime = GetServerTimeFromHeaders(result.headers.GetString());
        // If the corrected clock already agrees with the server, the 403 has another cause and a
        // retry would not help. For example, clock 1001 with skew 900 against a server time of
        // 1901 differs by 0.
        if (serverTime >= 1 && std::llabs(int64_t{now} + GetClockSkew() - serverTime) < SkewThresholdSeconds)
            return false;
    }
    // Measured from the uncorrected clock, so the result replaces the old skew and is not added to
    // it: server 1900 and clock 1000 give 900. The subtraction is done in 64 bits so that the
    // range check comes before the narrowing.
    const int64_t skew = int64_t{serverTime} - now;
    if (serverTime < 1 || skew > std::numeric_limits<int32_t>::max() || skew < std::numeric_limits<int32_t>::min())
        return false;
    SetClockSkew(static_cast<int32_t>(skew));
    return true;
}

// Compares the answer's ETag with the 16-byte MD5 at md5. A missing header is accepted with at
// most a logged warning, and etag is then left as it was; a differing tag throws.
void BaseStorageRequest::VerifyEtagHeaders(const char* headers, const unsigned char* md5, CStr* etag) {
    char value[EtagBufferSize];
    if (!GetHeaderValue(headers, "ETag:", value) && !GetHeaderValue(headers, "Etag:", value)) {
        if (kelvorDebugLevel.load() > 2) {
            KDException warning(xMissingContentVerification, __FILE__, __LINE__, "", "xMissingContentVerification",
                                static_cast<const KDException*>(nullptr), "Missing content verification header");
            ExternDebugPrintException(etWarning, warning, "Missing content verification header");
        }
        return;
    }
    // Steps over blanks and the opening quote; a value made of nothing else is an assertion
    // failure.
    const char* digits = value + std::strspn(value, " \"");
    if (*digits == 0) KD_THROW_MSG(xAssertFailed, "etagHeader[etagOffset] != 0");
    if (etag != nullptr) {
        // Copies up to the closing quote but at most 32 characters, so ab12" yields ab12. This
        // comes before the comparison, so the caller has the tag even when the mismatch throws.
        const size_t n = std::min<size_t>(32, std::strcspn(digits, "\""));
        etag->Empty();
        etag->CoreAddChars(digits, static_cast<unsigned>(n));
    }
    unsigned char expected[16];
    DecodeEtag(digits, expected);
    // Comparing bytes and not text makes the case of the tag's hexadecimal digits irrelevant.
    if (std::memcmp(expected, md5, sizeof(expected)) != 0)
        KD_THROW_MSG(xContentVerificationFailed, "Incorrect content verification response");
}

// Callback form of DeleteFile; entries other than objects are passed over. The request argument
// must have been converted to void* from a BaseStorageRequest pointer, because the cast back makes
// no adjustment for another class.
bool BaseStorageRequest::DeleteFoundObject(FoundObjectType type, const char* name, int64_t, int64_t, const char*,
                                           void* request) {
    if (type != fotObject) return true;
    auto* self = static_cast<BaseStorageRequest*>(request);
    for (int attempt = 1;; ++attempt) {
        try {
            self->DeleteFile(name);  // virtual: a locking wrapper takes its lock
            return true;
        } catch (const KDException& e) {
            // The last failure goes to the caller without a further pause.
            if (attempt >= DeleteAttempts) KD_RETHROW(e);
        }
        // The pause grows with the attempts: 1 s after the first failure, 2 s after the second.
        self->Pause(attempt * 1000);
    }
}

// A missing object is an error here too: 404 throws like any other failure.
CStr BaseStorageRequest::GetFileHeaders(const char* name) {
    KelvorHTTPResult result;
    HeadObject(name, result);
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("Object header query failed", result);
    return result.headers;
}

// Answers -1 for a missing object and throws on other failures. On both, size is set to 0 first
// and etag is not touched.
int64_t BaseStorageRequest::GetLastModifiedTime(const char* name, int64_t* size, CStr* etag) {
    KelvorHTTPResult result;
    HeadObject(name, result);
    if (!result.IsSuccess()) {
        if (size != nullptr) *size = 0;
        if (result.status == 404) return -1;
        KD_THROW_BAD_RESULT("Object header query failed", result);
    }
    if (size != nullptr) *size = GetContentLengthFromHeaders(result.headers.GetString());
    // Emptied when the header is absent, so the caller does not keep a tag from an earlier object.
    if (etag != nullptr && !KelvorHTTP::ExtractEtagHeader(result.headers.GetString(), *etag)) etag->Empty();
    return GetLastModifiedTimeFromHeaders(result.headers.GetString());
}

// An empty result means the object does not exist; an existing object without an ETag throws,
// which keeps the two cases apart. The time is written only on success.
CStr BaseStorageRequest::GetObjectEtag(const char* name, int64_t* time) {
    KelvorHTTPResult result;
    const CStr path = HeadObject(name, result);
    if (!result.IsSuccess()) {
        if (result.status == 404) return CStr();
        KD_THROW_BAD_RESULT("Object header query failed", result);
    }
    CStr etag;
    if (!KelvorHTTP::ExtractEtagHeader(result.headers.GetString(), etag))
        KD_THROW(xMissingContentVerification, "File missing Etag header: %s", path);
    if (time != nullptr) *time = GetLastModifiedTimeFromHeaders(result.headers.GetString());
    return etag;
}

// Only a 404 counts as absent. Other failures, such as 403 or 500, throw, so a caller does not
// mistake an unreachable object for a missing one.
bool BaseStorageRequest::CheckObjectExists(const char* name) {
    KelvorHTTPResult result;
    HeadObject(name, result);
    if (result.IsSuccess()) return true;
    if (result.status == 404) return false;
    KD_THROW_BAD_RESULT("Object header query failed", result);
}
