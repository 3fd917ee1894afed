#pragma once
// KelvorDiskBulk: what every format on an object store shares on top of
// KelvorDiskBase: the two request objects through which the disk talks to
// storage, downloads that resume after broken connections, copies and moves
// of files and trees (on the server when it can, otherwise downloaded and
// uploaded again through the "BulkCopy" pool of up to 10 threads), the small
// placeholder objects of the formats, and passing changed tickets, server
// addresses and rate limits on to the requests.
//
// Ownership: the requests belong to the provider class that sets them; the
// pool, the copy queue and each slow copy's shared state are this object's.
// Thread safety: as KelvorDiskBase. A slow copy runs on the caller's thread
// (upload) and one pool worker (download), handing over one 2048-byte block
// at a time through the room and data semaphores.
// Failures: KDException; broken downloads (43, 56) resume after 3 s up to
// "retryCount" attempts without progress.
//
// A resumed download whose answer carries another ETag than the first one
// fails with 68 "xContentVerificationFailed" rather than join two versions.

#include <atomic>
#include <cstdint>
#include <memory>

#include "diskcore/KelvorDiskBase.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "foundation/KSemaphore.h"
#include "foundation/KThreadPool.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

class ActiveOperation;
class BaseStorageRequest;
class DirectoryEntry;
class KelvorOnlineCheck;
class KelvorServerRequest;
struct HTTPDataReceivedContext;

// The user data of a resumable download.
struct NetworkReadFileUserData {
    OnFileDataFunc onData = nullptr;      // the caller's consumer
    OnFileHeaderFunc onHeader = nullptr;  // may be null; told about the first response only
    void* user = nullptr;                 // the caller's user pointer
    int64_t received = 0;                 // bytes delivered so far
    int64_t receivedAtHeader = 0;         // received when the last response's headers arrived
    CStr etag;                            // ETag of the response that delivered the first bytes
};

// The shared state of one slow copy between the uploading caller and the
// downloading pool worker.
struct CopyFileInfo : KelvorListLinks<CopyFileInfo> {
    KelvorDiskBase* sourceDisk = nullptr;  // where the data is read
    std::unique_ptr<KDException> failure;  // copy of the reader's first failure
    CStr sourcePath;                       // file being copied
    char buffer[2048] = {};                // the block handed over
    int bytesInBuffer = 0;                 // valid bytes of buffer
    int readPosition = 0;                  // next unread byte of buffer
    KSemaphore room;                       // the buffer may be refilled
    KSemaphore data;                       // the buffer holds data or the copy ended
    std::atomic<bool> end{false};          // the copy ended
    std::atomic<bool> failed{false};       // one side failed
    bool noCache = false;                  // leave no cached copy
    int64_t totalSize = 0;                 // the source's size as the download announced it
    KSemaphore readerDone;                 // the worker finished with this copy
    ActiveOperation* operation = nullptr;  // the caller's operation (progress, cancel)
    int logId = 0;                         // log of the copy
    // The reader's share of this state from queuing until it is done: the
    // uploader may go (and free its share) while the reader still posts.
    std::shared_ptr<CopyFileInfo> readerShare;
};

class KelvorDiskBulk : public KelvorDiskBase {
public:
    // clock and onlineCheck as KelvorDiskBase's.
    explicit KelvorDiskBulk(std::shared_ptr<KDClock> clock = KDClock::System(),
                            KelvorOnlineCheck* onlineCheck = nullptr);
    ~KelvorDiskBulk() override;

    void SetRateLimiter(RateLimiterPair* pair) override;
    // Ends the requests' retries, then the base's shutdown, then the pool's
    // (at most 30 s).
    void Shutdown() override;
    void Reconfigure(BucketConfig* settings) override;
    void UpdateLoginTicket() override;
    void UpdateKelvorServer() override;
    void NetworkReadFile(const char* path, OnFileDataFunc onData, OnFileHeaderFunc onHeader, void* user,
                         CStr& etag) override;
    void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                  ActiveOperation* operation, int logId) override;
    void NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                             int logId) override;

    // --- added, in slot order
    // Loads the disk's keys.
    virtual void SetupKeyManager() = 0;
    // The object that holds the file's content.
    virtual CStr GetObjectNameForReadFile(const char* path, CStr& etag) = 0;
    // Server-side copy of one file.
    virtual void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                              bool move, int logId) = 0;
    // Called once by the provider class before set-up.
    virtual void SetRequestObjects(BaseStorageRequest* storage, KelvorServerRequest* plusServer);
    // The stop the requests' pauses between attempts ask on the requesting
    // thread (their SetStopRequested, which the provider that owns them sets):
    // Shutdown began, or that thread's listed operation was cancelled.
    bool RequestWaitsStopped() { return stopped_ || CallerOperationCancelled(); }

    // Downloads the object, resuming after broken connections; answers the bytes received.
    int64_t NetworkReadObject(const char* objectName, OnFileDataFunc onData, OnFileHeaderFunc onHeader, void* user);
    // Download and upload through the pool, up to 5 attempts.
    void SlowFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                      int logId);
    // Server-side copy of one object; size receives its length. fileName and
    // sourceRequest may be null.
    void FastObjectCopy(const char* sourcePath, const char* sourceObject, const char* destinationObject,
                        const char* fileName, ActiveOperation* operation, int64_t& size,
                        BaseStorageRequest* sourceRequest);
    // 16 random bytes, so every write gives a new ETag.
    void WritePlaceholderFile(const char* objectName, CStr& etag);
    void AddNewDirectoryToCache(DirectoryEntry* entry, const char* etag);
    // Appends the "Content-Disposition" line naming fileName, URL-encoded so a
    // name holding CR, LF or quotes cannot reshape the request.
    static void AppendFileNameHeader(CStr& headers, const char* fileName);

protected:
    KThreadPool copyPool_{"BulkCopy"};                   // 0 to 10 workers running CopyFileReader
    KelvorList<CopyFileInfo, KFastMutex, 0> copyQueue_;  // slow copies waiting for a worker
    BaseStorageRequest* storageRequest_ = nullptr;       // the object-store request; the provider's
    KelvorServerRequest* plusServerRequest_ = nullptr;   // the plus-server request; the provider's
    CStr cacheDirectory_;                                // the disk's cache folder
    std::atomic<bool> fastCopy_{true};                   // off for good after a fast copy fell back
    std::atomic<bool> stopped_{false};                   // Shutdown began: no more slow copies or request retries

private:
    friend void* CopyFileReader(void* disk);
    // The download side of one slow copy, on a pool worker.
    static void RunCopyReader(CopyFileInfo* info);
};

// Fills at most maximum of the remaining (*(int64_t*)remaining) random bytes.
bool GetRandomPlaceholderData(char* buffer, int* length, int maximum, void* remaining);
// The body of a "BulkCopy" worker; disk is the KelvorDiskBulk.
void* CopyFileReader(void* disk);
void CopyFileOnData(const char* data, int length, const HTTPDataReceivedContext& context);
bool SlowCopyGetData(char* buffer, int* length, int maximum, void* info);
void OnNetworkReadObjectData(const char* data, int length, const HTTPDataReceivedContext& context);
void OnNetworkReadObjectHeader(int status, int64_t totalLength, CStr headers, void* record);
