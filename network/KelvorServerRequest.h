#pragma once
// KelvorServerRequest: the client of a plus server, one of the maker's
// servers that works on a bucket next to the storage. It rewrites objects
// from a delta (StartUpdate, UpdateFile), resumes interrupted uploads
// (StartResume, ResumeUpload), copies objects (CopyFile) and repacks
// backup-vault chunks (GCStart ... GCComplete), so the service sends less.
//
// The plus server never gets storage credentials: every request carries the
// login ticket and the bucket id in its query, and a body with the storage
// requests the server shall make, prepared and signed by the online disk's
// own storage request. The subclasses (S3KelvorServerRequest,
// OVKelvorServerRequest) build those bodies for their kind of storage.
//
// Ownership: owns its HTTP client; the storage request and the rate limiter
// pair are the online disk's and must outlive it.
// Thread safety: configure first (proxy, storage request, limiter, host);
// afterwards every thread of the disk may run requests at once: each
// request works on its own state. The ticket may be renewed at any time.
// Failures (KDException): 9 "xHTTPBadResult" for refused requests (with
// status, headers and body); the HTTP client's transport codes after the
// retries; those listed at each operation; exceptions of the caller's
// callbacks pass through with this place added.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "network/BandwidthReporter.h"
#include "network/HTTPCallbacks.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorHTTPResult.h"

class BaseStorageRequest;
class ResumeFileInfo;
class ServerResumeData;
class UpdateFileInfo;
class UpdateHashData;
struct RateLimiterPair;

class KelvorServerRequest {
public:
    static constexpr int MaxAttempts = 5;           // own retry loops
    static constexpr uint8_t MaxRetries = 4;        // MakeRequestWithRetry
    static constexpr int StartUpdateTimeout = 120;  // stall time-outs in seconds
    static constexpr int UploadBaseTimeout = 180;   // plus one second per 250,000 bytes
    static constexpr int64_t UploadTimeoutBytesPerSecond = 250000;
    static constexpr int ResumeTimeout = 30;
    static constexpr int GCShortTimeout = 20;
    static constexpr int GCChunkTimeout = 300;
    static constexpr int CopyTimeout = 400;
    static constexpr int RefusalPauseMs = 3750;    // start-resume after a 403
    static constexpr int ResumeSkipPiece = 16384;  // bytes hashed per read when skipping

    using ProgressCallback = void (*)(int percent, void* context);
    using IdleCallback = void (*)(void* context);

    KelvorServerRequest();
    virtual ~KelvorServerRequest();
    KelvorServerRequest(const KelvorServerRequest&) = delete;
    KelvorServerRequest& operator=(const KelvorServerRequest&) = delete;

    // --- configuration (before any request) ---
    virtual void SetProxyServer(const char* proxy);
    virtual void SetStorageRequest(BaseStorageRequest* request);
    virtual void SetRateLimiter(RateLimiterPair* limiter);
    // May be called again whenever the ticket is renewed.
    void SetLoginTicket(const CStr& ticket);
    // An empty host throws 90 "xAssertFailed" ("plusServer.NotEmpty()"); a
    // host beginning with "eu" (case-sensitive) becomes the one EU plus
    // server; any other host is kept.
    void SetPlusServer(const CStr& plusServer);
    const CStr& GetPlusServer() const { return plusServer; }
    BaseStorageRequest* GetStorageRequest() const { return storageRequest; }
    // The clock of the pauses between attempts; the system's unless set.
    void SetClock(std::shared_ptr<KDClock> clock) { clock_ = std::move(clock); }
    // Asked, on the requesting thread, during the pauses of RunWithRetry:
    // true ends the request with 37 "xOperationAborted". Empty: never.
    void SetStopRequested(std::function<bool()> stop) { stopRequested_ = std::move(stop); }
    // The stall limit in seconds of the cleanup's start and completion requests;
    // GCShortTimeout unless set.
    void SetGCShortTimeout(int seconds) { gcShortTimeout_ = seconds; }
    KelvorHTTP& Http() { return client; }

    // path + "?loginticket=<ticket, URL-encoded>&bucketid=<id>&machinekey=<key>".
    CStr BuildRequestPath(const char* path, const char* machineKey);

    // --- delta update ---
    // Asks for the block table of the stored object objectName. True when
    // hashData was filled; false when the server refuses (403) or the
    // answer cannot be used. Throws 9 for other statuses and answers of 3
    // bytes or less, transport codes after 5 attempts. progress (may be
    // null) gets the percentage of the answer received.
    bool StartUpdate(const char* machineKey, const char* objectName, UpdateHashData* hashData,
                     ProgressCallback progress, void* context);
    // Streams the delta of the local file (fileSize bytes from read)
    // against hashData; the server writes objectName. etag: the new
    // object's ETag (after 304, the file's MD5); changed: whether new
    // content was stored; bytesSent (may be null): body bytes sent.
    // Throws 7 when the file reads short, 9 for statuses other than 200,
    // 201 and 304, 68 when the server's ETag is not the file's MD5.
    void UpdateFile(const char* machineKey, const char* objectName, UpdateHashData* hashData, int64_t fileSize,
                    HTTPReadCallback read, void* readContext, IdleCallback idle, void* idleContext,
                    const char* extraHeaders, CStr& etag, bool compress, int64_t* bytesSent, bool& changed);
    // One generation step of an upload's body (UpdateFileInfo::GenerateNext).
    static void GetNextUpdateData(UpdateFileInfo* info, bool first, bool& stop);

    // --- resumed uploads ---
    // What the server holds of an earlier upload of resumeKey. Throws 9,
    // 10 "xXMLParseFailed" (answer is not XML), 78 "xMissingResumeOffset".
    void StartResume(const char* machineKey, const char* resumeKey, int64_t fileSize, ServerResumeData* resumeData);
    // Sends the file from the resume offset on (read delivers the whole
    // file from its first byte). Throws 7 when the file is shorter than
    // the offset, 93 "xResumeDataMismatch" (after clearing the server's
    // state) when its start differs from what the server holds, 9, 68.
    void ResumeUpload(const char* machineKey, const char* resumeKey, const char* objectName,
                      ServerResumeData* resumeData, int64_t fileSize, HTTPReadCallback read, void* readContext,
                      IdleCallback idle, void* idleContext, const char* extraHeaders, CStr& etag, bool compress,
                      int64_t* bytesUploaded);

    // --- server-side copies ---
    // Copies source to destination inside the storage; sourceRequest is
    // the source bucket's request (null: this disk's). progress (may be
    // null) may throw KDException to cancel.
    virtual void CopyFile(const char* source, const char* destination, const char* extraHeaders,
                          ProgressCallback progress, void* context, BaseStorageRequest* sourceRequest) = 0;

    // --- backup-vault garbage collection ---
    // Opens a session; throws 10 when the answer is not XML, 11 "xBadXML"
    // when it holds no session id.
    CStr GCStart(const char* machineKey, const char* backupGuid);
    // True when the server answered below 300.
    bool GCDownloadAndRepackChunk(const char* machineKey, const char* sessionId, CStr& instructions,
                                  const char* chunkObjectName);
    bool GCUploadChunk(const char* machineKey, const char* sessionId, int64_t chunkId, const char* chunkObjectName);
    void GCComplete(const char* machineKey, const char* sessionId);

    // --- bodies, one per request kind (the subclasses' storage forms) ---
    virtual CStr GetStartUpdatePostData(const char* objectName) = 0;
    virtual CStr GetUpdateFilePostData(const char* objectName, UpdateHashData* hashData, int64_t fileSize,
                                       const char* extraHeaders) = 0;
    virtual CStr GetClearResumePostData(const char* resumeKey) = 0;
    virtual CStr GetStartResumePostData(const char* resumeKey, int64_t fileSize) = 0;
    virtual CStr GetResumeUploadPostData(const char* resumeKey, const char* objectName, ServerResumeData* resumeData,
                                         int64_t fileSize, const char* extraHeaders) = 0;
    virtual CStr GetUploadChunkPostData(int64_t chunkId, const char* chunkObjectName) = 0;
    virtual CStr GetDownloadChunkPostData(const char* chunkObjectName, const CStr& instructions) = 0;

protected:
    // The body forms both storage kinds share, from an object's address and
    // the header lines of the storage request the server shall make:
    // "url\r\nheaders" (start update); "key\nsize\nurl\n" + headers (update
    // file); "key\nsize" (start resume); the resume block: its own length as
    // 4 big-endian bytes, "offset\nsize\nkey\nurl\n" and the header lines;
    // the chunk XML documents with every value XML-encoded.
    static CStr FormatStartUpdateBody(const CStr& objectURL, const CStr& headerLines);
    static CStr FormatUpdateFileBody(const CStr& updateKey, int64_t fileSize, const CStr& objectURL,
                                     const CStr& headerLines);
    static CStr FormatStartResumeBody(const CStr& resumeKey, int64_t fileSize);
    static CStr FormatResumeBlock(int64_t resumeOffset, int64_t fileSize, const char* resumeKeyPath,
                                  const char* objectURL, const CStr& headerLines);
    static CStr FormatUploadChunkBody(int64_t chunkId, const CStr& objectURL, const CStr& headerLines);
    static CStr FormatDownloadChunkBody(const CStr& objectURL, const CStr& headerLines, const CStr& instructions);
    void Pause(int milliseconds) const;
    void ReportBandwidth(BandwidthOperationType op, int64_t bytes) const;
    // MakeRequestWithRetry with retry count 4, this request's pauses and stop.
    void RunWithRetry(const std::function<void()>& attempt, KelvorHTTPResult& result);

    KelvorHTTP client;  // keep-alive client of the plus server

private:
    CStr LoginTicket() const;
    // A GC request on the plus server: path + "&sessionid=<id>".
    CStr GCPath(const char* path, const char* machineKey, const char* sessionId);
    // POST of a chunk request (body built anew for every attempt); true below 300.
    bool PostChunkRequest(const char* path, const char* machineKey, const char* sessionId, const char* announcement,
                          const char* chunkObjectName, const std::function<CStr()>& body);
    // The clearing request after a resume mismatch; throws 9 when refused.
    void ClearResume(const char* machineKey, const char* resumeKey);
    // Reads and hashes the first resumeOffset bytes of the file and compares them.
    void SkipResumedPart(ResumeFileInfo& info);

    CStr plusServer;                                      // plus-server host[:port]
    mutable std::mutex ticketLock;                        // guards loginTicket (renewed while requests run)
    CStr loginTicket;                                     // unencoded; encoded when put into a query
    BaseStorageRequest* storageRequest = nullptr;         // not owned: bucket id, bandwidth, bodies
    std::shared_ptr<KDClock> clock_ = KDClock::System();  // pauses between attempts
    std::function<bool()> stopRequested_;                 // ends RunWithRetry's pauses; may be empty
    int gcShortTimeout_ = GCShortTimeout;                 // stall limit of the cleanup's start and completion requests
};
