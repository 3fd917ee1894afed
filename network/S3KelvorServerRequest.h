#pragma once
// S3KelvorServerRequest: the plus-server client of online disks on S3 and
// Google Storage. Its bodies hand the server, for each storage request it
// shall make, the object's address and the complete headers signed by the
// disk's S3Request (or GS3Request); copies need no plus server at all: they
// are the storage's own server-side copies.
//
// Addresses (resourcePrefix, host and pathStyle of the S3Request):
//   object path: resourcePrefix + name (blank as %20, "/" kept)
//   key path:    resourcePrefix + name (blank as "+", "/" as %2f)
//   object URL:  the object path (path style) or "http://" + host + path
// Both encodings keep A-Z a-z 0-9 - _ . ! ~ * ' ( ) and write other bytes
// as "%" and two lower-case hex digits.
//
// Ownership, thread safety: as KelvorServerRequest; every body is signed
// anew, so each attempt carries a fresh date and signature.
// Failures: the storage request's signer's exceptions pass through; 90
// "xAssertFailed" when the storage request is not an S3Request.

#include "network/KelvorServerRequest.h"

class S3Request;

class S3KelvorServerRequest : public KelvorServerRequest {
public:
    S3KelvorServerRequest() = default;
    ~S3KelvorServerRequest() override;

    void SetStorageRequest(BaseStorageRequest* request) override;
    // A server-side copy inside S3 or Google Storage (the storage request's
    // CopyFile); progress gets -1 whenever the copy reports progress.
    void CopyFile(const char* source, const char* destination, const char* extraHeaders, ProgressCallback progress,
                  void* context, BaseStorageRequest* sourceRequest) override;

    CStr GetStartUpdatePostData(const char* objectName) override;
    CStr GetUpdateFilePostData(const char* objectName, UpdateHashData* hashData, int64_t fileSize,
                               const char* extraHeaders) override;
    CStr GetClearResumePostData(const char* resumeKey) override;
    CStr GetStartResumePostData(const char* resumeKey, int64_t fileSize) override;
    CStr GetResumeUploadPostData(const char* resumeKey, const char* objectName, ServerResumeData* resumeData,
                                 int64_t fileSize, const char* extraHeaders) override;
    CStr GetUploadChunkPostData(int64_t chunkId, const char* chunkObjectName) override;
    CStr GetDownloadChunkPostData(const char* chunkObjectName, const CStr& instructions) override;

    S3Request* GetS3Request() const;

    CStr ObjectPath(const char* name) const;
    CStr KeyPath(const char* name) const;
    CStr ObjectURL(const char* name) const;
    // Date and authorization lines of a request of verb on the object,
    // then the extra lines; each line ends with CR LF.
    CStr SignedHeaders(const char* verb, const char* name, const char* extraHeaders) const;
};
