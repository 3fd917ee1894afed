/*
 * Builds the post bodies that let the plus server make S3 requests itself, without holding the
 * keys. Each body pairs an object's address with headers signed for one verb and that same path,
 * and the Format functions of the base class lay out the text. All of it rests on the S3Request
 * set through SetStorageRequest, which must have its bucket and keys before a body is asked for.
 * Copies take another path and go straight to the storage request.
 */
#include "network/S3KelvorServerRequest.h"

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "network/S3Request.h"
#include "network/ServerResumeData.h"
#include "network/UpdateHashData.h"

S3KelvorServerRequest::~S3KelvorServerRequest() = default;

void S3KelvorServerRequest::SetStorageRequest(BaseStorageRequest* request) {
    // The type is not checked here but at each use, in GetS3Request.
    KelvorServerRequest::SetStorageRequest(request);
}

S3Request* S3KelvorServerRequest::GetS3Request() const {
    // The cast also gives null when no request has been set, so both cases end in the same
    // exception.
    auto* request = dynamic_cast<S3Request*>(GetStorageRequest());
    if (request == nullptr) KD_THROW_MSG(xAssertFailed, "GetS3Request() != NULL");
    return request;
}

CStr S3KelvorServerRequest::ObjectPath(const char* name) const {
    // The resource prefix is already encoded, so only the name is encoded here. Safe set and hex
    // case differ from those of S3Request::ObjectPath, so the two are not interchangeable: the
    // signature covers the path exactly as written.
    return GetS3Request()->GetResourcePrefix() + URLEncode(name, false, false, kURLSafeGeneral, kURLHexLower);
}

CStr S3KelvorServerRequest::KeyPath(const char* name) const {
    // The name "a b/c" becomes "a+b%2fc" here, but "a%20b/c" in ObjectPath.
    return GetS3Request()->GetResourcePrefix() + URLEncode(name, true, true, kURLSafeGeneral, kURLHexLower);
}

CStr S3KelvorServerRequest::ObjectURL(const char* name) const {
    S3Request* s3 = GetS3Request();
    if (s3->IsPathStyle()) return ObjectPath(name);
    return "http://" + s3->GetHost() + ObjectPath(name);
}

CStr S3KelvorServerRequest::SignedHeaders(const char* verb, const char* name, const char* extraHeaders) const {
    S3Request* s3 = GetS3Request();
    // Signs the same ObjectPath that ObjectURL puts in the address; if one changes without the
    // other, the signature no longer fits the request.
    return s3->GetHeaders(s3->GetHost(), verb, ObjectPath(name), nullptr, s3->IsPathStyle(), extraHeaders, nullptr);
}

CStr S3KelvorServerRequest::GetStartUpdatePostData(const char* objectName) {
    return FormatStartUpdateBody(ObjectURL(objectName), SignedHeaders("GET", objectName, nullptr));
}

CStr S3KelvorServerRequest::GetUpdateFilePostData(const char* objectName, UpdateHashData* hashData, int64_t fileSize,
                                                  const char* extraHeaders) {
    // The extra headers take part in the signing, so they must be complete at this point.
    return FormatUpdateFileBody(hashData->GetUpdateKey(), fileSize, ObjectURL(objectName),
                                SignedHeaders("PUT", objectName, extraHeaders));
}

CStr S3KelvorServerRequest::GetClearResumePostData(const char* resumeKey) { return KeyPath(resumeKey); }

CStr S3KelvorServerRequest::GetStartResumePostData(const char* resumeKey, int64_t fileSize) {
    return FormatStartResumeBody(KeyPath(resumeKey), fileSize);
}

CStr S3KelvorServerRequest::GetResumeUploadPostData(const char* resumeKey, const char* objectName,
                                                    ServerResumeData* resumeData, int64_t fileSize,
                                                    const char* extraHeaders) {
    // The address and signature name the object being written, while the resume key travels only
    // as a key path.
    return FormatResumeBlock(resumeData->resumeOffset, fileSize, KeyPath(resumeKey), ObjectURL(objectName),
                             SignedHeaders("PUT", objectName, extraHeaders));
}

CStr S3KelvorServerRequest::GetUploadChunkPostData(int64_t chunkId, const char* chunkObjectName) {
    return FormatUploadChunkBody(chunkId, ObjectURL(chunkObjectName), SignedHeaders("PUT", chunkObjectName, nullptr));
}

CStr S3KelvorServerRequest::GetDownloadChunkPostData(const char* chunkObjectName, const CStr& instructions) {
    return FormatDownloadChunkBody(ObjectURL(chunkObjectName), SignedHeaders("GET", chunkObjectName, nullptr),
                                   instructions);
}

namespace {

// The caller's progress, called with -1 from the storage copy's progress.
struct CopyProgressAdapter {
    KelvorServerRequest::ProgressCallback progress;
    void* context;
};

void OnCopyProgress(void* p) {
    auto* adapter = static_cast<CopyProgressAdapter*>(p);
    if (adapter->progress) adapter->progress(-1, adapter->context);
}

}  // namespace

void S3KelvorServerRequest::CopyFile(const char* source, const char* destination, const char* extraHeaders,
                                     ProgressCallback progress, void* context, BaseStorageRequest* sourceRequest) {
    // The adapter lives in this stack frame, so its pointer is valid only until CopyFile returns.
    CopyProgressAdapter adapter{progress, context};
    GetS3Request()->CopyFile(source, destination, extraHeaders, OnCopyProgress, &adapter, sourceRequest);
}
