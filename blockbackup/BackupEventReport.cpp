/*
 * Builds the text of one JSON event report by appending its members in a fixed order to a single
 * string. BuildBackupEventReport first makes sure the operation has an event UUID, then asks
 * ReportedJob which job, if any, the report may name, and falls back to fixed values when there is
 * none. The choice depends on both the operation's class and its current type, so the same
 * operation can report differently after ChangeOpType.
 */
#include "blockbackup/BackupEventReport.h"

#include "blockbackup/BackupOperation.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KCharset.h"
#include "foundation/KRandom.h"
#include "network/JsonText.h"

namespace {

constexpr int kProductId = 19;
constexpr int kProductVersion = 110;
constexpr int kPlatformId = 4;

// A text value as the inside of a JSON string.
CStr JsonValue(const CStr& text) { return JsonEscape(ReplaceInvalidUTF8(text.GetString()).GetString()); }

// Tested for runs only; a search run is also a BackupOperationRunBackup, but its BackupSearch type
// is not listed, so it names no job.
bool CarriesJob(OperationType type) {
    return type == OperationType::BlockBackup || type == OperationType::BackupCleanup ||
           type == OperationType::BackupOptimization;
}

// The job the report names (null: none) and the count of jobs.
const BackupJobConfig* ReportedJob(const BackupOperation& operation, int& count) {
    // Set before any return, so operations without a job list report a count of 1.
    count = 1;
    const OperationType type = operation.GetType();
    if (const auto* run = dynamic_cast<const BackupOperationRunBackup*>(&operation)) {
        return CarriesJob(type) ? run->Job() : nullptr;
    }
    const auto* collection = dynamic_cast<const BackupOperationGarbageCollection*>(&operation);
    if (collection == nullptr || collection->jobs == nullptr) return nullptr;
    if (type != OperationType::BackupCleanup && type != OperationType::BackupOptimization) return nullptr;
    // Only a list of exactly one job gives a name: three jobs answer null with count 3, an empty
    // list null with count 0.
    count = static_cast<int>(collection->jobs->Count());
    return count == 1 ? collection->jobs->GetFirst() : nullptr;
}

}  // namespace

CStr BuildBackupEventReport(BackupOperation& operation, const BackupEventSource& source, const char* eventName,
                            const CStr& resultText) {
    // Kept in the operation, so later reports of the same operation carry the same UUID.
    if (operation.eventUUID.IsEmpty()) {
        char uuid[40] = {};
        GetV4UUIDString(uuid);
        operation.eventUUID = uuid;
    }
    int count = 1;
    const BackupJobConfig* job = ReportedJob(operation, count);
    CStr report("{");
    report.AppendFormat("\"loginticket\":\"%s\",", JsonValue(source.loginTicket).GetString());
    report.AppendFormat("\"uuid\":\"%s\",", JsonValue(operation.eventUUID).GetString());
    report.AppendFormat("\"bucket_name\":\"%s\",", JsonValue(source.bucketName).GetString());
    report.AppendFormat("\"backup_guid\":\"%s\",", JsonValue(source.vaultGUID).GetString());
    // The temporary made by JsonValue lives until the end of the full statement, so its pointer
    // stays valid during the append.
    report.AppendFormat("\"backup_job_name\":\"%s\",", job ? JsonValue(job->jobName.Get()).GetString() : "");
    report.AppendFormat("\"retention_period\":%d,", job ? job->archiveCleanupConfig.archiveDuration.Get() : 0);
    report.AppendFormat("\"backup_schedule\":%d,", job ? static_cast<int>(job->schedule.interval.Get()) : -1);
    report.AppendFormat("\"backup_job_config_count\":%d,", count);
    report.AppendFormat("\"machine_id\":\"%s\",", JsonValue(source.machineID).GetString());
    report.AppendFormat("\"computer_name\":\"%s\",", JsonValue(source.computerName).GetString());
    report.AppendFormat("\"product_id\":%d,", kProductId);
    report.AppendFormat("\"product_version\":%d,", kProductVersion);
    report.AppendFormat("\"platform_id\":%d,", kPlatformId);
    report.AppendFormat("\"timestamp\":%lld", static_cast<long long>(source.now));
    // The timestamp ends without a comma, so this optional member brings its own. Event "cleanup"
    // with the result "is_optimization":1 appends ,"cleanup_result":{"is_optimization":1}.
    if (resultText.NotEmpty())
        report.AppendFormat(",\"%s_result\":{%s}", JsonValue(CStr(eventName)).GetString(), resultText.GetString());
    report += "}";
    return report;
}
