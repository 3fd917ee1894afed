#pragma once
// KelvorDiskManager: the one disk manager of the service. It loads, holds and
// hands out deep copies of the active configuration, deletes the settings
// file, reports no online disks and no work, and answers every "mgr." method
// with 114.
//
// Made only through Create; the service owns and deletes it (after Shutdown).
// globalManagerInstance points at the newest live manager.
//
// Thread safety: every operation may be called from any thread; lock_
// (recursive) guards the configuration and the state. Events are raised
// without the lock held.
// Failures: LoadConfig passes load failures on (KDException); Startup throws
// 75 "xNotConfigured" without settings; the rest never throw.

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "service/IKDManager.h"

class GlobalConfig;

enum ManagerState : int {
    msUnconfigured = 0,  // no configuration was ever applied
    msConfigured = 1,    // a configuration is applied (or the manager was shut down)
    msStarted = 2,       // started
};

class KelvorDiskManager : public IKDManager {
public:
    // events: the sink (not owned, may be null); owner: asked for the default
    // proxy (not owned, may be null).
    static KelvorDiskManager* Create(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner);
    // Create as the service's KelvorDiskManagerFactory.
    static std::unique_ptr<IKDManager> CreateManager(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner);
    ~KelvorDiskManager() override;
    KelvorDiskManager(const KelvorDiskManager&) = delete;
    KelvorDiskManager& operator=(const KelvorDiskManager&) = delete;

    // IKDManager.
    bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure, const char* settingsFile) override;
    void DeleteConfig() override;
    void Startup() override;
    void Shutdown() override;
    void Think(time_t now) override;
    bool IsConfigured() override;
    bool IsActive() override;
    bool HasAnyConnectedBuckets() override;
    int GetPlatform() override;
    std::unique_ptr<GlobalConfig> GetActiveConfiguration() override;
    std::unique_ptr<GlobalConfig> GetEmptyConfiguration() override;
    std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketId) override;
    std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketId) override;
    bool GetNextBackupJobInfo(int64_t* time, CStr& name) override;
    std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int* modifiedTime) override;
    void PostShowConfiguration(ShowableConfiguration configuration) override;
    std::unique_ptr<KXRCallable> CreateBackupSelectionController() override;
    std::unique_ptr<KXRCallable> CreateBackupJobOracle(std::unique_ptr<BackupJobConfig> job) override;

    // Installs the configuration (taking it; null: none) and raises nothing.
    void SetConfig(std::unique_ptr<GlobalConfig> config);
    ManagerState GetManagerState() const { return state_.load(); }
    // The settings file name in use ("kelvordiskserver-settings.xml" unless
    // LoadConfig was given another).
    CStr GetSettingsFileName() const;

    // KXRCallable: the "mgr." methods; each answers 114 "xMethodNotFound".
    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) override;

    // GetPlatform's answer on Linux.
    static constexpr int PlatformLinux = 2;

private:
    KelvorDiskManager(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner);

    KelvorDiskManagerEvents* const events_;            // sink, not owned, may be null
    KelvorDiskManagerDelegate* const owner_;           // default proxy, not owned, may be null
    mutable KFastMutex lock_;                          // guards config_ and settingsFile_
    std::unique_ptr<GlobalConfig> config_;             // the active configuration, or null
    CStr settingsFile_;                                // settings file name (resolved on use)
    std::atomic<ManagerState> state_{msUnconfigured};  // see ManagerState
};

// The newest live manager, or null; cleared by its destructor.
extern std::atomic<KelvorDiskManager*> globalManagerInstance;
