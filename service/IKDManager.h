#pragma once
// IKDManager: the disk manager as the service layer drives it. The manager
// library implements it (KelvorDiskManager); the service never names that class.
// It is a KXRCallable: the service registers it with the dispatcher and the
// "mgr." methods reach it by object handle.
//
// Ownership: returned objects belong to the caller. Thread safety: every
// operation may be called from any thread (the loop's tick, management calls on
// the gateway thread); the manager locks itself. Failures: LoadConfig, Startup
// and the object factories throw KDException; the rest never throw except
// where noted.
//
// Managers are made only through CreateDiskManager: the executable registers
// the manager library's factory at start-up (SetDiskManagerFactory), so this
// layer stays below the manager's.

#include <cstdint>
#include <memory>

#include "foundation/CStr.h"
#include "service/KelvorDiskManagerEvents.h"
#include "service/xmlrpc/KXRCallable.h"

class BackupJobConfig;
class GlobalConfig;
class OperationReport;
struct _BackupLog;

class IKDManager : public KXRCallable {
public:
    // Loads the settings file (the default name when settingsFile is null or
    // empty) and applies it; false when there was none to load.
    virtual bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure, const char* settingsFile) = 0;
    // Deletes the settings file; a failure is only logged.
    virtual void DeleteConfig() = 0;
    // Logs in and starts the online disks. Throws on failure.
    virtual void Startup() = 0;
    // Stops tasks and online disks. Never throws.
    virtual void Shutdown() = 0;
    // The periodic tick, now in seconds since 1970.
    virtual void Think(int64_t now) = 0;

    virtual bool IsConfigured() = 0;
    // Configured and some task or online disk busy.
    virtual bool IsActive() = 0;
    virtual bool HasAnyConnectedBuckets() = 0;
    virtual int GetPlatform() = 0;

    // A deep copy of the active configuration, or a new default one; never null.
    virtual std::unique_ptr<GlobalConfig> GetActiveConfiguration() = 0;
    virtual std::unique_ptr<GlobalConfig> GetEmptyConfiguration() = 0;

    // Always a new report, empty when there is nothing (bucket id 0: the
    // manager's own tasks).
    virtual std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketId) = 0;
    virtual std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketId) = 0;
    // False when a backup job with a positive next run time exists (time and
    // name of the earliest set); true otherwise.
    virtual bool GetNextBackupJobInfo(int64_t* time, CStr& name) = 0;
    // Null when the operation log's modification time equals *modifiedTime;
    // otherwise stores the new time there and answers the newest backup summary
    // that is not a restore or cleanup run (null when none).
    virtual std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int* modifiedTime) = 0;

    // Raises "showConfiguration" on the manager's sink.
    virtual void PostShowConfiguration(ShowableConfiguration configuration) = 0;

    // The objects of "backupsel.Create" and "bjo.Create" (the latter takes the
    // job's settings). The dispatcher owns them once registered.
    virtual std::unique_ptr<KXRCallable> CreateBackupSelectionController() = 0;
    virtual std::unique_ptr<KXRCallable> CreateBackupJobOracle(std::unique_ptr<BackupJobConfig> job) = 0;
};

// Makes a manager that raises its events on events and asks owner (may be
// null) for the default proxy.
using KDManagerFactory = IKDManager* (*)(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner);

// Registers the factory (null removes it); returns the previous one.
KDManagerFactory SetDiskManagerFactory(KDManagerFactory factory);
// A new manager, or null when no factory is registered.
std::unique_ptr<IKDManager> CreateDiskManager(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner);
