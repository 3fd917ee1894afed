#pragma once
// _BackupLog: one summary of a finished backup run (a line of the summary log
// "backuplog.csv"), its line text, its XML element for "logger.LoadBackupLog"
// and its struct for the manager's and the service's summary methods.
//
// Thread safety: plain records; one thread at a time. Failures: the struct
// reader throws the look-up errors of KXRStruct (106 missing member, 116 a
// member of the wrong type).

#include <cstdint>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

class KXRStruct;

struct _BackupLog : KelvorListLinks<_BackupLog> {
    int32_t backupID = 0;         // the run id (its start time)
    int64_t startTime = 0;        // seconds since 1970
    int32_t duration = 0;         // seconds
    char bucket[129] = {};        // up to 128 characters
    int32_t totalFileCount = 0;   // files looked at
    int64_t totalBackupSize = 0;  // their bytes
    int32_t backupFileCount = 0;  // files backed up
    int64_t backupFileSize = 0;   // their bytes
    int32_t errorCount = 0;       // failures
    char result[65] = {};         // up to 64 characters
    char jobName[65] = {};        // up to 64 characters; empty for "*"
};

// The summaries of one read of the summary log; owns them.
class BackupLogList : public KelvorList<_BackupLog, KNullMutex, 0> {
public:
    ~BackupLogList() override { Clear(true); }
};

// Appends "%d,%ld,%d,%s,%d,%ld,%d,%ld,%d,%s,%s,\n"; an empty or null bucket,
// result or job name is "*". CR and LF become blanks and ',' "&comma;", so a
// name cannot break the line into others.
void AppendBackupLogLine(CStr& out, int32_t runId, int64_t startTime, int32_t duration, const char* bucket,
                         int32_t totalFileCount, int64_t totalBackupSize, int32_t backupFileCount,
                         int64_t backupFileSize, int32_t errorCount, const char* result, const char* jobName);

// Reads one summary line (at least ten fields; the job name may be missing);
// null for a shorter line. A job name "*" reads as empty.
std::unique_ptr<_BackupLog> ParseBackupLogLine(const char* line);

// Appends the "<entry .../>" element of "logger.LoadBackupLog".
void AppendBackupLogXML(CStr& out, const _BackupLog& log);

// A new struct with the summary's members (the total backup size is not carried).
std::unique_ptr<KXRStruct> BackupLogToKXRStruct(const _BackupLog* log);
// A new summary read from those members.
std::unique_ptr<_BackupLog> BackupLogFromKXRStruct(const KXRStruct* value);
