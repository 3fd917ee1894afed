#pragma once
// IKDLogger: what readers of the operation logs need (the front end's
// "logger." methods, the manager's summary methods).
//
// Ownership: every returned list belongs to the caller. Thread safety: as the
// implementation (KelvorLogger: any thread).

#include <ctime>
#include <memory>

#include "diskcore/BackupLog.h"
#include "diskcore/OperationLog.h"
#include "foundation/KFastMutex.h"
#include "foundation/KFoundFile.h"
#include "foundation/KelvorList.h"

// A listing of log files that owns its records.
class LogFileList : public KelvorList<KFoundFile, KNullMutex, 0> {
public:
    ~LogFileList() override { Clear(true); }
};

class IKDLogger {
public:
    virtual ~IKDLogger() = default;
    // Modification time of the summary log (0 when there is none).
    virtual time_t GetLastModifiedTime() = 0;
    // The daily logs, sorted by name.
    virtual std::unique_ptr<LogFileList> EnumerateOperationLogFiles() = 0;
    // The named log of the folder; empty when it cannot be read or the name is not a plain file name.
    virtual std::unique_ptr<OperationLog> LoadOperationLog(const char* name) = 0;
    // The summaries, last line first; null without a summary log.
    virtual std::unique_ptr<BackupLogList> LoadBackupLog() = 0;
    // The operation log of one backup run.
    virtual std::unique_ptr<OperationLog> LoadBackupOperationLog(int runId) = 0;
};
