#pragma once
// RemoteRequestSigner: signs the storage requests of online disks on the
// accounts the maker's service holds (the shared S3 account, Google
// Storage) through the signing server, asks that server to reload the
// account's bucket list, and batches the byte counts of every storage
// transfer into bandwidth reports for it. The signing server receives the
// login ticket and the bucket id, never storage credentials.
//
// The signing host is the server-side option "signingserver" (default: the
// "signing" endpoint setting), read at the first SetLoginTicket and kept.
// Every request goes over HTTPS on one kept-alive client whose traffic log
// is off, with up to 5 retries (KelvorHTTP::MakeRequestWithRetry).
//
// Bandwidth: ReportBandwidth adds to per-bucket counters; once the total is
// above ReportThresholdBytes it queues a report for the signer's own report
// thread ("KD_BANDWIDTH_REPORT") and returns: transfers never wait for a
// report, not even the one whose counts crossed the threshold. While one
// report is queued, further crossings queue none. FlushBandwidthReports
// sends on the caller's thread when at least MinReportBytes gathered. A
// report is sent outside the counters' lock; what it carried is taken off
// the counters once it completed (whatever its status); a failed send keeps
// the counts for a later report. The destructor sends what gathered and
// waits for that at most FlushWaitSeconds; a report still on its way then
// is cancelled.
//
// Ownership: owns its client, counters and report thread. The proxy is copied.
// Thread safety: every operation may run on any thread at once.
// Lock order: sendLock_ before countLock_; configLock_ is taken alone.
// Failures (KDException): SignRequest and SignRequestV4 throw 103
// "xRequestSignDenied" "Sign Request Failed" in the HTTP-failure form for an
// answer outside 2xx (the server's error code and message included);
// transport failures of the client pass through; ReloadBucketList passes
// transport failures on; the bandwidth operations and the destructor never
// throw.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "network/BandwidthReporter.h"
#include "network/BucketReportTable.h"
#include "network/KelvorHTTP.h"
#include "network/S3RequestSigner.h"

class ConfigProxyServer;

class RemoteRequestSigner : public S3RequestSigner, public BandwidthReporter {
public:
    static constexpr uint8_t Retries = 5;
    static constexpr int SignTimeout = 300;  // stall time-outs in seconds
    static constexpr int ReloadTimeout = 20;
    static constexpr int ReportTimeout = 30;
    static constexpr int64_t MinReportBytes = 20000;
    static constexpr int64_t ReportThresholdBytes = 100000;
    static constexpr size_t MaxHostLength = 255;
    static constexpr int FlushWaitSeconds = 10;  // the destructor's wait for its last report

    // The signing host for a proxy (KelvorHTTP's form, may be empty); a seam
    // for tests. Default: the server-side option "signingserver".
    using SigningHostSource = std::function<CStr(const char* proxy)>;

    explicit RemoteRequestSigner(SigningHostSource hostSource = nullptr);
    // Sends what gathered (when enough did, waiting at most FlushWaitSeconds),
    // then stops the report thread and drops the counters.
    ~RemoteRequestSigner() override;
    RemoteRequestSigner(const RemoteRequestSigner&) = delete;
    RemoteRequestSigner& operator=(const RemoteRequestSigner&) = delete;

    void SetProxyServer(const ConfigProxyServer* proxy);
    // Replaces the ticket (kept URL-encoded); the first call fixes the host.
    void SetLoginTicket(const CStr& ticket);

    void SignRequest(int bucketId, const char* stringToSign, const char* extra, char* signature) override;
    void SignRequestV4(int bucketId, const char* verb, const char* path, const char* query, const char* region,
                       const char* canonicalHeaders, const char* signedHeaders, int64_t time, const char* extra,
                       char* scope, char* signature) override;
    // A line feed: the JSON body escapes it, so the server gets "\n" in the string.
    const char* newline() override { return "\n"; }

    void ReloadBucketList();

    void ReportBandwidth(int bucketId, BandwidthOperationType op, int64_t bytes) override;
    void FlushBandwidthReports();
    void ClearBucketReportHash();
    // Waits until the report thread has sent every report queued so far, at
    // most `seconds`; false when the time ran out.
    bool WaitForQueuedReports(int seconds);

    CStr GetSigningHost() const;
    int64_t GetBandwidthTotal() const;
    // The clock of the pauses between retried attempts; the system's unless set.
    void SetClock(std::shared_ptr<KDClock> clock);

private:
    // The host and the encoded ticket of one request.
    void RequestTarget(CStr& host, CStr& ticket) const;
    // One request with retries; result holds the last attempt.
    void Send(KelvorHTTPResult& result, const std::function<void()>& attempt) const;
    // Code 103 unless the result is 2xx.
    static void RequireSigned(const KelvorHTTPResult& result);
    // Sends one report when enough gathered (after any other on its way).
    void SendReport();
    static CStr DefaultSigningHost(const char* proxy);
    // Progress callback of a report: cancels it once the signer is being destroyed.
    static void CheckReportCancelled(void* signer);

    class ReportWorker;  // the report thread

    SigningHostSource hostSource_;                        // where the signing host comes from
    mutable std::mutex configLock_;                       // guards signingHost_, ticket_, clock_
    CStr signingHost_;                                    // at most 255 characters, empty until the first ticket
    CStr ticket_;                                         // URL-encoded for queries
    std::shared_ptr<KDClock> clock_ = KDClock::System();  // pauses of the retries
    mutable KelvorHTTP http_;                             // keep-alive, traffic log off
    std::mutex sendLock_;                                 // one report on its way at a time; held across the send
    mutable std::mutex countLock_;                        // guards table_; never held across a request
    BucketReportTable table_;                             // counters since the last report
    std::atomic<bool> reportQueued_{false};               // a report waits on the report thread
    std::atomic<bool> stopping_{false};                   // destruction began: reports on their way are cancelled
    std::unique_ptr<ReportWorker> reporter_;              // last: stopped before the members it uses go
};
