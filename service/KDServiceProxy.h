#pragma once
// KDServiceProxy: stands between the management front end and the disk
// manager. As the manager's event sink it turns every event into one element of
// a bounded queue (10 MiB, oldest dropped) that the front end drains with
// "GetEvents". As the dispatcher's default callable it answers the
// service-level methods:
//
//   "Hello" (name, major, minor, optional password), "Ping", "ClearConfig",
//   "ManagerRetain", "ManagerRelease", "GetEvents" (optional
//   optionalManagerHandle + lastLoggerModifiedTime), "SetDebugLevel" (level),
//   "GetLastConfigFileName", "logger.Create", "backupsel.Create",
//   "bjo.Create" (configuration).
//
// Every method but "Hello" and "Ping" fails with 113 until a "Hello" succeeded
// once (on this proxy, for every later caller). Objects made by the ".Create"
// methods belong to the dispatcher (registered Owned) and answer their own
// ".Delete". The "Hello" password is compared, never logged.
//
// Ownership: the service and the manager are not owned. Thread safety: methods
// run on the delivering thread (gateway or local endpoint worker; the
// dispatcher serialises requests); events arrive on any thread (the queue
// locks itself). lock_ (recursive) guards managerHandle_ and the registration
// calls. Methods that use the manager hold the service lock meanwhile, so
// "ClearConfig" or a stop cannot free it under them. Lock order: dispatcher
// request lock, service lock, lock_, dispatcher registry lock; lock_ is never
// held while calling into the service. The manager's slot is pinned: created
// objects filling every slot never push it out.
// The service is used for: GetDispatcher, LockService, CreateManager and
// SetManager ("ClearConfig").
// Failures (KDException, which the dispatcher turns into a fault): 121
// product or major mismatch, 76 password, 113 before "Hello", 111 a bad
// "optionalManagerHandle", 114 an unknown method, 10/116 missing or mistyped
// parameters, 75 when a method needs the service or the manager and there is
// none.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "service/IKDManager.h"
#include "service/KelvorDiskManagerEvents.h"
#include "xmlrpc/KXRCallable.h"
#include "xmlrpc/SimpleEventQueue.h"

class KDService;
class KelvorOnlineCheck;
class KXRStruct;
class KXRDispatcher;
class KXRMethodCall;
class KXRMethodResponse;

class KDServiceProxy : public KelvorDiskManagerEvents, public KXRCallable {
public:
    static constexpr const char* ProductName = "Kelvor Disk Vantrel Edition";
    static constexpr int MajorVersion = 3;
    static constexpr int MinorVersion = 110;
    static constexpr int EventQueueBytes = 10485760;  // 10 MiB
    static constexpr int EventsPerPoll = 131072;      // 128 KiB per "GetEvents"
    static constexpr int PasswordSecurityFlag = 0x10;

    // clock: the "serverTime" of the monitor data.
    explicit KDServiceProxy(std::shared_ptr<KDClock> clock = KDClock::System());
    ~KDServiceProxy() override;
    KDServiceProxy(const KDServiceProxy&) = delete;
    KDServiceProxy& operator=(const KDServiceProxy&) = delete;

    // The owning service: its dispatcher holds the registrations, and
    // "ClearConfig" replaces its manager.
    void SetService(KDService* service);
    KDService* GetService() const { return service_.load(); }

    // Unregisters the current manager (without deleting it) and registers this
    // one (null: none; the handle becomes -1). Needs the service for a non-null
    // manager (75 otherwise).
    void SetManager(IKDManager* manager);
    // The object registered under the manager's handle, or null.
    IKDManager* GetManager();
    // Registers the manager again under a new handle, then frees the old one.
    void ShuffleManager();
    int GetManagerHandle() const;

    // The online check whose cached answer "isOnline" reports (not owned; null:
    // the process's instance).
    void SetOnlineCheck(KelvorOnlineCheck* check) { onlineCheck_ = check; }

    bool HelloReceived() const { return helloReceived_.load(); }
    int64_t RetainCount() const { return retainCount_.load(); }
    SimpleEventQueue& EventQueue() { return eventQueue_; }

    // KelvorDiskManagerEvents: each queues one event.
    void OnBackupFileList(std::unique_ptr<BackupFileListPart> scan, std::unique_ptr<BackupFileListPart> deleted,
                          int bucketId, int backupJobId, int notifyParam) override;
    void OnConfigurationChanged() override;
    void OnDebugPrint(const char* text) override;
    void OnException(ExceptionType type, const KDException& exception, const char* text) override;
    void OnClearException(int activityId) override;
    void OnMapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) override;
    void OnUnmapDrive(const char* path) override;
    void OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation) override;
    void OnRefreshSyncFolderIcon(const char* path) override;
    void OnMoveToTrashOrDelete(const char* path) override;
    void OnShowConfiguration(ShowableConfiguration configuration) override;

    // KXRCallable: the service-level methods above.
    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) override;

    // Adds the struct parameter "data" (activity, configuration, online state,
    // and when configured the operation reports, next backup job, server time
    // and the newest backup summary newer than lastLoggerModifiedTime).
    void PopulateMonitorDataResponse(IKDManager* manager, int64_t lastLoggerModifiedTime, KXRMethodResponse* response);

private:
    // The service's dispatcher; 75 without a service.
    KXRDispatcher* Dispatcher() const;

    // The "data" struct; built before anything is taken from the queue, so a
    // failing poll loses no event.
    std::unique_ptr<KXRStruct> BuildMonitorData(IKDManager* manager, int64_t lastLoggerModifiedTime);
    void Hello(KXRMethodCall* call);
    void ClearConfig();
    void GetEvents(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response);
    void CreateLogger(KXRDispatcher* dispatcher, KXRMethodResponse* response);
    void CreateBackupSelection(KXRDispatcher* dispatcher, KXRMethodResponse* response);
    void CreateJobOracle(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response);
    // The registered manager; 75 without one.
    IKDManager* RequireManager();
    // The service lock (nothing without a service): held while the manager is
    // used, so "ClearConfig" or a stop cannot free it meanwhile.
    std::unique_lock<std::recursive_mutex> LockService() const;

    SimpleEventQueue eventQueue_{EventQueueBytes};          // events waiting for "GetEvents"
    std::shared_ptr<KDClock> clock_;                        // wall time of "serverTime"
    std::atomic<bool> helloReceived_{false};                // a "Hello" succeeded; never cleared
    std::atomic<int64_t> retainCount_{0};                   // "ManagerRetain" minus "ManagerRelease"
    mutable KFastMutex lock_;                               // guards managerHandle_ and registrations
    int managerHandle_ = -1;                                // dispatcher handle of the manager, -1 none
    std::atomic<KDService*> service_{nullptr};              // the owning service, not owned
    std::atomic<KelvorOnlineCheck*> onlineCheck_{nullptr};  // "isOnline" source, not owned; null: Instance()
};
