// Handlers: reports, cancels, logs and drives; listings, restores, searches,
// cleanups and vaults.
#include "backup/DeletedFileList.h"
#include "backup/RestoreFileList.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupStats.h"
#include "diskcore/BackupLog.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "manager/IKDManagerOperations.h"
#include "manager/ManagerMethodConversions.h"
#include "manager/ManagerMethodHandlers.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRStruct.h"

namespace mgrmethods {

namespace {

using Target = ManagerMethodTarget;
using Call = KXRMethodCall;
using Response = KXRMethodResponse;

// Serialisable results the operation must always return.
template <class Result>
void AddResult(Response& response, const char* name, const std::unique_ptr<Result>& result) {
    // The response name also serves in the message, so a null result for "return" reads "return !=
    // NULL". It does not tell which handler failed.
    if (!result) KD_THROW(xAssertFailed, "%s != NULL", name);
    // The cast picks the overload for self-serialising objects. The caller's unique_ptr keeps
    // ownership; for the handlers here that is a temporary, which lives until AddResult has
    // returned.
    response.AddParam(name, static_cast<const KXRDirectlySerializable*>(result.get()));
}

// Needs the operation id besides the disk id, so the request names one particular operation and
// not just whatever the disk is doing.
void CancelActiveOperation(Target& m, Call& call, Response&) {
    const int bucketID = Int(call, "bucketID");
    m.operations.CancelActiveOperation(bucketID, Int(call, "operationID"));
}

// Selects by backup job, where CancelActiveOperation selects by operation id; the two numbers are
// not interchangeable.
void CancelBackupRestore(Target& m, Call& call, Response&) {
    const int bucketID = Int(call, "bucketID");
    m.operations.CancelBackupRestore(bucketID, Int(call, "backupJobID"));
}

void CancelQueuedOperations(Target& m, Call& call, Response&) {
    m.operations.CancelQueuedOperations(Int(call, "bucketID"));
}

void ExpireClearCache(Target& m, Call& call, Response&) {
    const int bucketID = Int(call, "bucketID");
    // The cache type is sent as a number, so the values of CacheType belong to the call format and
    // must stay stable.
    const auto cacheType = static_cast<CacheType>(Int(call, "cacheType"));
    m.operations.ExpireClearCache(bucketID, cacheType, Bool(call, "clear"));
}

void RunBackup(Target& m, Call& call, Response&) {
    const int bucketID = Int(call, "bucketID");
    m.operations.RunBackup(bucketID, Int(call, "backupJobID"));
}

void RunConsistencyCheck(Target& m, Call& call, Response&) { m.operations.RunConsistencyCheck(Int(call, "bucketID")); }

// The operation has to supply a report object in every case, even when there is little to report:
// null makes the call fail in AddResult. The same holds for the pending report.
void GetActiveOperationReport(Target& m, Call& call, Response& response) {
    AddResult(response, "return", m.operations.GetActiveOperationReport(Int(call, "bucketID")));
}

void GetPendingOperationReport(Target& m, Call& call, Response& response) {
    AddResult(response, "return", m.operations.GetPendingOperationReport(Int(call, "bucketID")));
}

void FlushLogs(Target& m, Call&, Response&) { m.operations.FlushLogs(); }

// "lastModifiedTime" goes both ways: the caller's value is handed to the operation by address, and
// whatever the variable holds afterwards is sent back.
void GetLastBackupLogEntry(Target& m, Call& call, Response& response) {
    int lastModifiedTime = Int(call, "lastModifiedTime");
    std::unique_ptr<_BackupLog> entry = m.operations.GetLastBackupLogEntry(&lastModifiedTime);
    // Must follow the operation, or the caller would get its own value back. It is sent whether or
    // not there is an entry.
    response.AddParam("lastModifiedTime", lastModifiedTime);
    // Without an entry "backup" is left out altogether, so callers have to test for its presence.
    // The temporary that owns the struct lives until AddParam has returned, which makes passing
    // the raw pointer valid.
    if (entry) response.AddParam("backup", BackupLogToKXRStruct(entry.get()).get());
}

void StartDrives(Target& m, Call&, Response&) { m.operations.StartDrives(); }
void ShutdownDrives(Target& m, Call&, Response&) { m.operations.ShutdownDrives(); }
void RemapDrive(Target& m, Call& call, Response&) { m.operations.RemapDrive(Int(call, "bucketID")); }
void UpdateNetworkDrives(Target& m, Call&, Response&) { m.operations.UpdateNetworkDrives(); }

void GetDirectoryListing(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    const CStr path = String(call, "path");
    AddResult(response, "return", m.operations.GetDirectoryListing(bucketID, path));
}

// The time is read as 64 bits, unlike the 32-bit one that GetNextBackupJobInfo sends.
void GetSnapshotDirectoryListing(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    const CStr path = String(call, "path");
    const int64_t snapshotTime = Int64(call, "snapshotTime");
    AddResult(response, "return", m.operations.GetSnapshotDirectoryListing(bucketID, path, snapshotTime));
}

// Fills a new list from the "rfList" object, for both restore handlers. The result is returned by
// value, so ownership passes straight on into the operation.
std::unique_ptr<RestoreFileList> RestoreList(Call& call) {
    auto list = std::make_unique<RestoreFileList>();
    call.GetObjectParam("rfList", list.get());
    return list;
}

void StartBlockRestore(Target& m, Call& call, Response&) {
    const int bucketID = Int(call, "bucketID");
    const CStr backupGUID = String(call, "backupGUID");
    // RestoreList runs as an argument and so finishes before the operation is entered: if reading
    // "rfList" throws, no restore has been started.
    m.operations.StartBlockBackupRestore(bucketID, backupGUID, RestoreList(call));
}

// Takes no "backupGUID"; the disk id and the file list are all that this kind of restore is given.
void StartLegacyRestore(Target& m, Call& call, Response&) {
    const int bucketID = Int(call, "bucketID");
    m.operations.StartLegacyRestore(bucketID, RestoreList(call));
}

// The handler does not interpret "notifyParam"; it hands the number on unchanged.
void StartBackupSearch(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    const int backupJobID = Int(call, "backupJobID");
    const int notifyParam = Int(call, "notifyParam");
    response.AddParam("return", m.operations.StartBackupSearch(bucketID, backupJobID, notifyParam));
}

// There is no "bucketID" parameter, since the ids come from the root of the list text. The text is
// parsed completely before the operation starts, so a malformed list cleans up nothing.
void StartBackupCleanup(Target& m, Call& call, Response& response) {
    response.AddParam("return",
                      m.operations.StartBackupCleanup(mgrconvert::DeletedFileListFromText(String(call, "list"))));
}

void StartBackupGarbageCollection(Target& m, Call& call, Response& response) {
    response.AddParam("return", m.operations.StartBackupGarbageCollection(Int(call, "bucketID")));
}

void StartBackupOptimization(Target& m, Call& call, Response& response) {
    response.AddParam("return", m.operations.StartBackupOptimization(Int(call, "bucketID")));
}

// The result is kept as none: true stands for no next job, the reverse of a usual success flag.
// Time and name start as 0 and empty, so defined values are sent in that case too. As an example
// of the narrowing below, a time of 2147483648, one above the largest 32-bit int, goes out as
// -2147483648.
void GetNextBackupJobInfo(Target& m, Call&, Response& response) {
    int64_t time = 0;
    CStr name;
    const bool none = m.operations.GetNextBackupJobInfo(&time, name);
    // The front end reads a 32-bit int: times after January 2038 wrap.
    response.AddParam("time", static_cast<int>(time));
    response.AddParam("name", name);
    response.AddParam("return", none);
}

// An empty list is a valid answer and gives "<backupVaultList></backupVaultList>"; only a null one
// is an error.
void GetBackupVaultList(Target& m, Call& call, Response& response) {
    BackupVaultListPtr list = m.operations.GetBackupVaultList(Int(call, "bucketID"));
    if (!list) KD_THROW_MSG(xAssertFailed, "list != NULL");
    response.AddParam("return", mgrconvert::ListText("backupVaultList", *list));
}

// Sends the records as one text, as the vault list does, under the element "backupList". The GUID
// is required, so the backups of one vault are listed at a time.
void GetBackupList(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    std::unique_ptr<BackupInfoList> list = m.operations.GetBackupList(bucketID, String(call, "backupGUID"));
    if (!list) KD_THROW_MSG(xAssertFailed, "list != NULL");
    response.AddParam("return", mgrconvert::ListText("backupList", *list));
}

// The two include flags are independent and both required; the handler does not reject a call with
// both set to false.
void GetBackupDirectoryListing(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    const CStr backupGUID = String(call, "backupGUID");
    const int backupID = Int(call, "backupID");
    const CStr path = String(call, "path");
    const bool includeDirectories = Bool(call, "includeDirectories");
    const bool includeFiles = Bool(call, "includeFiles");
    AddResult(
        response, "return",
        m.operations.GetBackupDirectoryListing(bucketID, backupGUID, backupID, path, includeDirectories, includeFiles));
}

void GetBackupDirectorySize(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    const CStr backupGUID = String(call, "backupGUID");
    const int backupID = Int(call, "backupID");
    const CStr path = String(call, "path");
    const bool includeSubdirs = Bool(call, "includeSubdirs");
    // Both totals are filled in by the operation through references. Starting from 0 means that a
    // value it leaves alone is sent as 0 and not as an undefined number.
    int fileCount = 0;
    int64_t totalSize = 0;
    m.operations.GetBackupDirectorySize(bucketID, backupGUID, backupID, path, includeSubdirs, fileCount, totalSize);
    response.AddParam("fileCount", fileCount);
    // Sent as a 64-bit value, because a directory can easily exceed the 2147483647 bytes an int
    // holds; the file count remains a plain int.
    response.AddParam("totalSize", totalSize);
}

void OpenBackupVaultForRestore(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    const CStr backupGUID = String(call, "backupGUID");
    const bool openIfNotPresent = Bool(call, "openIfNotPresent");
    response.AddParam("return", m.operations.OpenBackupVaultForRestore(bucketID, backupGUID, openIfNotPresent));
}

void AsyncQueryBackupStats(Target& m, Call& call, Response& response) {
    const int bucketID = Int(call, "bucketID");
    const CStr backupGUID = String(call, "backupGUID");
    const bool startNewQuery = Bool(call, "startNewQuery");
    BackupStats stats;
    // The statistics are sent whatever the result is, so they are cleared first: if the operation
    // does not fill them, the caller receives cleared values.
    stats.Clear();
    const bool result = m.operations.AsyncQueryBackupStats(bucketID, backupGUID, startNewQuery, stats);
    response.AddParam("return", result);
    // Lends a pointer to the local object, which ends with the handler. Callers should look at
    // "return" before relying on these figures.
    response.AddParam("stats", static_cast<const KXRDirectlySerializable*>(&stats));
}

}  // namespace

// This file has two registration functions, this one and AddBackupRequestHandlers. A new handler
// has to be entered in one of them to be callable.
void AddOperationHandlers(ManagerMethodTable& table) {
    table.Add("mgr.CancelActiveOperation", CancelActiveOperation);
    table.Add("mgr.CancelBackupRestore", CancelBackupRestore);
    table.Add("mgr.CancelQueuedOperations", CancelQueuedOperations);
    table.Add("mgr.ExpireClearCache", ExpireClearCache);
    table.Add("mgr.RunBackup", RunBackup);
    table.Add("mgr.RunConsistencyCheck", RunConsistencyCheck);
    table.Add("mgr.GetActiveOperationReport", GetActiveOperationReport);
    table.Add("mgr.GetPendingOperationReport", GetPendingOperationReport);
    table.Add("mgr.FlushLogs", FlushLogs);
    table.Add("mgr.GetLastBackupLogEntry", GetLastBackupLogEntry);
    table.Add("mgr.StartDrives", StartDrives);
    table.Add("mgr.ShutdownDrives", ShutdownDrives);
    table.Add("mgr.RemapDrive", RemapDrive);
    table.Add("mgr.UpdateNetworkDrives", UpdateNetworkDrives);
}

// The registered name need not match the operation: "mgr.StartBlockRestore" ends in
// StartBlockBackupRestore.
void AddBackupRequestHandlers(ManagerMethodTable& table) {
    table.Add("mgr.GetDirectoryListing", GetDirectoryListing);
    table.Add("mgr.GetSnapshotDirectoryListing", GetSnapshotDirectoryListing);
    table.Add("mgr.StartBlockRestore", StartBlockRestore);
    table.Add("mgr.StartLegacyRestore", StartLegacyRestore);
    table.Add("mgr.StartBackupSearch", StartBackupSearch);
    table.Add("mgr.StartBackupCleanup", StartBackupCleanup);
    table.Add("mgr.StartBackupGarbageCollection", StartBackupGarbageCollection);
    table.Add("mgr.StartBackupOptimization", StartBackupOptimization);
    table.Add("mgr.GetNextBackupJobInfo", GetNextBackupJobInfo);
    table.Add("mgr.GetBackupVaultList", GetBackupVaultList);
    table.Add("mgr.GetBackupList", GetBackupList);
    table.Add("mgr.GetBackupDirectoryListing", GetBackupDirectoryListing);
    table.Add("mgr.GetBackupDirectorySize", GetBackupDirectorySize);
    table.Add("mgr.OpenBackupVaultForRestore", OpenBackupVaultForRestore);
    table.Add("mgr.AsyncQueryBackupStats", AsyncQueryBackupStats);
}

}  // namespace mgrmethods
