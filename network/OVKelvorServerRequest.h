#pragma once
// OVKelvorServerRequest: the plus-server client of online disks on Orvane.
// Its bodies hand the server each object's full address (https, storage
// host, storage path, container, encoded name) and the token headers of the
// disk's OVRequest; copies go through the plus server, which answers with a
// stream of progress characters.
//
// Ownership, thread safety: as KelvorServerRequest; every body carries a
// fresh date. Failures: 61 "xRemoteFileCopyFailed" when a copy failed on
// the server five times, 9 "xHTTPBadResult" for other answers than 200 and
// 201, 90 "xAssertFailed" when a storage request is not an OVRequest.

#include "network/KelvorServerRequest.h"

class OVRequest;

class OVKelvorServerRequest : public KelvorServerRequest {
public:
    OVKelvorServerRequest() = default;
    ~OVKelvorServerRequest() override;

    void SetStorageRequest(BaseStorageRequest* request) override;
    // The plus server copies source (in sourceRequest's container, this
    // disk's when null) to destination; progress gets the count of answer
    // bytes and may throw KDException to cancel.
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

    OVRequest* GetOVRequest() const;
    // "https://" + storage host + storage path + "/" + container + "/" + encoded name.
    CStr ObjectURL(const char* name) const;
    // Date and token lines, the extra lines, a default content type.
    CStr TokenHeaders(const char* extraHeaders) const;

private:
    static OVRequest* AsOVRequest(BaseStorageRequest* request);
    // One copy attempt's body: both addresses with their token headers.
    static CStr CopyBody(const CStr& sourceURL, OVRequest* source, const CStr& destinationURL, OVRequest* destination,
                         const char* extraHeaders);
};
