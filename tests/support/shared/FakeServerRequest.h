#pragma once
// FakeServerRequest: a plus-server client whose server-side copies happen
// inside a MemoryStorageRequest, for tests of the bulk disk's fast copies
// without a plus server. A copy reports 0, 50 and 100 percent through the
// caller's progress callback (which may throw to cancel), then copies the
// object in the store with the header lines it was given. FailCopies makes
// the next copies fail with a code (61 "xRemoteFileCopyFailed", 88
// "xNotSupported", ...) or with an HTTP status (code 9). The request bodies
// of the other plus-server operations are not needed here and throw 88.
//
// Ownership: the store is the test's and must outlive the request.
// Thread safety: every call may come from any thread.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/KDExceptionCode.h"
#include "network/KelvorServerRequest.h"
#include "tests/support/shared/MemoryStorageRequest.h"

class FakeServerRequest : public KelvorServerRequest {
public:
    // One copy as the fake saw it.
    struct Copy {
        std::string source;
        std::string destination;
        std::string headers;  // the header lines handed in
    };

    explicit FakeServerRequest(MemoryStorageRequest& store);

    // The next count copies fail (-1: every copy from now on): with code, or
    // with code 9 and status when status > 0.
    void FailCopies(int count, KDExceptionCode code, int status = 0);
    std::vector<Copy> Copies() const;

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

private:
    MemoryStorageRequest& store_;  // where the copies happen; the test's
    mutable std::mutex lock_;      // guards the fields below
    int failuresLeft_ = 0;         // -1: every copy fails
    KDExceptionCode failCode_ = xRemoteFileCopyFailed;
    int failStatus_ = 0;        // > 0: fail as an HTTP answer
    std::vector<Copy> copies_;  // every copy asked for
};
