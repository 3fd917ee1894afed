// Delta update: the block table of the stored object, then the stream of
// literals and block references that rebuilds the new content on the server.
#include <algorithm>

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "network/BaseStorageRequest.h"
#include "network/KelvorServerRequest.h"
#include "network/StorageFailure.h"
#include "network/UpdateFileInfo.h"
#include "network/UpdateHashData.h"

namespace {

// The start-update answer as it arrives, and the caller's progress.
struct StartUpdateAnswer {
    KelvorServerRequest::ProgressCallback progress = nullptr;
    void* context = nullptr;
    CStr answer;             // bytes received so far
    int64_t announced = -1;  // the answer's Content-Length, -1 when unknown

    void Report() const {
        if (progress == nullptr) return;
        // Keeps the divisor at 1 or more when the length is unknown (-1) or zero.
        const int64_t total = std::max<int64_t>(1, announced);
        // Widened before the multiplication: 30,000,000 received bytes times 100 is 3,000,000,000,
        // more than a 32-bit int holds. 50 of 200 bytes reports 25.
        progress(int(int64_t(answer.GetLength()) * 100 / total), context);
    }
};

void OnStartUpdateData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* state = static_cast<StartUpdateAnswer*>(context.userData);
    state->answer.CoreAddChars(data, unsigned(length));
    state->announced = context.totalLength;
    state->Report();
}

void OnStartUpdateProgress(void* state) { static_cast<StartUpdateAnswer*>(state)->Report(); }

bool IsRetriedTransportFailure(const KDException& e) { return e.code == xSocketTimeout || e.code == xSendDisconnected; }

}  // namespace

// Fetches the block table that UpdateFile works from. OnStartUpdateData collects the answer in
// state, not in result. False means either a 403 or that FromStartUpdateAnswer returned false;
// other failures are thrown.
bool KelvorServerRequest::StartUpdate(const char* machineKey, const char* objectName, UpdateHashData* hashData,
                                      ProgressCallback progress, void* context) {
    const CStr path = BuildRequestPath("/kelvortools/startupdate", machineKey);
    KelvorHTTPResult result;
    StartUpdateAnswer state;
    state.progress = progress;
    state.context = context;
    for (int attempt = 1; attempt <= MaxAttempts; ++attempt) {
        // Bytes of a failed attempt must not stand in front of the next answer.
        state.answer.Empty();
        state.announced = -1;
        try {
            const CStr body = GetStartUpdatePostData(objectName);
            client.PostString(result, true, plusServer, path, nullptr, body, OnStartUpdateData, nullptr, &state,
                              StartUpdateTimeout, OnStartUpdateProgress, &state);
            ReportBandwidth(bwPlusClientRead, result.bytesReceived);
        } catch (KDException& e) {
            if (attempt < MaxAttempts && IsRetriedTransportFailure(e)) continue;
            KD_RETHROW(e);
        }
        // Of the answers, only a 500 is asked for again; after the last attempt it falls through
        // to the checks below and is thrown.
        if (result.status != 500 || attempt == MaxAttempts) break;
    }
    if (result.status == 403) return false;
    // Puts the streamed bytes where the length check, the error report and the parser look for
    // them.
    if (result.IsSuccess()) result.body = state.answer;
    if (!result.IsSuccess() || result.body.GetLength() <= 3) KD_THROW_BAD_RESULT("", result);
    return hashData->FromStartUpdateAnswer(result.body.GetString(), result.body.GetLength());
}

void KelvorServerRequest::GetNextUpdateData(UpdateFileInfo* info, bool first, bool& stop) {
    info->GenerateNext(first, stop);
}

// Sends the new content as a delta against the table in hashData. The post data must enter the
// outgoing buffer before the first GetNextUpdateData call, because it leads the stream of literals
// and block references.
void KelvorServerRequest::UpdateFile(const char* machineKey, const char* objectName, UpdateHashData* hashData,
                                     int64_t fileSize, HTTPReadCallback read, void* readContext, IdleCallback idle,
                                     void* idleContext, const char* extraHeaders, CStr& etag, bool compress,
                                     int64_t* bytesSent, bool& changed) {
    const CStr path = BuildRequestPath("/kelvortools/updatefile", machineKey);
    UpdateFileInfo info(this, hashData, fileSize, read, readContext);
    info.AddHeadersToOutgoingBuffer(GetUpdateFilePostData(objectName, hashData, fileSize, extraHeaders));
    bool stop = false;
    GetNextUpdateData(&info, true, stop);

    const int timeout = UploadBaseTimeout + int(fileSize / UploadTimeoutBytesPerSecond);
    KelvorHTTPResult result;
    RunWithRetry(
        [&] {
            // The body length is passed as -1, as the size of the delta is not known before it has
            // been generated.
            client.Put(result, true, plusServer, path, nullptr, -1, UpdateFileInfo::ReadBodyCallback, &info, 0, timeout,
                       compress, idle, idleContext);
            ReportBandwidth(bwPlusClientWrite, result.bytesSent);
        },
        result);
    // Stored before the status is examined, so the caller has the count even when the answer is
    // then refused. It is what the client sent, not the file size.
    if (bytesSent) *bytesSent = result.bytesSent;

    unsigned char md5[MD5Helper::DigestLength];
    if (result.status == 200 || result.status == 201) {
        info.FinalizeFileHash(md5);
        storageRequest->VerifyEtagHeaders(result.headers.GetString(), md5, nullptr);
        KelvorHTTP::ExtractEtagHeader(result.headers.GetString(), etag);
        changed = true;
    } else if (result.status == 304) {
        // A 304 means the stored object is unchanged, so the ETag is formed from the local MD5 in
        // place of a response header.
        info.FinalizeFileHash(md5);
        etag = GetHexString(md5, sizeof(md5));
        changed = false;
    } else {
        KD_THROW_BAD_RESULT("", result);
    }
}
