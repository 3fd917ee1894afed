/*
 * Builds the bodies that let the plus server work on stored objects itself. The getters turn
 * object names into full addresses, add token headers where the body carries them, and leave the
 * layout to the Format functions. Both parts are read from the storage request at call time, so an
 * OVRequest has to be set first. CopyFile runs a whole server-side copy: it posts the two
 * addresses, OnCopyData watches the answer stream, and a CopyUserData record carries count and
 * callback between them.
 */
#include "network/OVKelvorServerRequest.h"

#include <cstring>

#include "foundation/KDException.h"
#include "network/CopyUserData.h"
#include "network/OVRequest.h"
#include "network/ServerResumeData.h"
#include "network/StorageFailure.h"
#include "network/UpdateHashData.h"

OVKelvorServerRequest::~OVKelvorServerRequest() = default;

void OVKelvorServerRequest::SetStorageRequest(BaseStorageRequest* request) {
    // The type is not checked here; AsOVRequest checks it when a body or copy needs the request.
    KelvorServerRequest::SetStorageRequest(request);
}

OVRequest* OVKelvorServerRequest::AsOVRequest(BaseStorageRequest* request) {
    // The cast gives null for a null request as well as for one of another type, so both end in
    // the same exception.
    auto* ov = dynamic_cast<OVRequest*>(request);
    if (ov == nullptr) KD_THROW_MSG(xAssertFailed, "GetOVRequest() != NULL");
    return ov;
}

OVRequest* OVKelvorServerRequest::GetOVRequest() const { return AsOVRequest(GetStorageRequest()); }

CStr OVKelvorServerRequest::ObjectURL(const char* name) const { return GetOVRequest()->GetRequestPath(name, true); }

CStr OVKelvorServerRequest::TokenHeaders(const char* extraHeaders) const {
    return GetOVRequest()->GetHeaders(extraHeaders);
}

CStr OVKelvorServerRequest::GetStartUpdatePostData(const char* objectName) {
    return FormatStartUpdateBody(ObjectURL(objectName), TokenHeaders(nullptr));
}

CStr OVKelvorServerRequest::GetUpdateFilePostData(const char* objectName, UpdateHashData* hashData, int64_t fileSize,
                                                  const char* extraHeaders) {
    return FormatUpdateFileBody(hashData->GetUpdateKey(), fileSize, ObjectURL(objectName), TokenHeaders(extraHeaders));
}

// The body is the bare address of the resume object, without token headers.
CStr OVKelvorServerRequest::GetClearResumePostData(const char* resumeKey) { return ObjectURL(resumeKey); }

CStr OVKelvorServerRequest::GetStartResumePostData(const char* resumeKey, int64_t fileSize) {
    return FormatStartResumeBody(ObjectURL(resumeKey), fileSize);
}

CStr OVKelvorServerRequest::GetResumeUploadPostData(const char* resumeKey, const char* objectName,
                                                    ServerResumeData* resumeData, int64_t fileSize,
                                                    const char* extraHeaders) {
    // resumeData is read without a null check; its offset says where the upload goes on within
    // fileSize.
    return FormatResumeBlock(resumeData->resumeOffset, fileSize, ObjectURL(resumeKey), ObjectURL(objectName),
                             TokenHeaders(extraHeaders));
}

CStr OVKelvorServerRequest::GetUploadChunkPostData(int64_t chunkId, const char* chunkObjectName) {
    return FormatUploadChunkBody(chunkId, ObjectURL(chunkObjectName), TokenHeaders(nullptr));
}

CStr OVKelvorServerRequest::GetDownloadChunkPostData(const char* chunkObjectName, const CStr& instructions) {
    return FormatDownloadChunkBody(ObjectURL(chunkObjectName), TokenHeaders(nullptr), instructions);
}

namespace {

void ReportCopyProgress(const CopyUserData& data) {
    if (data.progress) data.progress(int(data.count), data.context);
}

// Runs for a piece of the copy answer. The piece is stored, counted and reported before it is
// searched, so progress already includes the bytes of a piece that then fails the copy.
void OnCopyData(const char* bytes, int length, const HTTPDataReceivedContext& context) {
    auto* data = static_cast<CopyUserData*>(context.userData);
    data->answer.CoreAddChars(bytes, unsigned(length));
    data->count += length;
    ReportCopyProgress(*data);
    // An "X" anywhere in the answer means the copy failed on the server. memchr works by length,
    // so the piece needs no terminating zero.
    if (std::memchr(bytes, 'X', size_t(length)) != nullptr) KD_THROW_MSG(xRemoteFileCopyFailed, "");
}

// Reports the unchanged count, which gives the caller's callback a further chance to throw and
// cancel without new answer bytes.
void OnCopyProgress(void* data) { ReportCopyProgress(*static_cast<CopyUserData*>(data)); }

}  // namespace

CStr OVKelvorServerRequest::CopyBody(const CStr& sourceURL, OVRequest* source, const CStr& destinationURL,
                                     OVRequest* destination, const char* extraHeaders) {
    // Header text that ends in the default content type already closes with a line break, so the
    // one added here leaves an empty line behind that header block. extraHeaders go to the
    // destination only.
    return CStr::FormatStatic("%s\r\n%s\r\n%s\r\n%s\r\n", sourceURL, source->GetHeaders(nullptr), destinationURL,
                              destination->GetHeaders(extraHeaders));
}

void OVKelvorServerRequest::CopyFile(const char* source, const char* destination, const char* extraHeaders,
                                     ProgressCallback progress, void* context, BaseStorageRequest* sourceRequest) {
    OVRequest* own = GetOVRequest();
    OVRequest* from = sourceRequest ? AsOVRequest(sourceRequest) : own;
    const CStr sourceURL = from->GetRequestPath(source, true);
    const CStr destinationURL = own->GetRequestPath(destination, true);
    const CStr path = BuildRequestPath("/kelvortools/copy", "");
    KelvorHTTPResult result;
    for (int attempt = 1; attempt <= MaxAttempts; ++attempt) {
        // A new record for each attempt keeps the answer and count of a failed try out of the next
        // one.
        CopyUserData data;
        data.progress = progress;
        data.context = context;
        try {
            // Built inside the loop so that a repeated attempt carries a fresh date and the
            // current token, while the two addresses stay as they were at the start.
            const CStr body = CopyBody(sourceURL, from, destinationURL, own, extraHeaders);
            client.PostString(result, true, GetPlusServer(), path, nullptr, body, OnCopyData, nullptr, &data,
                              CopyTimeout, OnCopyProgress, &data);
        } catch (KDException& e) {
            // A failed copy ("X") or a lost connection is tried again.
            if (attempt < MaxAttempts && (e.IsConnectionException() || e.code == xRemoteFileCopyFailed)) continue;
            // Reached by errors of other kinds, such as a cancel thrown from the progress
            // callback, and by the last attempt's failure.
            KD_RETHROW(e);
        }
        // Only status 500 is worth another try. The last attempt leaves the loop with its 500,
        // which the check below turns into an exception.
        if (result.status != 500 || attempt == MaxAttempts) break;
    }
    if (result.status != 200 && result.status != 201) KD_THROW_BAD_RESULT("", result);
}
