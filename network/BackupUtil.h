#pragma once
// BackupUtil: what the backup jobs and the advanced disk share about backups.
//
// Reports: the reports of backup runs to the maker's backup-reporting
// service and the backup events sent to its report-events service. Both are
// fire-and-forget for the backup: every failure is logged, never thrown
// (except the assertion on a missing backup id), and never fails a run.
//
// A report is a POST whose query carries the run's totals and whose body is
// either empty or, when the run changed or failed something and the job asks
// for it, the run's CSV log zipped as "backup.csv". The archive is written
// beside the log and deleted after the submission, whatever its outcome.
//
// Vault names: the object names of a backup vault in an online disk's
// bucket (ids and part numbers zero-padded to 10 digits):
//   BACKUPS/<vault>/DB|GC/<id>[/<part>]   database or journal, part 0 bare
//   BACKUPS/<vault>/CHUNKS/<chunk id>     chunk
//   BACKUPS/NAMES/<vault>.<config>.<machine>.<computer name>[.<time stamp>]
// The computer name is Base64 in the name-safe alphabet, so the name object
// splits cleanly at its dots.
//
// Schedules: the next run of a job from its "schedule" settings, in local
// time (TZ). Daily and weekly jobs run at their clock time on every day,
// days of a daylight-saving change included: a time the change skips runs
// as far after the change as it lies after its start, and a time that
// occurs twice runs at its first occurrence only. Jobs every 5 or 15 minutes
// or hourly run every interval of real time on the grid through the
// configured time. Six-hourly jobs run at the four clock times of the grid
// through the configured time on every day, with the same two rules. All
// times are seconds since 1970 in 64 bits.
//
// Thread safety: reports run on the calling job's thread; each call has its
// own HTTP client. The semaphore is the job's stop signal: a pause between
// attempts waits on it and posts back a signal it took, so the job still
// sees it. Names and schedules hold no state; schedules read the process's
// time zone (tzset is the caller's business).

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "foundation/CStr.h"
#include "foundation/KSemaphore.h"
#include "network/AbortOperationReason.h"
#include "network/BackupDatabaseType.h"

class BackupJobConfig;
class BucketConfig;
class KDClock;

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

    // --- vault object names ---

    // "DB" or "GC"; another value is code 90.
    static const char* GetBackupDatabaseFolder(BackupDatabaseType type);
    // "BACKUPS/<vault>/DB/" or ".../GC/": the listing prefix of a vault's
    // databases or journals.
    static CStr GetBackupDatabasesObjectPrefix(const char* vault, BackupDatabaseType type);
    // "BACKUPS/<vault>/DB/<id>/": the listing prefix of parts 1 and up.
    static CStr GetBackupDBExtraBlocksObjectPrefix(const char* vault, int backupId, BackupDatabaseType type);
    // Part 0 without a suffix, part n with "/<n>"; a negative part is code 90
    // "blockIndex > -1".
    static CStr GetBackupDBObjectName(const char* vault, int backupId, BackupDatabaseType type, int part);
    static CStr GetBackupChunkObjectName(const char* vault, int64_t chunkId);
    // The vault's name object; the time stamp becomes a fifth field only
    // when it is above 0.
    static CStr GetBackupInfoObjectName(const char* vault, const char* configGUID, const char* machineId,
                                        const char* computerName, int64_t timeStamp);
    // The backup id of a database or journal name: split at '/' into at most
    // five fields (empty ones count, the fifth takes the rest); with four or
    // five the fourth is the id. Another count, or a fourth field that is not
    // 1 to 10 decimal digits within int, is code 13 "Invalid backup db name: %s".
    static int GetBackupID(const CStr& objectName);

    // --- schedules (config null: no schedule) ---

    // Local midnight of t's day; for a weekly job with a weekday of 0 to 6,
    // of that weekday in t's week (Sunday to Saturday).
    static int64_t GetMidnightSeconds(const BackupJobConfig* config, int64_t t);
    // Seconds from midnight (as GetMidnightSeconds answers it) to the
    // configured clock time of that day: 22 or 24 hours for 23:00 on the days
    // of a change, 23 hours otherwise.
    static int64_t GetStartTimeOfDay(const BackupJobConfig* config, int64_t midnight);
    // 300, 900, 3600, 21600 for intervals 1 to 4; otherwise.
    static int64_t GetIntervalSeconds(const BackupJobConfig* config, int64_t otherwise);
    // The first run strictly after t; 0 when the job has no valid schedule
    // (interval outside 1 to 6, hour outside 0 to 23, minute outside 0 to 59,
    // a weekly job's weekday outside 0 to 6).
    static int64_t CalculateNextBackupTime(const BackupJobConfig* config, int64_t t);
    // The same, after the clock's wall time.
    static int64_t CalculateNextBackupTime(const BackupJobConfig* config, KDClock& clock);

    // --- network shares: a local folder needs no connection, and network
    // shares are not connected on this platform ---

    // Sets connected to false.
    static void ConnectIfNetworkShare(const CStr& path, BucketConfig* bucket, bool& connected);
    static void ConnectIfNetworkShare(const CStr& path, BackupJobConfig* job, bool& connected);
    // False.
    static bool ImpersonateNetworkUserForBackupDir(CStr path, BackupJobConfig* job);
    // Code 88 "xNotSupported" with an empty message.
    static bool NetAddConnectionForBackupDir(CStr path, BackupJobConfig* job, CStr& error);
    // Tries the connection, falls back to impersonation: false here.
    static bool ConnectIfNetworkShareHelper(const CStr& path, BackupJobConfig* job);
};
