// "GetEvents" and the monitor data the front end shows beside the events.
#include "configuration/GlobalConfig.h"
#include "diskcore/BackupLog.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "network/KelvorOnlineCheck.h"
#include "service/KDServiceParams.h"
#include "service/KDServiceProxy.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRValueArray.h"

namespace {

// {"bucketID", "activeOperationReport", "pendingOperationReport"} of one online disk (0: the manager's tasks).
KXRStruct* OperationReportsOf(IKDManager* manager, int bucketId) {
    auto entry = std::make_unique<KXRStruct>();
    entry->Insert("bucketID", bucketId);
    std::unique_ptr<OperationReport> active = manager->GetActiveOperationReport(bucketId);
    entry->Insert("activeOperationReport", active.get());
    std::unique_ptr<OperationReport> pending = manager->GetPendingOperationReport(bucketId);
    entry->Insert("pendingOperationReport", pending.get());
    // Ownership leaves the unique_ptr here: BuildMonitorData passes the raw pointer straight on to
    // the array's Append.
    return entry.release();
}

}  // namespace

// Answers a poll with up to EventsPerPoll queued events and, when the call names a manager, that
// manager's monitor data. The monitor data is built before PopEvents is called, so a bad handle or
// a failing build throws while the events are still in the queue for the next poll.
void KDServiceProxy::GetEvents(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) {
    std::unique_ptr<KXRStruct> data;
    if (call->ContainsParam("optionalManagerHandle")) {
        // Held from the handle lookup until the monitor data is complete, and released at the end
        // of this block, before the response is written.
        auto serviceGuard = LockService();
        const int handle = kdservice::IntParam(call, "optionalManagerHandle");
        // The cast gives null both for a handle without an object and for an object that is not a
        // manager, so the two cases end in the same xBadObjectHandle.
        auto* manager = dynamic_cast<IKDManager*>(dispatcher->GetCallableByHandle(handle));
        if (!manager) KD_THROW_MSG(xBadObjectHandle, "");
        data = BuildMonitorData(manager, kdservice::Int64Param(call, "lastLoggerModifiedTime"));
    }
    response->StartParams();
    response->AddParamRaw("events", eventQueue_.PopEvents(EventsPerPoll));
    if (data) response->AddParam("data", data.get());
    response->EndParams();
}

// Adds "data" to a response the caller has already opened: unlike GetEvents it calls neither
// StartParams nor EndParams, and it takes no service lock itself.
void KDServiceProxy::PopulateMonitorDataResponse(IKDManager* manager, int64_t lastLoggerModifiedTime,
                                                 KXRMethodResponse* response) {
    if (!manager || !response) KD_THROW_MSG(xAssertFailed, "manager != NULL && response != NULL");
    std::unique_ptr<KXRStruct> data = BuildMonitorData(manager, lastLoggerModifiedTime);
    response->AddParam("data", data.get());
}

// Collects what the front end shows for one manager. An unconfigured manager yields just the three
// flags: the reports, the next job, the server time and the log members are then absent, not empty
// or zero.
std::unique_ptr<KXRStruct> KDServiceProxy::BuildMonitorData(IKDManager* manager, int64_t lastLoggerModifiedTime) {
    auto data = std::make_unique<KXRStruct>();
    const bool configured = manager->IsConfigured();
    // A check set in onlineCheck_ takes precedence; null falls back to the shared instance.
    KelvorOnlineCheck* check = onlineCheck_.load();
    data->Insert("isActive", manager->IsActive());
    data->Insert("isConfigured", configured);
    data->Insert("isOnline", (check ? *check : KelvorOnlineCheck::Instance()).IsOnline(true));
    if (!configured) return data;

    auto reports = std::make_unique<KXRValueArray>();
    try {
        std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
        // Id 0 goes first, so two configured disks give three entries, with the manager's own
        // tasks at index 0.
        reports->Append(OperationReportsOf(manager, 0));
        for (BucketConfig* disk : config->buckets.Walk())
            reports->Append(OperationReportsOf(manager, disk->bucketID.value));
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    data->Insert("operationReports", reports.release());

    int64_t nextTime = 0;
    CStr nextName;
    // The return value is true when nothing is scheduled, hence the negation below; the two
    // outputs are used only when it is false.
    const bool noJobScheduled = manager->GetNextBackupJobInfo(&nextTime, nextName);
    data->Insert("nextBackupJobSchedule", !noJobScheduled);
    data->Insert("nextBackupJobTime", noJobScheduled ? int64_t{0} : nextTime);
    data->Insert("nextBackupJobName", noJobScheduled ? CStr() : nextName);
    data->Insert("serverTime", static_cast<int64_t>(clock_->WallTime()));

    // The log's time travels as a 32-bit value, as the manager keeps it.
    int loggerTime = static_cast<int>(lastLoggerModifiedTime);
    // The caller's last known log time goes in by address, and whatever the variable holds
    // afterwards is reported, so the front end can send it back with its next poll.
    std::unique_ptr<_BackupLog> entry = manager->GetLastBackupLogEntry(&loggerTime);
    data->Insert("lastLoggerModifiedTime", static_cast<int64_t>(loggerTime));
    // Without an entry the member is left out, while the time above is still reported.
    if (entry) data->Insert("lastBackupLogEntry", BackupLogToKXRStruct(entry.get()).release());
    return data;
}
