#pragma once
// IKDManager: the disk manager as the service shell sees it. The manager
// library (above this one) implements it; the service creates it through a
// KelvorDiskManagerFactory the executable hands in, so this library never
// includes a header of the manager.
//
// Ownership: the service owns the manager (std::unique_ptr) and deletes it
// after Shutdown; objects it returns belong to the caller. The events sink and
// the delegate outlive the manager.
// Thread safety: the manager locks itself; every member may be called from
// the service loop and from the threads that deliver management calls.
// Failures: KDException where stated; the rest never throw.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "foundation/CStr.h"
#include "service/KelvorDiskManagerEvents.h"
#include "xmlrpc/KXRCallable.h"

class BackupJobConfig;
class GlobalConfig;
class OperationReport;
struct _BackupLog;

// What the manager asks of its owner.
class KelvorDiskManagerDelegate {
public:
    virtual ~KelvorDiskManagerDelegate() = default;
    // The gateway connection's proxy setting in packed form.
    virtual CStr GetDefaultProxyServer() = 0;
};

// The "mgr." methods are its KXRCallable part, registered with the dispatcher
// under the handle "ManagerRetain" returns.
class IKDManager : public KXRCallable {
public:
    // Under the manager's lock: loads the settings file (by the default name
    // "kelvordiskserver-settings.xml" when settingsFile is null or empty) and
    // applies it. text: the settings password (empty: none); flag: load even
    // when a protected key does not open. False when no settings were loaded;
    // KDException for a corrupt or unreadable file.
    virtual bool LoadConfig(const char* text, bool flag, const char* settingsFile) = 0;
    // Logs in and starts the buckets; KDException on failure.
    virtual void Startup() = 0;
    // Stops tasks and buckets; never throws.
    virtual void Shutdown() = 0;
    // The periodic tick; KDException passes on.
    virtual void Think(time_t now) = 0;
    // Deletes the settings file; a failure is only logged.
    virtual void DeleteConfig() = 0;

    virtual bool IsConfigured() = 0;
    // Configured and some task or bucket busy.
    virtual bool IsActive() = 0;
    virtual bool HasAnyConnectedBuckets() = 0;
    virtual int GetPlatform() = 0;
    // A deep copy of the active settings, or fresh defaults; never null.
    virtual std::unique_ptr<GlobalConfig> GetActiveConfiguration() = 0;
    // Fresh defaults (the delegate's proxy); never null.
    virtual std::unique_ptr<GlobalConfig> GetEmptyConfiguration() = 0;

    // Monitor data for "GetEvents"; each report is new and never null (bucket
    // id 0: the manager's own tasks).
    virtual std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketId) = 0;
    virtual std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketId) = 0;
    // False when a job with a positive next run time exists (time and name of
    // the earliest set), true otherwise.
    virtual bool GetNextBackupJobInfo(int64_t* time, CStr& name) = 0;
    // Null when the operation log's time equals *modifiedTime; otherwise the
    // new time goes to *modifiedTime and the newest backup entry (or null).
    virtual std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int* modifiedTime) = 0;

    // Raises "showConfiguration" on the sink.
    virtual void PostShowConfiguration(ShowableConfiguration configuration) = 0;

    // The objects of "backupsel.Create" and "bjo.Create" (over the job's
    // settings); the dispatcher owns them once registered. KDException on failure.
    virtual std::unique_ptr<KXRCallable> CreateBackupSelectionController() = 0;
    virtual std::unique_ptr<KXRCallable> CreateBackupJobOracle(std::unique_ptr<BackupJobConfig> job) = 0;
};

// Makes a new manager raising its events on sink and asking owner; never null.
using KelvorDiskManagerFactory =
    std::function<std::unique_ptr<IKDManager>(KelvorDiskManagerEvents* sink, KelvorDiskManagerDelegate* owner)>;
