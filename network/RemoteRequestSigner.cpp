/*
 * Turns signing calls into HTTPS posts to the signing server and copies the answer's lines into
 * the caller's buffers, while transfer byte counts gather in a table until they are worth a
 * report. SetLoginTicket has to succeed first, because RequestTarget throws as long as no host is
 * stored. Signing, reloading and reporting share one path: RequestTarget copies host and ticket,
 * Send runs the attempt with retries, and both use the single HTTP client. Reports run either on
 * the worker thread or on the caller's thread through FlushBandwidthReports, and both ways end in
 * SendReport.
 */
#include "network/RemoteRequestSigner.h"

#include <chrono>
#include <cstring>
#include <future>

#include "configuration/ConfigProxyServer.h"
#include "foundation/KBackgroundWorker.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "network/HTTPFailure.h"
#include "network/JsonText.h"
#include "network/KDEndpoints.h"
#include "network/ServerSideSettings.h"

namespace {

constexpr char kJsonHeader[] = "Content-Type: application/json\r\n";

// Copies at most max characters of text up to its first line end into out
// (max + 1 bytes); a line break never becomes part of a header value.
void CopyLine(const char* text, size_t length, size_t max, char* out) {
    // Stops at the first of four things: end of input, max, a line break or a NUL. "abc\r\ndef"
    // gives "abc", and an empty input gives an empty string, since the terminator is written in
    // every case.
    size_t n = 0;
    while (n < length && n < max && text[n] != '\r' && text[n] != '\n' && text[n] != '\0') ++n;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// One wake-up of the report thread.
struct ReportJob : KelvorListLinks<ReportJob> {
    bool send = true;                          // send what gathered (false: only mark the place in the queue)
    std::shared_ptr<std::promise<void>> done;  // set once the job ran, for a waiter; may be null
};

}  // namespace

// Runs report jobs on their own thread, so that a transfer which crosses the threshold never waits
// for the network. It uses the signer's counters and client through a reference, so it must be
// stopped before those members are destroyed.
class RemoteRequestSigner::ReportWorker final : public KBackgroundWorker<ReportJob> {
public:
    explicit ReportWorker(RemoteRequestSigner& signer) : KBackgroundWorker("KD_BANDWIDTH_REPORT"), signer_(signer) {}
    // Stops the thread here, while this class's DoWork and signer_ still exist for a job that is
    // running.
    ~ReportWorker() override { ShutdownAndWait(); }

private:
    void DoWork(ReportJob* job) override {
        if (job->send) {
            // The flag must drop before SendReport takes its snapshot. Cleared afterwards, it
            // would hold back a crossing by bytes that arrived during the send and are not part of
            // that report.
            signer_.reportQueued_ = false;  // counts from now on may queue the next report
            signer_.SendReport();
        }
        // Fulfilled for marker jobs too, which is how WaitForQueuedReports learns that the jobs
        // ahead of it are finished.
        if (job->done) job->done->set_value();
    }

    RemoteRequestSigner& signer_;  // owns this worker
};

RemoteRequestSigner::RemoteRequestSigner(SigningHostSource hostSource)
    : hostSource_(hostSource ? std::move(hostSource) : SigningHostSource(DefaultSigningHost)),
      reporter_(std::make_unique<ReportWorker>(*this)) {
    http_.SetKeepAlive(true);
    // Each path requested through this client carries the login ticket in its query.
    http_.logTraffic = false;
}

RemoteRequestSigner::~RemoteRequestSigner() {
    try {
        // Shared with the job because the wait below can time out: the worker may fulfil the
        // promise after this block has dropped its own reference.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> sent = done->get_future();
        if (reporter_->StartAsyncThread() == 0) {
            auto* job = new ReportJob;
            job->done = std::move(done);
            reporter_->AddJob(job);
            sent.wait_for(std::chrono::seconds(FlushWaitSeconds));
        }
    } catch (...) {
        // Nothing leaves a destructor: what was not sent is lost with the counters.
    }
    // Set only after the wait, so the last report gets its full FlushWaitSeconds before
    // CheckReportCancelled starts to throw. Set earlier, it would cancel the very report being
    // waited for.
    stopping_ = true;  // a report still on its way gives up at its next progress call
    reporter_->ShutdownAndWait();
}

CStr RemoteRequestSigner::DefaultSigningHost(const char* proxy) {
    const CStr fallback = KDEndpoints::Get(KDEndpoint::SigningServer);
    CStr host = ServerSideSettings::Instance().GetSetting("signingserver", fallback, proxy, -1);
    // The option names where tickets go: only a plain host name is taken.
    const std::string_view text(host.GetString(), host.GetLength());
    return IsValidEndpointHost(text) ? host : fallback;
}

void RemoteRequestSigner::SetProxyServer(const ConfigProxyServer* proxy) { http_.SetProxy(ProxySettingOf(proxy)); }

void RemoteRequestSigner::SetLoginTicket(const CStr& ticket) {
    // Encoded once here, so the request paths can insert the stored ticket into their query as it
    // is.
    const CStr encoded = URLEncode(ticket.GetString(), true, true, kURLSafeGeneral, kURLHexLower);
    bool needHost = false;
    {
        std::lock_guard<std::mutex> guard(configLock_);
        needHost = signingHost_.IsEmpty();
    }
    CStr host;
    if (needHost) {
        // The lookup runs without configLock_, so a slow host source does not hold up other
        // requests. It uses the proxy set at this moment, so SetProxyServer belongs before the
        // first ticket.
        host = hostSource_(http_.GetProxyServer().GetString());
        if (host.GetLength() > MaxHostLength) host.TruncateAt(MaxHostLength);
    }
    std::lock_guard<std::mutex> guard(configLock_);
    // Tested again because two first calls may both have looked up a host; the one stored first
    // stays. If the source returned an empty host, the field remains empty and the next
    // SetLoginTicket asks again.
    if (signingHost_.IsEmpty()) signingHost_ = host;
    ticket_ = encoded;
}

CStr RemoteRequestSigner::GetSigningHost() const {
    std::lock_guard<std::mutex> guard(configLock_);
    return signingHost_;
}

void RemoteRequestSigner::SetClock(std::shared_ptr<KDClock> clock) {
    std::lock_guard<std::mutex> guard(configLock_);
    clock_ = std::move(clock);
}

// Copies both values under one lock, so a request never pairs a host with a half-replaced ticket,
// and a ticket set later does not disturb a request already prepared.
void RemoteRequestSigner::RequestTarget(CStr& host, CStr& ticket) const {
    std::lock_guard<std::mutex> guard(configLock_);
    if (signingHost_.IsEmpty()) KD_THROW_MSG(xRequestSignDenied, "Sign Request Failed: no login ticket yet");
    host = signingHost_;
    ticket = ticket_;
}

void RemoteRequestSigner::Send(KelvorHTTPResult& result, const std::function<void()>& attempt) const {
    std::shared_ptr<KDClock> clock;
    {
        std::lock_guard<std::mutex> guard(configLock_);
        // The shared pointer keeps this clock alive through the retry pauses even if SetClock
        // replaces it, and the lock is not held while pausing.
        clock = clock_;
    }
    KelvorHTTP::MakeRequestWithRetry(attempt, result, Retries, nullptr, *clock);
}

void RemoteRequestSigner::RequireSigned(const KelvorHTTPResult& result) {
    if (!result.IsSuccess()) KD_THROW_HTTP(xRequestSignDenied, "Sign Request Failed", result);
}

void RemoteRequestSigner::SignRequest(int bucketId, const char* stringToSign, const char* extra, char* signature) {
    try {
        CStr host, ticket;
        RequestTarget(host, ticket);
        const CStr path = CStr::FormatStatic("/kelvortools/signserver?loginticket=%s&bucketid=%d", ticket, bucketId);
        // The body is extra, a line feed, then stringToSign. Without extra it starts with the line
        // feed, so the string to sign still follows the first line break.
        CStr body(extra ? extra : "");
        body += '\n';
        body += stringToSign;
        KelvorHTTPResult result;
        Send(result,
             [&] { http_.PostString(result, true, host.GetString(), path.GetString(), nullptr, body, SignTimeout); });
        RequireSigned(result);
        // Reached only for a 2xx answer; on a failure the caller's buffer is left untouched. The
        // buffer must hold SignatureSize bytes, terminator included.
        CopyLine(result.body.GetString(), result.body.GetLength(), SignatureSize - 1, signature);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void RemoteRequestSigner::SignRequestV4(int bucketId, const char* verb, const char* path, const char* query,
                                        const char* region, const char* canonicalHeaders, const char* signedHeaders,
                                        int64_t time, const char* extra, char* scope, char* signature) {
    try {
        CStr host, ticket;
        RequestTarget(host, ticket);
        const CStr target = CStr::FormatStatic("/v2/signv4?loginticket=%s&bucketid=%d", ticket, bucketId);
        const CStr body = CStr::FormatStatic(
            "{\"method\":\"%s\",\"uri\":\"%s\",\"query\":\"%s\",\"region\":\"%s\",\"headers\":\"%s\","
            "\"signed_headers\":\"%s\",\"time\":\"%ld\",\"full_path\":\"%s\"}",
            JsonEscape(verb), JsonEscape(path), JsonEscape(query), JsonEscape(region), JsonEscape(canonicalHeaders),
            JsonEscape(signedHeaders), long(time), JsonEscape(extra));
        KelvorHTTPResult result;
        Send(result, [&] {
            http_.PostString(result, true, host.GetString(), target.GetString(), kJsonHeader, body, SignTimeout);
        });
        RequireSigned(result);
        const char* text = result.body.GetString();
        const size_t length = result.body.GetLength();
        // The answer holds the scope on its first line and the signature on its second. CopyLine
        // also stops at a carriage return, so CR LF line ends work as well.
        const char* lineEnd = static_cast<const char*>(std::memchr(text, '\n', length));
        CopyLine(text, length, ScopeSize - 1, scope);
        // A single-line answer returns normally with the scope filled and an empty signature, so a
        // caller can tell this case only by looking at the signature.
        if (lineEnd == nullptr) {
            signature[0] = '\0';
            return;
        }
        // Counts the bytes behind the line feed. For "scope\nsig" the length is 9 and the line
        // feed sits at offset 5, so rest is 9 - 6 = 3.
        const size_t rest = length - static_cast<size_t>(lineEnd + 1 - text);
        CopyLine(lineEnd + 1, rest, SignatureV4Size - 1, signature);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// The status of the answer is not examined, so an answer outside 2xx raises nothing here; a
// missing login ticket does throw.
void RemoteRequestSigner::ReloadBucketList() {
    try {
        CStr host, ticket;
        RequestTarget(host, ticket);
        const CStr path = CStr::FormatStatic("/kelvortools/reloadbuckets?loginticket=%s", ticket);
        KelvorHTTPResult result;
        Send(result, [&] { http_.Get(result, true, host.GetString(), path.GetString(), nullptr, ReloadTimeout); });
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void RemoteRequestSigner::ReportBandwidth(int bucketId, BandwidthOperationType op, int64_t bytes) {
    try {
        int64_t total = 0;
        {
            std::lock_guard<std::mutex> guard(countLock_);
            total = table_.Add(bucketId, op, bytes);
        }
        // A total of exactly 100000 queues nothing, 100001 does. The exchange runs only above the
        // threshold and lets just one of several crossing threads go on to queue the job.
        if (total <= ReportThresholdBytes || reportQueued_.exchange(true)) return;
        if (reporter_->StartAsyncThread() != 0) {
            reportQueued_ = false;  // no report thread: the counts wait for a flush
            return;
        }
        reporter_->AddJob(new ReportJob);
    } catch (...) {
        // Left set without a queued job, the flag would keep later crossings from queueing a
        // report.
        reportQueued_ = false;  // a count is never worth a failed transfer
    }
}

bool RemoteRequestSigner::WaitForQueuedReports(int seconds) {
    if (!reporter_->AsyncThreadRunning()) return true;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> reached = done->get_future();
    auto* job = new ReportJob;
    // This job sends nothing; it only marks a place behind the reports already queued.
    job->send = false;
    job->done = std::move(done);
    reporter_->AddJob(job);
    return reached.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

void RemoteRequestSigner::CheckReportCancelled(void* signer) {
    if (static_cast<RemoteRequestSigner*>(signer)->stopping_.load())
        KD_THROW_MSG(xOperationAborted, "Bandwidth report cancelled: the signer is being destroyed");
}

void RemoteRequestSigner::FlushBandwidthReports() {
    try {
        SendReport();
    } catch (...) {
        // Reports are best effort: the counts stay for the next one.
    }
}

void RemoteRequestSigner::ClearBucketReportHash() {
    std::lock_guard<std::mutex> guard(countLock_);
    table_.Clear();
}

int64_t RemoteRequestSigner::GetBandwidthTotal() const {
    std::lock_guard<std::mutex> guard(countLock_);
    return table_.Total();
}

void RemoteRequestSigner::SendReport() {
    // Held across the whole send because the counters keep the reported bytes until Subtract. A
    // second sender in between would take the same bytes into its snapshot and report them twice.
    std::lock_guard<std::mutex> sending(sendLock_);
    BucketReportTable::Snapshot snapshot;
    {
        std::lock_guard<std::mutex> guard(countLock_);
        if (table_.Total() < MinReportBytes) return;
        snapshot = table_.Take();
    }
    const CStr body = BucketReportTable::ReportBody(snapshot);
    if (body.IsEmpty()) return;
    try {
        CStr host, ticket;
        RequestTarget(host, ticket);
        const CStr path = CStr::FormatStatic("/kelvortools/bwreport2?loginticket=%s", ticket);
        KelvorHTTPResult result;
        Send(result, [&] {
            // Clears what a failed attempt left behind, so the result describes the latest attempt
            // alone.
            result.Reset();
            http_.PostString(result, true, host.GetString(), path.GetString(), nullptr, body, nullptr, nullptr, nullptr,
                             ReportTimeout, CheckReportCancelled, this);
        });
        std::lock_guard<std::mutex> guard(countLock_);
        // Takes off only what the snapshot carried. With 150000 bytes sent and 30000 more counted
        // meanwhile, 30000 remain for the next report. An exception from Send skips this step and
        // so keeps all the counts.
        table_.Subtract(snapshot);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 3) ExternDebugPrintException(etWarning, e, "Failed to log bandwidth usage");
    }
}
