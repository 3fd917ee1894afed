#pragma once
// KelvorLogger: writes the operation logs the front end shows and serves them
// through the "logger." methods. In its folder (always ending in '/'):
//   daily-YYYYMMDD.csv  one line per interactive operation (local date)
//   backup-<run>.csv    one line per operation of a backup run
//   backuplog.csv       one summary line per finished run
// Old daily and run logs and old summaries expire after the log duration.
//
// Duration: 0 writes nothing (loggers made by "logger.Create" only read);
// 2147483647 never expires anything.
//
// Ownership: owns its open files; returned lists belong to the caller.
// Thread safety: any thread; one lock guards the files and the open-file
// table. Lines are formatted outside the lock and buffered; FlushLogs, a
// closed file and every read of a log write them out.
// Failures: writing never fails the caller (a log that cannot be opened is
// skipped). HandleMethodCall throws 114 "xMethodNotFound" for other methods
// and the parameter errors of KXRParameterized.
// Time: wall time from the injected clock, dates in the local time zone.

#include <cstdint>
#include <map>
#include <memory>

#include "diskcore/IKDLogger.h"
#include "diskcore/OperationType.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "xmlrpc/KXRCallable.h"

class KelvorLogger : public IKDLogger, public KXRCallable {
public:
    static constexpr int kNeverExpire = 2147483647;

    explicit KelvorLogger(int durationDays, std::shared_ptr<KDClock> clock = KDClock::System());
    ~KelvorLogger() override;
    KelvorLogger(const KelvorLogger&) = delete;
    KelvorLogger& operator=(const KelvorLogger&) = delete;

    // Stores the folder ('/' added), creates it when its volume is mounted and
    // closes every open log (runs going on write nothing more).
    void SetLogDirectory(const char* folder);
    CStr GetLogDirectory() const;
    void SetLogDuration(int days);

    // Listings are never logged.
    static bool WantToLog(OperationType type) { return type != GetDirectoryListing; }

    // Log id 0: today's daily log; another id: that run's log, when it has one.
    void LogOperation(int logId, OperationType type, const char* bucket, const char* path, int64_t fileSize,
                      int64_t transferred, int64_t startTime, int32_t duration, const char* result,
                      const char* details);
    // A new run id (the time, or the last id + 1), after an expiry pass and
    // with its log open; -1 with duration 0 or when the log cannot be opened.
    int StartBackupJob();
    // Closes the run's log and appends its summary line.
    void FinishBackupJob(int runId, int64_t startTime, int32_t duration, const char* bucket, int32_t totalFileCount,
                         int64_t totalBackupSize, int32_t backupFileCount, int64_t backupFileSize, int32_t errorCount,
                         const char* result, const char* jobName);
    void FlushLogs();
    // One expiry pass: old daily and run logs are deleted, old summaries
    // dropped by an atomic rewrite of the summary log.
    void CheckLogExpiration();

    time_t GetLastModifiedTime() override;
    std::unique_ptr<LogFileList> EnumerateOperationLogFiles() override;
    std::unique_ptr<OperationLog> LoadOperationLog(const char* name) override;
    std::unique_ptr<BackupLogList> LoadBackupLog() override;
    std::unique_ptr<OperationLog> LoadBackupOperationLog(int runId) override;

    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) override;

    // The "logger.LoadBackupLog" answer.
    CStr BackupLogXML();

private:
    class LogFile;  // an appending file with its line buffer

    // Requires lock_. Today's daily log (opened, and expiry run, on a day change); null when not open.
    LogFile* OpenOperationLogFile();
    // Requires lock_.
    void CloseLogs();
    void ExpireFiles(int64_t now, int64_t limit);
    void ExpireSummaries(int64_t now, int64_t limit);
    CStr SummaryPath() const;

    mutable KFastMutex lock_;                          // the logger lock: everything below
    CStr folder_;                                      // ends with '/'; empty: none set
    std::unique_ptr<LogFile> daily_;                   // today's daily log or null
    std::map<int, std::unique_ptr<LogFile>> runLogs_;  // open run logs by run id
    int day_ = 0;                                      // day of daily_: year*65536 + month*256 + day (tm fields)
    int duration_;                                     // days; 0 no logging, kNeverExpire no expiry
    int lastRunId_ = 0;                                // the last run id handed out
    std::shared_ptr<KDClock> clock_;                   // wall time
};
