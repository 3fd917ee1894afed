#pragma once
// OVRequest: the object-store request of online disks on Orvane, an object
// store speaking the OpenStack Object Storage API. Containers stand for
// buckets; objects are addressed as storage path, container and object
// name; every request carries the storage token (the web-service login
// ticket) in "X-Storage-Token"; listings come as XML; everything goes over
// HTTPS. The storage URL is the online disk's access-key setting.
//
// Ownership: as BaseStorageRequest. Thread safety: any number of threads may
// run operations while SetLoginInfo or SetBucket replace the address or
// token: each request takes one consistent copy of them when it starts.
// Failures (KDException): 9 "xHTTPBadResult" for refused requests (an
// expired token among them) except where a missing object has its own
// answer (DELETE done, HEAD false / -1 / empty); 10 "xXMLParseFailed" and
// 11 "xBadXML" for malformed listings (a listing that does not advance
// included); 29 "xInvalidSettingsData" for an unusable storage URL or token;
// 67 and 68 for content verification; the HTTP client's failures.

#include <cstdint>
#include <mutex>

#include "foundation/CStr.h"
#include "network/BaseStorageRequest.h"

class OVRequest : public BaseStorageRequest {
public:
    static constexpr uint8_t MaxRetries = 4;
    static constexpr int PageSize = 500;
    static constexpr int ReadTimeout = 20;  // stall time-outs in seconds
    static constexpr int WriteTimeout = 180;
    static constexpr int ListTimeout = 20;
    static constexpr int CreateBucketTimeout = 180;

    OVRequest();
    ~OVRequest() override;

    // storageUrl: host and path, normally without scheme ("https://" or
    // "http://" in front is dropped; HTTPS is used either way). useInterlane
    // puts the internal-network prefix in front of the host. Throws 29 for
    // another scheme, an empty host, or a token with a line break.
    void SetLoginInfo(const char* storageUrl, const char* token, bool useInterlane);
    void UpdateStorageToken(const CStr& token);
    void SetUseSSL(bool use) override;  // ignored: always HTTPS
    void SetBucket(const char* name, bool flag) override;

    // The header text of one request: date (corrected clock), token, the
    // caller's lines, and "Content-Type: application/octet-stream" unless the
    // caller gave a Content-Type line.
    CStr GetHeaders(const char* headers) const;
    // storagePath/container/encoded name; with withHost "https://" and the host first.
    CStr GetRequestPath(const char* name, bool withHost) const;

    int64_t ReadFile(const char* name, HTTPDataCallback dataCallback, HTTPHeadersCallback headersCallback,
                     void* userData, int64_t offset) override;
    int64_t WriteFile(const char* name, int64_t length, HTTPReadCallback readCallback, void* readData,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etag) override;
    int64_t UploadEmptyFile(const char* name, bool wantModifiedTime) override;
    void DeleteFile(const char* name) override;

    // Every object whose name begins with prefix, from the container's first,
    // in pages of at least 500 (maxCount when larger). The marker is neither
    // read nor written and the delimiter is not used: names reach the callback
    // relative to the container, objects only.
    KFoundFileListPtr GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) override;
    void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker, int maxCount,
                         const char* delimiter) override;
    // The account's containers as OVFoundBucket records.
    KFoundFileListPtr GetBucketList() override;
    bool CheckBucketExists(const char* bucket) override;
    bool IsBucketUS(const char* bucket) override;                                // always true
    void CreateAndSetBucket(const char* bucket, const char* location) override;  // location ignored
    void DeleteEmptyBucket() override;
    void DeleteBucketAndContents(const char* bucket) override;
    void DeleteBucketContents();

    // The configured address (for the plus-server request bodies and tests).
    CStr GetStorageHost() const;
    CStr GetStoragePath() const;
    CStr GetContainerName() const;

protected:
    CStr HeadObject(const char* name, KelvorHTTPResult& result) override;

private:
    // What one request needs of the configuration, copied whole.
    struct Target {
        CStr host;       // storage host, with the internal prefix when asked
        CStr path;       // path of the storage URL without a trailing "/"
        CStr token;      // storage token
        CStr container;  // container of the online disk
    };
    Target CurrentTarget() const;
    static CStr HeadersFor(const Target& target, const char* headers, time_t now);
    static CStr ObjectPath(const Target& target, const char* name);
    // One request of the common frame through the retry wrapper.
    void Run(KelvorHTTPResult& result, const std::function<void(const Target&, const CStr& headers)>& call,
             const char* headers = nullptr);
    // One listing page; false when the listing ends.
    bool ListPage(const Target& target, const char* prefix, int limit, ObjectListCallback callback, void* userData,
                  CStr& marker, int& handedOut, int maxCount, int64_t& total);

    mutable std::mutex targetLock_;  // guards the four texts below
    CStr storagePath_;               // path part of the storage URL, no trailing "/"
    CStr storageToken_;              // sent with every request
    CStr containerName_;             // the online disk's container
    CStr storageHost_;               // host part of the storage URL
};
