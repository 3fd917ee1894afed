// Reports of backup runs.
#include <cstdio>
#include <memory>

#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "foundation/KelvorPortHost.h"
#include "foundation/KelvorZipUtil.h"
#include "network/BackupUtil.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"

namespace {

// Closes the stream when a FileHandle goes away. A unique_ptr does not call its deleter for null,
// so a report without an archive needs no special case.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// The directory may come with or without its final slash: "/data" with id 7 gives
// "/data/logs/backup-7.csv", and so does "/data/". An empty directory gives the relative path
// "logs/backup-7.csv".
CStr RunLogPath(const CStr& dataDirectory, int32_t backupId) {
    CStr directory = dataDirectory;
    if (directory.NotEmpty() && !directory.EndsWith('/')) directory += '/';
    directory += "logs";
    return CStr::FormatStatic("%s/backup-%d.csv", directory.GetString(), backupId);
}

// One attempt; a status other than 200 is a failure.
void SendReport(const CStr& proxy, const CStr& url, FILE* file) {
    // Each attempt has a client of its own, so no state of a failed exchange reaches the next one.
    KelvorHTTP http;
    http.SetProxyServer(proxy);
    KelvorHTTPResult result;
    const CStr host = KDEndpoints::Get(KDEndpoint::BackupReports);
    if (file != nullptr)
        http.PostFile(result, true, host, url, nullptr, file, BackupUtil::kRequestTimeout);
    else
        http.PostString(result, true, host, url, nullptr, CStr(), BackupUtil::kRequestTimeout);
    // This exception is what makes the loop in SubmitReport try again; it carries the answer's
    // status, headers and body for the log.
    if (result.status != 200)
        throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Backup report failed",
                          result.status, result.headers, result.body);
}

// The pause between attempts: an interruptible wait whose signal stays for the job.
void PauseBeforeRetry(KSemaphore& semaphore, const std::atomic<AbortOperationReason>& abortReason) {
    // With an abort reason set there is no wait at all. SubmitReport stops its loop only for
    // aorCanceled, so under another reason the remaining attempts follow each other directly.
    if (abortReason.load() != aorNone) return;
    // A successful wait has consumed the signal and cut the pause short. Without the Post the job
    // would miss its own stop request.
    if (semaphore.TimedWait(BackupUtil::kReportPauseMs)) semaphore.Post(1);
}

}  // namespace

CStr BackupUtil::EncodeQueryValue(const char* text) {
    return URLEncode(text, true, true, kURLSafeGeneral, kURLHexLower);
}

CStr BackupUtil::CreateBackupReportUrl(const CStr& loginTicket, const CStr& bucketName, const CStr& jobName,
                                       int64_t startTime, int32_t duration, int32_t totalFiles, int64_t totalBytes,
                                       int32_t totalNewFiles, int64_t totalNewBytes, int32_t totalErrors,
                                       const char* result, const CStr& computerName) {
    const CStr computer = computerName.NotEmpty() ? computerName : GetComputerNameUTF8();
    CStr url("/services/submitbackupreport.ashx?loginticket=");
    url += EncodeQueryValue(loginTicket);
    // Encoded text goes in as an argument, not as part of the format, because its percent signs
    // would be read as conversions. The temporary lives to the end of the statement, which keeps
    // the GetString pointer valid.
    url.AppendFormat("&bucketname=%s", EncodeQueryValue(bucketName).GetString());
    url.AppendFormat("&jobname=%s", EncodeQueryValue(jobName).GetString());
    url.AppendFormat("&computername=%s", EncodeQueryValue(computer).GetString());
    // The cast makes the argument match %lld also where int64_t is a plain long.
    url.AppendFormat("&starttime=%lld", static_cast<long long>(startTime));
    url.AppendFormat("&duration=%d", duration);
    url.AppendFormat("&totalfiles=%d", totalFiles);
    url.AppendFormat("&totalbytes=%lld", static_cast<long long>(totalBytes));
    url.AppendFormat("&totalnewfiles=%d", totalNewFiles);
    url.AppendFormat("&totalnewbytes=%lld", static_cast<long long>(totalNewBytes));
    url.AppendFormat("&totalerrors=%d", totalErrors);
    url.AppendFormat("&result=%s", EncodeQueryValue(result).GetString());
    return url;
}

void BackupUtil::PrepareAndSubmitReport(const CStr& bucketName, const CStr& jobName, const CStr& dataDirectory,
                                        const CStr& loginTicket, const CStr& proxy, bool attachLog, int32_t backupId,
                                        int64_t startTime, int32_t duration, int32_t totalFiles, int64_t totalBytes,
                                        int32_t totalNewFiles, int64_t totalNewBytes, int32_t totalErrors,
                                        const char* result, KSemaphore& semaphore,
                                        const std::atomic<AbortOperationReason>& abortReason,
                                        const CStr& computerName) {
    CStr archive;
    FileHandle file;
    // With attachLog set, 0 new files and 2 errors still attach the log; 0 and 0 skip this block,
    // leaving file null and archive empty, so the report goes out with an empty body.
    if (attachLog && (totalNewFiles > 0 || totalErrors > 0)) {
        // Thrown outside the try block, so it reaches the caller, unlike the compression failures
        // below.
        if (backupId == 0) KD_THROW_MSG(xAssertFailed, "usedBackupID != 0");
        const CStr log = RunLogPath(dataDirectory, backupId);
        archive = log + ".zip";
        try {
            // A non-zero return becomes an exception for the handler right below, which logs it
            // and ends the call before a report is sent.
            if (ZipSingleFile(log, "backup.csv", archive, "backup log file for reporting") != 0) {
                std::remove(archive);
                KD_THROW(xFileWriteFailed, "Error compressing %s", log.GetString());
            }
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 1)
                ExternDebugPrintException(etError, e, "Error occurred while compressing backup log");
            return;
        }
        file.reset(std::fopen(archive, "rb"));
        if (!file) {
            // SubmitReport normally deletes the archive, but this path returns before reaching it.
            std::remove(archive);
            if (kelvorDebugLevel.load() > 1)
                ExternDebugPrint("Error occurred while compressing backup log: cannot open %s", archive.GetString());
            return;
        }
    }
    const CStr url = CreateBackupReportUrl(loginTicket, bucketName, jobName, startTime, duration, totalFiles,
                                           totalBytes, totalNewFiles, totalNewBytes, totalErrors, result, computerName);
    // SubmitReport becomes the owner of the stream and closes it, hence release() and not get(),
    // which would close it twice. The URL is built beforehand so that an exception there still
    // closes the file here.
    SubmitReport(proxy, url, archive, file.release(), semaphore, abortReason);
}

void BackupUtil::SubmitReport(const CStr& proxy, const CStr& url, const CStr& zipPath, FILE* file,
                              KSemaphore& semaphore, const std::atomic<AbortOperationReason>& abortReason) {
    FileHandle archive(file);
    // Noted separately because the handle is already empty when the deletion is decided.
    const bool hadArchive = file != nullptr;
    // Ends on success, on the last failure or on cancellation; a job canceled beforehand sends
    // nothing but still gets the cleanup below. With 4 attempts there are at most 3 pauses of 5 s,
    // so 15 s of waiting besides the requests.
    for (int attempt = 1; abortReason.load() != aorCanceled; ++attempt) {
        try {
            // A failed attempt may have left the position in mid-file; the next one must post the
            // archive from its first byte.
            if (archive) std::rewind(archive.get());
            SendReport(proxy, url, archive.get());
            break;
        } catch (KDException& e) {
            // Tested before the pause, so no wait follows the last failure. Earlier failures are
            // not logged, and the exception ends here so that a lost report does not fail the run.
            if (attempt == kReportAttempts) {
                if (kelvorDebugLevel.load() > 2)
                    ExternDebugPrintException(etError, e, "Error while submitting backup report");
                break;
            }
        }
        PauseBeforeRetry(semaphore, abortReason);
    }
    // Closed before the deletion, since C leaves removing an open file to the implementation.
    archive.reset();
    if (hadArchive && zipPath.NotEmpty()) std::remove(zipPath);
}
