// Configuration, request paths and the helpers every plus-server request shares.
#include "network/KelvorServerRequest.h"

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "network/BaseStorageRequest.h"
#include "network/KDEndpoints.h"

KelvorServerRequest::KelvorServerRequest() { client.SetKeepAlive(true); }

KelvorServerRequest::~KelvorServerRequest() = default;

void KelvorServerRequest::SetProxyServer(const char* proxy) { client.SetProxyServer(proxy); }

void KelvorServerRequest::SetStorageRequest(BaseStorageRequest* request) { storageRequest = request; }

void KelvorServerRequest::SetRateLimiter(RateLimiterPair* limiter) { client.SetRateLimiter(limiter); }

// Requests already built keep the old ticket; the next BuildRequestPath picks up the new one.
void KelvorServerRequest::SetLoginTicket(const CStr& ticket) {
    std::lock_guard<std::mutex> guard(ticketLock);
    loginTicket = ticket;
}

CStr KelvorServerRequest::LoginTicket() const {
    std::lock_guard<std::mutex> guard(ticketLock);
    return loginTicket;
}

void KelvorServerRequest::SetPlusServer(const CStr& host) {
    // Checked before the assignment, so a refused empty host leaves the previous server in place.
    if (host.IsEmpty()) KD_THROW_MSG(xAssertFailed, "plusServer.NotEmpty()");
    plusServer = host.StartsWith("eu") ? KDEndpoints::Get(KDEndpoint::PlusServerEU) : host;
}

// Appends its own "?", so path must not carry a query already. Ticket "T1", bucket 7 and key "ab"
// give path + "?loginticket=T1&bucketid=7&machinekey=ab". LoginTicket returns a copy, so the lock
// is not held while encoding.
CStr KelvorServerRequest::BuildRequestPath(const char* path, const char* machineKey) {
    if (storageRequest == nullptr) KD_THROW_MSG(xAssertFailed, "storageRequest != NULL");
    const CStr ticket = LoginTicket();
    // The machine key is lower-case hex: encoding leaves it as it is and
    // keeps anything else from changing the query.
    return CStr::FormatStatic("%s?loginticket=%s&bucketid=%d&machinekey=%s", path,
                              URLEncode(ticket, false, true, kURLSafeGeneral, kURLHexLower),
                              storageRequest->GetBucketID(),
                              URLEncode(machineKey, false, true, kURLSafeGeneral, kURLHexLower));
}

// Does not ask stopRequested_, so unlike the pauses of RunWithRetry this one is not cut short by a
// stop request.
void KelvorServerRequest::Pause(int milliseconds) const { clock_->SleepMs(milliseconds); }

// Without a storage request the bytes go unreported, whereas BuildRequestPath throws in that case.
void KelvorServerRequest::ReportBandwidth(BandwidthOperationType op, int64_t bytes) const {
    if (storageRequest) storageRequest->ReportBandwidth(op, bytes);
}

// attempt may run several times, so it must set up its request state anew on each call. The clock
// and the stop callback must not be replaced while this runs.
void KelvorServerRequest::RunWithRetry(const std::function<void()>& attempt, KelvorHTTPResult& result) {
    KelvorHTTP::MakeRequestWithRetry(attempt, result, MaxRetries, nullptr, *clock_, stopRequested_);
}
