#pragma once
// S3Request: the object-store request for Amazon S3 (and, through
// GS3Request, Google Storage) over the S3 REST API. It implements every
// operation of BaseStorageRequest, adds a server-side copy, and is its own
// S3RequestSigner: with the account's secret key it signs locally; accounts
// without one get another signer through SetRequestSigner.
//
// Addressing: SetBucket turns the online disk's bucket text ("bucket" or
// "bucket/prefix") into a host and a resource prefix, in path style (bucket
// in the path, on the service's base host) or host style (bucket in the host
// name). Every request goes over HTTPS and carries fresh signed headers for
// each attempt (signature version 2; version 4 is present, not selected).
//
// Ownership: the signer set with SetRequestSigner is the caller's and must
// outlive the requests. Thread safety: configure (keys, signer, bucket)
// first; then any number of threads may run operations at once (each builds
// its own headers, path and result). SetBucket, CreateAndSetBucket and
// DeleteBucketAndContents change the bucket and belong on a request of their
// own. Failures (KDException): 29 "xInvalidSettingsData" for a bucket text
// over 255 characters; 9 "xHTTPBadResult" for refused requests; 10
// "xXMLParseFailed" and 11 "xBadXML" for malformed answers; 67 and 68 for
// content verification; the signer's and the HTTP client's failures.

#include <cstddef>
#include <cstdint>

#include "foundation/CStr.h"
#include "network/BaseStorageRequest.h"
#include "network/S3RequestSigner.h"

class KXMLDoc;

class S3Request : public BaseStorageRequest, public S3RequestSigner {
public:
    static constexpr size_t KeySize = 101;  // access key id and secret: 100 characters
    static constexpr size_t MaxBucketText = 255;
    static constexpr int64_t RangeSize = 104857600;  // bytes asked for by one read request
    static constexpr uint8_t MaxRetries = 4;
    static constexpr int ListTimeout = 20;  // stall time-outs in seconds
    static constexpr int ReadTimeout = 20;
    static constexpr int WriteTimeout = 180;
    static constexpr int CopyTimeout = 40000;
    static constexpr int CreateBucketTimeout = 180;

    S3Request();
    ~S3Request() override;

    // Keys are cut to their first 100 characters; null counts as empty.
    void SetAccessKeys(const char* accessKeyId, const char* secretKey);
    // Replaces the signer (null: this request signs itself).
    void SetRequestSigner(S3RequestSigner* signer);

    // bucketText: a bucket name, optionally "/" and a key prefix. Throws 29
    // "The online disk name is too long" over 255 characters, keeping the
    // previous bucket.
    void SetBucket(const char* bucketText, bool pathStyle) override;
    // bucketName and keyPrefix ("p/", or empty) from bucketText.
    void SplitBucketName(const char* bucketText);

    // The complete header text of one request: the signing lines, then the
    // caller's lines (headers may be null). query is the signed sub-resource
    // without "?" (or null); signerExtra goes to the signer unchanged.
    CStr GetHeaders(const char* host, const char* verb, const char* path, const char* query, bool pathStyle,
                    const char* headers, const char* signerExtra);
    CStr GetHeadersSigningV2(const char* verb, const char* path, const char* query, bool pathStyle, const char* headers,
                             const char* signerExtra);
    CStr GetHeadersSigningV4(const char* host, const char* verb, const char* path, const char* query, bool pathStyle,
                             const char* headers, const char* signerExtra);
    // The version-2 string to sign at the given date (exposed for tests).
    CStr StringToSignV2(const char* verb, const char* path, const char* query, bool pathStyle, const char* headers,
                        const char* date) const;

    // The local signers (extra is ignored).
    void SignRequest(int bucketId, const char* stringToSign, const char* extra, char* signature) override;
    void SignRequestV4(int bucketId, const char* verb, const char* path, const char* query, const char* region,
                       const char* canonicalHeaders, const char* signedHeaders, int64_t time, const char* extra,
                       char* scope, char* signature) override;

    // The service's answer namespace, base host and signature format (0: v2, 1: v4).
    virtual CStr _aws_doc();
    virtual CStr _s3_base_host();
    virtual int _sign_format();
    // Element paths of the service's answers: namespace + name, and
    // namespace + name1 + "\" + namespace + name2.
    CStr AWSElemPath(const char* name);
    CStr AWSElemPath(const char* name1, const char* name2);

    // Object operations.
    int64_t ReadFile(const char* name, HTTPDataCallback dataCallback, HTTPHeadersCallback headersCallback,
                     void* userData, int64_t offset) override;
    int64_t WriteFile(const char* name, int64_t length, HTTPReadCallback readCallback, void* readData,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etag) override;
    int64_t UploadEmptyFile(const char* name, bool wantModifiedTime) override;
    void DeleteFile(const char* name) override;
    // Server-side copy of source (in sourceRequest's bucket, this one's when
    // null; it must be an S3Request) to destination with the metadata lines
    // of headers (x-amz-meta- lines in ascending order). progress may throw
    // KDException to cancel.
    virtual void CopyFile(const char* source, const char* destination, const char* headers, void (*progress)(void*),
                          void* progressData, BaseStorageRequest* sourceRequest);

    // Listings and buckets.
    KFoundFileListPtr GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) override;
    void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker, int maxCount,
                         const char* delimiter) override;
    // First-level folders under the key prefix, without their trailing "/".
    KFoundFileListPtr GetSubBuckets();
    KFoundFileListPtr GetBucketList() override;
    bool CheckBucketExists(const char* bucketText) override;
    bool IsBucketUS(const char* bucketText) override;
    void CreateAndSetBucket(const char* bucketText, const char* location) override;
    void DeleteEmptyBucket() override;
    void DeleteBucketAndContents(const char* bucketText) override;
    // Grants permissions (bits 1 FULL_CONTROL, 2 READ, 4 WRITE, 8 READ_ACP,
    // 16 WRITE_ACP) to one canonical user on the object (the bucket when
    // name is null or empty).
    void SetACLPolicy(const char* name, const char* granteeId, int permissions);
    static void AddACLPermission(KXMLDoc& policy, const char* granteeId, const char* permission);

    // The configured addressing.
    const CStr& GetHost() const { return host; }
    const CStr& GetBucketName() const { return bucketName; }
    const CStr& GetKeyPrefix() const { return keyPrefix; }
    const CStr& GetResourcePrefix() const { return resourcePrefix; }
    bool IsPathStyle() const { return pathStyle; }
    const char* GetAccessKeyId() const { return accessKeyId; }
    // resourcePrefix followed by the encoded object name.
    CStr ObjectPath(const char* name) const;

protected:
    CStr HeadObject(const char* name, KelvorHTTPResult& result) override;

private:
    // One attempt's header text, request made through the retry wrapper.
    void RunObjectRequest(KelvorHTTPResult& result, const std::function<void(const CStr& headers)>& call,
                          const char* verb, const CStr& path, const char* headers,
                          const std::function<bool(int)>& shouldRetry = nullptr);
    // DELETE of path through the retry wrapper; a failed answer throws with failureMessage.
    void DeletePath(const CStr& path, const char* failureMessage);
    // ReadFile's answer to a 416 for a read from offset > 0: complete when
    // the object ends exactly there, else code 9 with the refused answer.
    int64_t ReadPastEnd(const char* name, int64_t offset, const KelvorHTTPResult& refused);
    // One listing page; false when the listing ends.
    bool ListPage(const char* prefix, ObjectListCallback callback, void* userData, CStr& runningMarker,
                  const char* delimiter, int& count, int64_t& total, bool& stopped);
    // GET of path on the base host with path style and the signed query.
    void GetFromBaseHost(KelvorHTTPResult& result, const CStr& path, const char* signedQuery);

    CStr resourcePrefix;              // encoded path before every object name
    char accessKeyId[KeySize] = {0};  // sent in every Authorization header
    char secretKey[KeySize] = {0};    // local signing only; empty with a remote signer
    S3RequestSigner* requestSigner;   // not owned; this object after construction
    CStr host;                        // host of every request of the bucket
    CStr bucketName;                  // the bucket
    CStr keyPrefix;                   // key prefix inside the bucket, "" or ending "/"
    bool pathStyle = true;            // bucket in the path, not the host name
};
