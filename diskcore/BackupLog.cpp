/*
 * Turns one backup run's summary into a comma-separated log line, an XML entry or a KXRStruct, and
 * reads the line and the struct back. The line writer and the line reader depend on each other:
 * both must keep the same field order, the same escaping and "*" for empty text. The XML form is
 * only written here. The struct form leaves out totalBackupSize, so a record that travels that way
 * comes back with 0 there. No state is kept between calls.
 */
#include "diskcore/BackupLog.h"

#include <cstdio>
#include <cstring>

#include "diskcore/OperationLog.h"
#include "xmlrpc/KXRStruct.h"

namespace {

// The placeholder keeps the field non-empty: sscanf's %[^,] in ParseBackupLogLine must match at
// least one character, and an empty field would end the scan there.
void AppendSummaryText(CStr& out, const char* text) {
    if (!text || !*text)
        out += '*';
    else
        AppendLogText(out, text, true);
}

// A line without a job name leaves its line end in the result.
void TrimLineEnd(char* text) {
    size_t length = strlen(text);
    while (length && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = 0;
}

// snprintf cuts longer text to size - 1 characters and still terminates it; null gives an empty
// string.
void CopyText(char* to, size_t size, const char* from) { snprintf(to, size, "%s", from ? from : ""); }

}  // namespace

void AppendBackupLogLine(CStr& out, int32_t runId, int64_t startTime, int32_t duration, const char* bucket,
                         int32_t totalFileCount, int64_t totalBackupSize, int32_t backupFileCount,
                         int64_t backupFileSize, int32_t errorCount, const char* result, const char* jobName) {
    out.AppendFormat("%d,%ld,%d,", runId, startTime, duration);
    AppendSummaryText(out, bucket);
    out.AppendFormat(",%d,%ld,%d,%ld,%d,", totalFileCount, totalBackupSize, backupFileCount, backupFileSize,
                     errorCount);
    AppendSummaryText(out, result);
    out += ',';
    AppendSummaryText(out, jobName);
    out += ",\n";
}

std::unique_ptr<_BackupLog> ParseBackupLogLine(const char* line) {
    auto log = std::make_unique<_BackupLog>();
    int runId = 0;
    unsigned long startTime = 0;
    int duration = 0;
    int totalFileCount = 0;
    long totalBackupSize = 0;
    int backupFileCount = 0;
    long backupFileSize = 0;
    int errorCount = 0;
    char rest[1024];
    // Each text width is one less than its array, which leaves room for the terminator.
    // "7,100,5,docs,3,900,1,300,0,OK,*," gives bucket "docs", result "OK", jobName "*" and rest
    // ",", so fields is 12.
    int fields = sscanf(line, "%d,%lu,%d,%128[^,],%d,%ld,%d,%ld,%d,%64[^,],%64[^,\n]%1023[^\n]\n", &runId, &startTime,
                        &duration, log->bucket, &totalFileCount, &totalBackupSize, &backupFileCount, &backupFileSize,
                        &errorCount, log->result, log->jobName, rest);
    // The tenth field is result. Without the eleventh, jobName stays empty from the record's
    // initializer. An empty line makes sscanf return EOF, which is negative and so is refused here
    // too.
    if (fields < 10) return nullptr;
    log->backupID = runId;
    log->startTime = static_cast<int64_t>(startTime);
    log->duration = duration;
    log->totalFileCount = totalFileCount;
    log->totalBackupSize = totalBackupSize;
    log->backupFileCount = backupFileCount;
    log->backupFileSize = backupFileSize;
    log->errorCount = errorCount;
    TrimLineEnd(log->result);
    TrimLineEnd(log->jobName);
    // Unescaping waits until the fields are split, so that a comma restored from "&comma;" is not
    // taken for a separator.
    UnescapeLogText(log->bucket);
    UnescapeLogText(log->result);
    UnescapeLogText(log->jobName);
    // The placeholder is undone for the job name alone; bucket and result keep their "*".
    if (strcmp(log->jobName, "*") == 0) log->jobName[0] = 0;
    return log;
}

void AppendBackupLogXML(CStr& out, const _BackupLog& log) {
    out.AppendFormat("<entry backupID='%d' startTime='%ld' duration='%d'", log.backupID, log.startTime, log.duration);
    AppendLogAttribute(out, "bucket", log.bucket);
    out.AppendFormat(
        " totalFileCount='%d' totalBackupSize='%ld' backupFileCount='%d' backupFileSize='%ld' "
        "errorCount='%d'",
        log.totalFileCount, log.totalBackupSize, log.backupFileCount, log.backupFileSize, log.errorCount);
    AppendLogAttribute(out, "result", log.result);
    AppendLogAttribute(out, "jobName", log.jobName);
    out += " />";
}

std::unique_ptr<KXRStruct> BackupLogToKXRStruct(const _BackupLog* log) {
    auto value = std::make_unique<KXRStruct>();
    // The front end reads the start time as an int; the struct keeps that form.
    value->Insert("backupID", log->backupID);
    value->Insert("startTime", static_cast<int>(log->startTime));
    value->Insert("duration", log->duration);
    value->Insert("bucket", log->bucket);
    value->Insert("totalFileCount", log->totalFileCount);
    value->Insert("backupFileCount", log->backupFileCount);
    value->Insert("backupFileSize", log->backupFileSize);
    value->Insert("errorCount", log->errorCount);
    value->Insert("result", log->result);
    value->Insert("jobName", log->jobName);
    return value;
}

std::unique_ptr<_BackupLog> BackupLogFromKXRStruct(const KXRStruct* value) {
    auto log = std::make_unique<_BackupLog>();
    log->backupID = value->LookupIntValue("backupID");
    // Read as an int because BackupLogToKXRStruct inserts it as one; backupFileSize below goes
    // through the 64-bit look-up instead.
    log->startTime = value->LookupIntValue("startTime");
    log->duration = value->LookupIntValue("duration");
    CopyText(log->bucket, sizeof log->bucket, value->LookupStringValue("bucket").GetString());
    log->totalFileCount = value->LookupIntValue("totalFileCount");
    log->backupFileCount = value->LookupIntValue("backupFileCount");
    log->backupFileSize = value->LookupInt64Value("backupFileSize");
    log->errorCount = value->LookupIntValue("errorCount");
    CopyText(log->result, sizeof log->result, value->LookupStringValue("result").GetString());
    CopyText(log->jobName, sizeof log->jobName, value->LookupStringValue("jobName").GetString());
    return log;
}
