// Resumed uploads: what the server holds, the check of the local file's
// start against it, and the upload of the rest.
#include <algorithm>

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "foundation/KXMLDoc.h"
#include "foundation/MD5Helper.h"
#include "network/BaseStorageRequest.h"
#include "network/KelvorServerRequest.h"
#include "network/ResumeFileInfo.h"
#include "network/ServerResumeData.h"
#include "network/StorageFailure.h"

// Asks the server how much of an interrupted upload it holds and fills resumeData from the answer.
// Timeouts, send disconnects and status 500 are retried at once, while a 403 is retried after a
// pause; other failures are thrown without another attempt.
void KelvorServerRequest::StartResume(const char* machineKey, const char* resumeKey, int64_t fileSize,
                                      ServerResumeData* resumeData) {
    KelvorHTTPResult result;
    for (int attempt = 1; attempt <= MaxAttempts; ++attempt) {
        const bool last = attempt == MaxAttempts;
        try {
            const CStr path = BuildRequestPath("/kelvortools/startresume", machineKey);
            const CStr body = GetStartResumePostData(resumeKey, fileSize);
            client.PostString(result, true, plusServer, path, nullptr, body, ResumeTimeout);
        } catch (KDException& e) {
            if (!last && (e.code == xSocketTimeout || e.code == xSendDisconnected)) continue;
            // An exception can leave a 403 in result, which then counts as the same refusal as the
            // 403 answer below; with another status it goes to the caller.
            if (result.status != 403) KD_RETHROW(e);
            if (!last) Pause(RefusalPauseMs);
            continue;
        }
        if (result.status == 500 && !last) continue;
        if (result.status == 403) {
            // The server is still busy with the upload that was interrupted.
            if (!last) Pause(RefusalPauseMs);
            continue;
        }
        if (!result.IsSuccess()) KD_THROW_BAD_RESULT("", result);
        break;
    }
    // Set before the body is looked at, so a successful answer with an empty body means that the
    // upload starts at byte 0.
    resumeData->resumeOffset = 0;
    if (result.body.IsEmpty()) return;
    KXMLDoc doc;
    if (doc.ParseDocument(result.body.GetString(), result.body.GetLength(), false) != 1)
        KD_THROW(xXMLParseFailed, "Failed to parse resume server data (%s): %s", doc.GetErrorString(), result.body);
    if (!resumeData->UpdateFromServerXML(&doc))
        KD_THROW(xMissingResumeOffset, "Invalid resume server data (%s): %s", doc.GetErrorString(), result.body);
}

// Reads the part the server already holds from the local file without sending it. This moves the
// reader to the resume offset, and hashing the bytes on the way lets the final hash cover the
// whole file.
void KelvorServerRequest::SkipResumedPart(ResumeFileInfo& info) {
    char scratch[ResumeSkipPiece];
    while (info.GetBytesToSkip() > 0) {
        // The last read is cut to what is left: with 10 bytes to go and a larger scratch buffer,
        // only 10 are asked for, so no byte beyond the offset is consumed.
        const int wanted = int(std::min<int64_t>(ResumeSkipPiece, info.GetBytesToSkip()));
        int got = 0;
        // A reader that answers true without bytes would loop for ever.
        if (!info.ReadFile(scratch, &got, wanted) || got <= 0 || got > wanted)
            KD_THROW_MSG(xInsufficientData, "Insufficient resume discard data");
        info.UpdateFileHash(scratch, got);
        info.Skipped(got);
    }
    if (info.GetExpectedHash().IsEmpty()) return;
    unsigned char md5[MD5Helper::DigestLength];
    // Works on a copy because ResumeUpload finalises the file hash once the rest has been sent.
    info.FinalizeHashCopy(md5);
    if (GetHexString(md5, sizeof(md5)).CompareNoCase(info.GetExpectedHash()) != 0)
        KD_THROW_MSG(xResumeDataMismatch, "Local file different from server resume data");
}

void KelvorServerRequest::ClearResume(const char* machineKey, const char* resumeKey) {
    const CStr path = BuildRequestPath("/kelvortools/clearresumeupload", machineKey);
    KelvorHTTPResult result;
    RunWithRetry(
        [&] {
            client.PostString(result, true, plusServer, path, nullptr, GetClearResumePostData(resumeKey),
                              ResumeTimeout);
        },
        result);
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("", result);
}

// Checks the local file's start, sends the leading block and the rest of the file in one PUT, then
// hands the MD5 of the complete file to the ETag check.
void KelvorServerRequest::ResumeUpload(const char* machineKey, const char* resumeKey, const char* objectName,
                                       ServerResumeData* resumeData, int64_t fileSize, HTTPReadCallback read,
                                       void* readContext, IdleCallback idle, void* idleContext,
                                       const char* extraHeaders, CStr& etag, bool compress, int64_t* bytesUploaded) {
    const CStr path = BuildRequestPath("/kelvortools/resumeupload2", machineKey);
    const int64_t resumeOffset = resumeData->resumeOffset;
    // The server holds more than the file has: the body length would come out
    // shorter than its own leading block.
    if (resumeOffset > fileSize) KD_THROW_MSG(xInsufficientData, "Insufficient resume discard data");
    ResumeFileInfo info(read, readContext, resumeOffset, resumeData->currentHash,
                        GetResumeUploadPostData(resumeKey, objectName, resumeData, fileSize, extraHeaders));
    // Time is added for the part already held: an offset of ten times UploadTimeoutBytesPerSecond
    // adds 10 to the base.
    const int timeout = UploadBaseTimeout + int(resumeOffset / UploadTimeoutBytesPerSecond);
    try {
        SkipResumedPart(info);
    } catch (KDException& e) {
        // The server's partial upload is of another file: drop it, so the
        // next attempt starts afresh.
        if (e.code == xResumeDataMismatch) ClearResume(machineKey, resumeKey);
        // The caller sees the original failure, unless ClearResume itself throws, in which case
        // that exception leaves instead.
        KD_RETHROW(e);
    }

    // The body is the prefix plus the bytes not yet held: a file of 1000, a prefix of 200 and an
    // offset of 400 give 800.
    const int64_t length = fileSize + int64_t(info.GetPrefix().GetLength()) - resumeOffset;
    KelvorHTTPResult result;
    RunWithRetry(
        [&] {
            client.Put(result, true, plusServer, path, nullptr, length, ResumeFileInfo::ReadBodyCallback, &info, 0,
                       timeout, compress, idle, idleContext);
            ReportBandwidth(bwPlusClientWrite, result.bytesSent);
        },
        result);
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("", result);
    // Counts file bytes only, without the prefix: 600 for the sizes 1000, 200 and 400.
    if (bytesUploaded) *bytesUploaded = fileSize - resumeOffset;
    unsigned char md5[MD5Helper::DigestLength];
    info.FinalizeFileHash(md5);
    storageRequest->VerifyEtagHeaders(result.headers.GetString(), md5, nullptr);
    KelvorHTTP::ExtractEtagHeader(result.headers.GetString(), etag);
}
