#pragma once
// MemoryStorageRequest: a complete object store in memory behind the
// BaseStorageRequest interface, for tests of everything built on storage
// requests (disk formats, queue, cache) without a network. It answers as
// the S3 request does on a real store (see BaseStorageRequest.h for each
// operation's meaning); SetMissingDeleteThrows gives the answer of a store
// that refuses a delete of a missing object with 404.
//
// Objects keep their bytes, their metadata lines (the header text of the
// write or copy that made them), ETag = MD5 of the bytes, and a modification
// time from the request's clock. Buckets are named as S3 names them
// ("bucket" or "bucket/prefix"); a fresh request is set to the bucket
// "memory", which exists. Listings are sorted by name, page by page
// (SetPageSize), with prefix, marker and delimiter as S3 lists.
//
// Every request is recorded in a log (Log). Faults: FailRequest makes the
// Nth request from now (1: the next) fail once or from then on, either as an
// answer with an HTTP status (code 9, as the stores throw it) or as a
// transport failure with a KDException code; CutBodyShort makes the Nth
// request move only some bytes of its body and then fail like a dropped
// connection, or with the code given (a cut write stores nothing); SetDelay holds every request for a
// while; SetHook runs a function before each request is carried out (it may
// block or throw, e.g. to hold an upload while a test does something else).
//
// Thread safety: every operation and every setting may be called from any
// thread at once; the hook and the callbacks run without the store's lock.
// Failures: as BaseStorageRequest.h says; xNotSupported for a copy from a
// request that is no MemoryStorageRequest.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KDExceptionCode.h"
#include "network/BaseStorageRequest.h"

class MemoryStorageRequest : public BaseStorageRequest {
public:
    // One request as the store saw it.
    struct Call {
        std::string verb;    // GET, PUT, COPY, DELETE, HEAD, LIST, BUCKETS, MKBUCKET, RMBUCKET
        std::string name;    // object name relative to the bucket's prefix (listings: the prefix)
        int64_t number = 0;  // GET: offset; PUT: length; LIST: the marker's length
    };
    // A stored object, as Object() hands it out.
    struct Object {
        std::string data;      // the bytes
        std::string headers;   // metadata lines of the write or copy that made it
        std::string etag;      // MD5 of data, 32 lower-case hex digits
        int64_t modified = 0;  // seconds since 1970
        int64_t counted = -1;  // length of a body counted, not kept (SetKeepBytesUpTo); -1: data holds it
        int64_t Size() const { return counted >= 0 ? counted : int64_t(data.size()); }
    };

    static constexpr int DefaultPageSize = 1000;  // what S3 answers in one page

    MemoryStorageRequest();
    ~MemoryStorageRequest() override;

    int64_t ReadFile(const char* name, HTTPDataCallback dataCallback, HTTPHeadersCallback headersCallback,
                     void* userData, int64_t offset) override;
    int64_t WriteFile(const char* name, int64_t length, HTTPReadCallback readCallback, void* readData,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etag) override;
    int64_t UploadEmptyFile(const char* name, bool wantModifiedTime) override;
    void DeleteFile(const char* name) override;
    // Server-side copy as S3Request::CopyFile: source of sourceRequest's
    // bucket (this one's when null) to destination with the metadata lines
    // of headers in place of the source's. progress is called once.
    void CopyFile(const char* source, const char* destination, const char* headers, void (*progress)(void*),
                  void* progressData, BaseStorageRequest* sourceRequest);
    KFoundFileListPtr GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) override;
    void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker, int maxCount,
                         const char* delimiter) override;
    KFoundFileListPtr GetBucketList() override;
    bool CheckBucketExists(const char* bucket) override;
    bool IsBucketUS(const char* bucket) override;  // true for any name
    void SetBucket(const char* bucketAndPrefix, bool flag) override;
    void CreateAndSetBucket(const char* bucket, const char* location) override;
    void DeleteEmptyBucket() override;  // 409 while it holds objects, 404 when missing
    void DeleteBucketAndContents(const char* bucket) override;

    // Behaviour and faults.
    void SetPageSize(int names);               // names per listing page (at least 1)
    void SetMissingDeleteThrows(bool throws);  // true: a delete of a missing object throws 9 (404)
    // The nth request from now (1: the next) fails; always: every request from then on.
    // status > 0: an answer with that status (code 9); else a transport failure with code.
    void FailRequest(int nth, bool always, int status, KDExceptionCode code = xConnectFailed);
    // The nth request from now moves only keep bytes of its body, then fails
    // with code (none given: xRecvDisconnected for a read, xSendDisconnected for a write).
    void CutBodyShort(int nth, int64_t keep, std::optional<KDExceptionCode> code = std::nullopt);
    void SetDelay(std::chrono::milliseconds delay);  // before every request
    void SetHook(std::function<void(const Call&)> hook);
    // Bodies longer than limit (-1: none) are read and counted but not kept:
    // the object lists and heads with its length, holds no bytes, has an
    // empty ETag and reads back empty (for tests of objects of gigabytes).
    void SetKeepBytesUpTo(int64_t limit);
    void ClearFaults();  // no failures, cuts, delay or hook

    // What the store holds and saw.
    std::vector<Call> Log() const;
    void ClearLog();
    bool HasObject(const std::string& name) const;    // in the current bucket, relative to its prefix
    Object GetObject(const std::string& name) const;  // empty Object when missing
    // Puts an object without a request (no log entry, no fault).
    void PutObject(const std::string& name, const std::string& data, const std::string& headers = {});
    size_t ObjectCount() const;  // objects in the current bucket under its prefix

protected:
    CStr HeadObject(const char* name, KelvorHTTPResult& result) override;

private:
    using Bucket = std::map<std::string, Object>;
    struct CutBody {
        int64_t at = 0;                       // request number the cut applies to
        int64_t keep = 0;                     // bytes moved before the failure
        std::optional<KDExceptionCode> code;  // the failure; none: the direction's disconnect
    };

    // Counts and logs one request, applies the delay, hook and failures; the
    // cut for this request (keep -1: none) comes back in cut. An injected
    // status is thrown as code 9, or returned when statusInAnswer (HEAD).
    int Begin(const Call& call, CutBody* cut = nullptr, bool statusInAnswer = false);
    // The current bucket (throws 9 with 404 when it does not exist); lock_ held.
    Bucket& CurrentBucketLocked();
    std::string KeyLocked(const std::string& name) const { return keyPrefix_ + name; }
    [[noreturn]] static void ThrowStatus(int status, const char* message, const std::string& name);

    mutable std::mutex lock_;                    // guards every field below
    std::map<std::string, Bucket> buckets_;      // bucket name -> objects by full key
    std::string bucket_ = "memory";              // current bucket
    std::string keyPrefix_;                      // current key prefix, "" or ending "/"
    int pageSize_ = DefaultPageSize;             // names per listing page
    bool missingDeleteThrows_ = false;           // a delete of a missing object throws 9 (404)
    std::vector<Call> log_;                      // every request so far
    int64_t requests_ = 0;                       // requests begun so far
    int64_t failAt_ = 0;                         // request number of the failure, 0: none
    bool failAlways_ = false;                    // every request from failAt_ on fails
    int failStatus_ = 0;                         // HTTP status of the failure, 0: transport failure
    KDExceptionCode failCode_ = xConnectFailed;  // code of a transport failure
    CutBody cut_;                                // at 0: no cut
    std::chrono::milliseconds delay_{0};         // before every request
    int64_t keepLimit_ = -1;                     // longer bodies are counted only; -1: none
    std::function<void(const Call&)> hook_;      // before every request, null: none
};
