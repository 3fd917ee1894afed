#pragma once
// BackupUtil: the reports of backup runs to the maker's backup-reporting
// service and the backup events sent to its report-events service. Both are
// fire-and-forget for the backup: every failure is logged, never thrown
// (except the assertion on a missing backup id), and never fails a run.
//
// A report is a POST whose query carries the run's totals and whose body is
// either empty or, when the run changed or failed something and the job asks
// for it, the run's CSV log zipped as "backup.csv". The archive is written
// beside the log and deleted after the submission, whatever its outcome.
//
// Thread safety: runs on the calling job's thread; each call has its own HTTP
// client. The semaphore is the job's stop signal: a pause between attempts
// waits on it and posts back a signal it took, so the job still sees it.

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "foundation/CStr.h"
#include "foundation/KSemaphore.h"
#include "network/AbortOperationReason.h"

class BackupUtil {
public:
    static constexpr int kReportAttempts = 4;
    static constexpr int kReportPauseMs = 5000;
    static constexpr int kRequestTimeout = 30;

    // Builds and submits the report of one run. With attachLog and new files
    // or errors the log "<dataDirectory>logs/backup-<backupId>.csv" is zipped
    // first (a backupId of 0 is then code 90 "usedBackupID != 0"); when that
    // fails the failure is logged and no report is sent. An empty
    // computerName stands for this machine's host name.
    static void PrepareAndSubmitReport(const CStr& bucketName, const CStr& jobName, const CStr& dataDirectory,
                                       const CStr& loginTicket, const CStr& proxy, bool attachLog, int32_t backupId,
                                       int64_t startTime, int32_t duration, int32_t totalFiles, int64_t totalBytes,
                                       int32_t totalNewFiles, int64_t totalNewBytes, int32_t totalErrors,
                                       const char* result, KSemaphore& semaphore,
                                       const std::atomic<AbortOperationReason>& abortReason, const CStr& computerName);

    // "/services/submitbackupreport.ashx?loginticket=...&result=..." with the
    // texts URL-encoded (blank "+", '/' "%2f", lower-case hexadecimal).
    static CStr CreateBackupReportUrl(const CStr& loginTicket, const CStr& bucketName, const CStr& jobName,
                                      int64_t startTime, int32_t duration, int32_t totalFiles, int64_t totalBytes,
                                      int32_t totalNewFiles, int64_t totalNewBytes, int32_t totalErrors,
                                      const char* result, const CStr& computerName);

    // Sends the report: up to four attempts while the job is not canceled,
    // each after a pause of up to 5 s on semaphore (none while an abort reason
    // is set). file is the open archive (posted whole) or null for an empty
    // body; it is closed and zipPath deleted at the end.
    static void SubmitReport(const CStr& proxy, const CStr& url, const CStr& zipPath, FILE* file, KSemaphore& semaphore,
                             const std::atomic<AbortOperationReason>& abortReason);

    // "/api/event?tag=...&message=..." (URL-encoded), then NotifyBackupEvent.
    static void ReportBackupEvent(const CStr& proxy, const CStr& tag, const CStr& message, const CStr& body);
    // One POST of the JSON body to the report-events service; the answer is not
    // examined and a failure is only logged.
    static void NotifyBackupEvent(const CStr& proxy, const CStr& path, const CStr& body);

    // The URL encoding of the texts of both requests.
    static CStr EncodeQueryValue(const char* text);
};
