#pragma once
// BaseStorageRequest: the abstract object-store request, the one interface
// through which the online-disk formats read, write, list and delete objects
// and buckets, whatever the cloud. One request serves one bucket of one
// online disk; the disk's threads share it.
//
// The base owns what every store shares: a keep-alive KelvorHTTP, the bucket
// id and the bandwidth reporting, the clock-skew correction, the retry
// wrapper every request goes through and the ETag check of what was moved.
//
// Ownership: owns its HTTP client; the bandwidth reporter and the rate
// limiter pair are the caller's and must outlive the requests.
// Thread safety: configure (SSL, proxy, limiter, reporter, bucket id, bucket)
// before requests run; afterwards any number of threads may call the
// operations at once. The clock correction is atomic (the last correction wins).
// Failures (KDException): a final answer outside 200 to 299 gives 9
// "xHTTPBadResult" with status, headers and body; transport failures arrive
// as the HTTP client's codes after the retries; 68
// "xContentVerificationFailed" when the bytes moved do not match the ETag;
// 37 "xOperationAborted" when a stop ended the pauses between attempts.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "network/BandwidthReporter.h"
#include "network/HTTPCallbacks.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorHTTPResult.h"
#include "network/StorageListing.h"

struct RateLimiterPair;

class BaseStorageRequest : public BandwidthReporter {
public:
    static constexpr int SkewThresholdSeconds = 121;  // a HEAD's Date this far off counts as skew
    static constexpr size_t EtagBufferSize = 36;      // longer ETag values count as missing

    BaseStorageRequest();
    ~BaseStorageRequest() override;
    BaseStorageRequest(const BaseStorageRequest&) = delete;
    BaseStorageRequest& operator=(const BaseStorageRequest&) = delete;

    // Forwards to the reporter set with SetBandwidthReporter (nowhere before).
    void ReportBandwidth(int bucketId, BandwidthOperationType op, int64_t bytes) override;

    // The object operations. Their meaning is the same on every store (the
    // storage conformance suite holds each of them to it); "S3" and "Orvane"
    // name the places where the stores answer differently.
    //
    // ReadFile: the object's bytes from offset to its end through
    // dataCallback (never null), headersCallback (may be null) once per
    // answer; returns the modification time (0 when unknown). A whole read
    // (offset 0) is checked against the ETag (68 on a mismatch). An empty
    // object delivers nothing and succeeds. A missing object throws 9 (404).
    // S3: an offset equal to the size is a complete read that delivers
    // nothing; an offset past the end throws 9 (416). Orvane: both throw 9
    // (416), the store refusing the range.
    virtual int64_t ReadFile(const char* name, HTTPDataCallback dataCallback, HTTPHeadersCallback headersCallback,
                             void* userData, int64_t offset) = 0;
    // WriteFile: creates or replaces the object with length bytes from
    // readCallback and the caller's header lines (content type, metadata),
    // checked against the answer's ETag (68 on a mismatch); etag (may be
    // null) receives the ETag, the MD5 of the bytes in lower-case hex.
    // Returns the modification time when wantModifiedTime, else 0.
    virtual int64_t WriteFile(const char* name, int64_t length, HTTPReadCallback readCallback, void* readData,
                              bool wantModifiedTime, const char* extraHeaders, CStr* etag) = 0;
    // UploadEmptyFile: WriteFile of no bytes (ETag d41d8cd98f00b204e9800998ecf8427e).
    virtual int64_t UploadEmptyFile(const char* name, bool wantModifiedTime) = 0;
    // DeleteFile: the object is gone afterwards. A missing object: Orvane
    // succeeds (gone is what was asked for). S3 makes every refusal an
    // error, 404 included: it succeeds on stores that answer 204 (Amazon and
    // the local test store do) and throws 9 (404) on one that refuses.
    // Callers that delete what may be gone catch 9 with status 404.
    virtual void DeleteFile(const char* name) = 0;
    // The HEAD queries, written once here over HeadObject. A missing object:
    // GetFileHeaders throws 9 (404); GetLastModifiedTime returns -1 and sets
    // size to 0; GetObjectEtag returns an empty text; CheckObjectExists
    // returns false. Any other refusal throws 9 "Object header query
    // failed". The header block holds Content-Length, ETag, Last-Modified and
    // the metadata lines the object was written or copied with.
    virtual CStr GetFileHeaders(const char* name);
    // Modification time (-1 when the object does not exist), size and ETag
    // (each pointer may be null; the ETag is emptied when the answer has none).
    virtual int64_t GetLastModifiedTime(const char* name, int64_t* size, CStr* etag);
    // The ETag (empty when the object does not exist) and the modification
    // time; 67 when the answer has no ETag.
    virtual CStr GetObjectEtag(const char* name, int64_t* time);
    virtual bool CheckObjectExists(const char* name);
    // Listing: every item whose name begins with prefix, in ascending byte
    // order, named relative to the bucket's key prefix, over as many pages as
    // the store needs; the callback returns false to stop. Names are listed
    // exactly as written (blanks, "%", "+", "?", "#", UTF-8 and nested "/"
    // included). S3: a delimiter folds the names that hold it past the prefix
    // into one common prefix each (type fotCommonPrefix, ending in the
    // delimiter); marker (may be null) is where to start (the last key or
    // prefix handed out) and comes back set when the listing stopped before
    // its end (maxCount reached: no further page once maxCount items were
    // handed out; a page is always handled whole), empty at the end.
    // Orvane: no delimiter, no marker (neither read nor written); every
    // listing starts at the first name and lists objects only, in pages of
    // 500 (maxCount when larger); maxCount ends it as on S3, and the rest
    // cannot be asked for.
    virtual KFoundFileListPtr GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) = 0;
    virtual void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker,
                                 int maxCount, const char* delimiter) = 0;
    // Copies are no operation of this interface: S3 has a server-side
    // CopyFile (the metadata lines given replace the source's); Orvane copies
    // through the plus server.

    // One element per bucket of the account.
    virtual KFoundFileListPtr GetBucketList() = 0;
    virtual bool CheckBucketExists(const char* bucket) = 0;
    virtual bool IsBucketUS(const char* bucket) = 0;
    virtual void SetBucket(const char* bucketAndPrefix, bool flag) = 0;
    virtual void CreateAndSetBucket(const char* bucket, const char* location) = 0;
    virtual void DeleteEmptyBucket() = 0;
    virtual void DeleteBucketAndContents(const char* bucket) = 0;

    virtual void SetProxyServer(const char* proxy);
    virtual void SetRateLimiter(RateLimiterPair* limiter);
    virtual void SetUseSSL(bool use);
    virtual void SetBandwidthReporter(BandwidthReporter* reporter);
    // The reporter's ReportBandwidth(bucket id, op, bytes).
    virtual void ReportBandwidth(BandwidthOperationType op, int64_t bytes);
    virtual void SetBucketID(int id);

    // Runs request (one attempt into result; it builds fresh, freshly signed
    // headers each time) with up to maxRetries retries: the HTTP client's
    // retry rules, the clock-skew retry, and shouldRetry(attempt) when given.
    // A stop (SetStopRequested) ends the pauses between attempts with 37.
    void DoRequestWithRetry(const std::function<void()>& request, KelvorHTTPResult& result, uint8_t maxRetries,
                            const std::function<bool(int)>& shouldRetry = nullptr);
    // After a 403 caused by a wrong local clock (and nothing moved either
    // way): corrects the clock offset and answers true.
    bool ShouldRetryWithTimeSkew(const KelvorHTTPResult& result);
    // Checks md5 (16 bytes, of the bytes moved) against the answer's ETag;
    // etag (may be null) receives the ETag's 32 characters. A missing ETag is
    // a warning in the debug log (level above 2); a mismatch throws 68.
    void VerifyEtagHeaders(const char* headers, const unsigned char* md5, CStr* etag);

    // Seconds added to the clock when a request is dated and signed.
    int32_t GetClockSkew() const { return clockSkew.load(); }
    void SetClockSkew(int32_t seconds) { clockSkew.store(seconds); }
    // The clock plus the correction: the time requests are dated with.
    time_t CorrectedNow() const { return CurrentTime() + GetClockSkew(); }
    bool GetUseSSL() const { return useSSL; }
    int GetBucketID() const { return bucketId; }
    KelvorHTTP& Http() { return http; }

    // The clock that dates requests and times the pauses between attempts
    // and between retried deletes; the system's unless set (before any request).
    void SetClock(std::shared_ptr<KDClock> clock) { clock_ = std::move(clock); }
    KDClock& Clock() const { return *clock_; }
    // Asked, on the requesting thread, during the pauses between attempts:
    // true ends the request with 37 "xOperationAborted" instead of another
    // attempt. Set before any request (empty: never).
    void SetStopRequested(std::function<bool()> stop) { stopRequested_ = std::move(stop); }

    // Listing callback that deletes each listed object through the virtual
    // DeleteFile of the request passed as userData (so a locking wrapper
    // takes its lock), skipping common prefixes. A failed delete is tried
    // again after k seconds on its k-th failure; the DeleteAttempts-th
    // failure passes on.
    static constexpr int DeleteAttempts = 11;
    static bool DeleteFoundObject(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag,
                                  void* request);

protected:
    // A HEAD of the object through the retry wrapper into result; every
    // answer (404 and other refusals included) comes back in result, only
    // transport failures throw. Returns the object's path for messages.
    virtual CStr HeadObject(const char* name, KelvorHTTPResult& result) = 0;

    time_t CurrentTime() const;
    void Pause(int milliseconds) const;

    BandwidthReporter* bandwidthReporter;  // not owned; this object itself means nowhere
    KelvorHTTP http;                       // keep-alive client shared by the operations
    std::atomic<int32_t> clockSkew{0};     // seconds to add to the local clock
    bool useSSL = false;                   // stored https choice (S3 requests always use https)
    int bucketId = 0;                      // configured id of the bucket, for reports

private:
    std::shared_ptr<KDClock> clock_ = KDClock::System();  // dates and pauses
    std::function<bool()> stopRequested_;                 // ends the pauses between attempts; may be empty
};
