#pragma once
// KDService: the one service object of the process. It owns the disk manager,
// the XML-RPC dispatcher and the gateway connection (whose KDServiceProxy
// answers the service-level methods and receives the manager's events), and
// runs the one-second service loop: keep the gateway connected, load the
// settings once, start the manager when due and tick it. It reports its state
// in the status file.
//
// Loop (Think, once a second): (1) the gateway, when down and its retry delay
// has passed; (2) the settings, until loaded once; (3) the manager's start
// when due (at once after loading; 60 s after an offline answer, status 6;
// 300 s after a failure, status 5); (4) the manager's tick.
//
// Ownership: the service owns the manager, the dispatcher, the gateway link
// and the status file (written only by a service that got the single-instance
// lock, deleted at destruction). Run and StartAsync leave the service in
// sharedService; Stop deletes it.
//
// Thread safety and lock order: the service lock (serviceLock_, recursive)
// guards the manager pointer: the tick holds it while it uses the manager,
// SetManager holds it while it replaces the manager, so "ClearConfig" on the
// gateway thread waits for a tick under way and never frees a manager the
// tick uses. Order: dispatcher request lock, service lock, manager's lock,
// proxy lock, dispatcher registry lock. statusLock_ is a leaf. Stop runs on
// the main thread (signal handlers only post the loop semaphore); Shutdown
// may come from any thread.
// Failures: nothing inside a tick leaves Think; it is reported and retried.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KServiceHooks.h"
#include "service/IKDManager.h"
#include "service/KDLoopSemaphore.h"
#include "service/KDServiceGatewayLink.h"
#include "service/KDServiceInstanceLock.h"
#include "service/KDServiceStatus.h"
#include "xmlrpc/KXRDispatcher.h"

class KDServiceProxy;
class KelvorOnlineCheck;
struct KelvorStartupParameters;
class KDService;

// The service's built-in port (the local endpoint and the single-instance probe).
extern int globalServicePort;

// What a service is built on; every member has a default.
struct KDServiceSeams {
    std::shared_ptr<KDClock> clock;           // null: KDClock::System()
    KelvorDiskManagerFactory managerFactory;  // null: the service has no manager
    // Makes the gateway link; null: the real KXRServiceGatewayConnection.
    std::function<std::unique_ptr<KDServiceGatewayLink>(KDService& service)> gatewayFactory;
    KelvorOnlineCheck* onlineCheck = nullptr;     // null: KelvorOnlineCheck::Instance()
    KDLoopSemaphore* semaphore = nullptr;         // null: the service's own; main hands the signals' one
    std::function<bool(int port)> instanceProbe;  // null: IsInstanceAlreadyRunning
};

class KDService : private AsyncThread, public KelvorDiskManagerDelegate, public KServiceReporter {
public:
    static constexpr int LoopPeriodMs = 1000;
    static constexpr int OfflineRetrySeconds = 60;
    static constexpr int FailedStartRetrySeconds = 300;
    static constexpr int ProbeTimeoutSeconds = 60;

    // mode: RunMode (1 service); configPath null or empty: the default name;
    // port outside 1..65535: globalServicePort.
    KDService(int mode, const char* configPath, int port, KDServiceSeams seams = {});
    ~KDService() override;

    // Creates the service from the parameters, sets sharedService and, unless
    // another instance runs, calls callback(argument) and runs the loop on
    // this thread until it ends. Otherwise logs "Another service instance is
    // already running." and returns false, leaving the service in sharedService.
    static bool Run(const KelvorStartupParameters* params, void (*callback)(void*), void* argument,
                    KDServiceSeams seams = {});
    // The same, but the loop runs on the service's own thread ("KDService").
    static bool StartAsync(const KelvorStartupParameters* params, KDServiceSeams seams = {});
    // With a service: Shutdown, SetManager(null), delete it, sharedService
    // null. Without one: nothing. Runs on the main thread.
    static void Stop();
    static KDService* GetSharedService();
    // Runs fn with the shared service (or null) while Stop cannot delete it;
    // for the process hooks, which may run on any thread. fn must not call Stop.
    static void WithSharedService(const std::function<void(KDService*)>& fn);
    // True when something at 127.0.0.1:port answers "Ping" with a well-formed
    // XML-RPC response (also a fault); false when nothing answers or the
    // answer is no XML-RPC document.
    static bool IsInstanceAlreadyRunning(int port);
    // Takes the single-instance lock, then probes the port; true when another
    // instance runs (the lock is then not held).
    bool AnotherInstanceRuns();

    // Loads the settings once (see Think); false when the next tick must retry.
    bool Startup();
    // One tick of the loop.
    void Think();
    // Ticks until Shutdown posts the semaphore (or a signal does).
    void ThinkUntilShutdown();
    // Starts the service's own thread running ThinkUntilShutdown.
    bool ThinkInBackground();
    // Status "shutdown", manager unregistered, gateway disconnected, loop
    // ended, status "stopped", own thread joined. Safe to call twice.
    void Shutdown();
    // One gateway attempt; the new retry delay is drawn first.
    bool ConnectToGateway();

    // Shuts down and deletes the current manager, stores the new one (may be
    // null) and hands it to the proxy, which registers it with the
    // dispatcher. Takes the service lock.
    void SetManager(std::unique_ptr<IKDManager> manager);
    // A new manager from the factory with the proxy as sink and this service
    // as delegate; null without a factory.
    std::unique_ptr<IKDManager> CreateManager();
    // The manager; stays valid while the caller holds LockService() (or runs
    // on the thread that alone replaces it).
    IKDManager* GetManager() { return manager_.get(); }
    std::unique_lock<std::recursive_mutex> LockService() {
        return std::unique_lock<std::recursive_mutex>(serviceLock_);
    }

    KXRDispatcher* GetDispatcher() { return &dispatcher_; }
    KDServiceProxy* GetProxy() { return proxy_.load(); }
    bool HasManager() const { return hasManager_.load(); }
    int GetPort() const { return port_; }
    int GetMode() const { return mode_; }
    std::shared_ptr<KDClock> GetClock() const { return clock_; }

    // Stores code and text and rewrites the status file (when this service
    // holds the single-instance lock).
    void SetStatus(ServiceStatusCode code, const char* text);
    ServiceStatusCode GetStatusCode();
    CStr GetStatusText();
    const CStr& GetStatusFilePath() const { return statusFilePath_; }
    // Rewrites the status file atomically; a failure is only a debug line.
    void TouchMarkerFile();
    // Reads the status file of mode back; false when unreadable or incomplete.
    static bool QueryMarkerFile(int mode, int64_t& modifiedTime, ServiceStatusCode& code, CStr& text, int& port);

    // Seconds until the next gateway attempt may start.
    int GetGatewayRetryDelay() const { return gatewayRetryDelay_; }
    bool IsGatewayConnected() const { return gatewayConnected_; }

    // KelvorDiskManagerDelegate: the gateway's proxy setting, packed.
    CStr GetDefaultProxyServer() override;
    // KServiceReporter: the detailed report as one system-log message.
    void OnException(ExceptionType type, const KDException& e, const char* text) override;

    bool IsRunning() { return true; }
    bool IsInstalled() { return true; }

protected:
    void ExecuteAsyncThread() override;

private:
    // Step 3 of a tick; REQUIRES serviceLock_. False when the tick ends here.
    bool StartManagerLocked(int64_t now);
    // Status 5 after a lost gateway; the status before it comes back on reconnect.
    void SetGatewayFailureStatus(const char* text);
    void RestoreStatusAfterGateway();

    static std::atomic<KDService*> sharedService;

    std::shared_ptr<KDClock> clock_;                 // schedule (monotonic) and manager tick (wall)
    KDServiceSeams seams_;                           // factories and probes
    bool started_ = false;                           // the settings were loaded once
    CStr configPath_;                                // settings file to load, empty: the default name
    bool gatewayTried_ = false;                      // an attempt was made (lastGatewayAttempt_ is set)
    int64_t lastGatewayAttempt_ = 0;                 // monotonic seconds of the last attempt
    int mode_;                                       // RunMode
    KXRDispatcher dispatcher_;                       // routes calls; declared before the link that uses it
    std::unique_ptr<KDServiceGatewayLink> gateway_;  // the gateway connection and its proxy
    std::atomic<KDServiceProxy*> proxy_{nullptr};    // the gateway's proxy; null after Shutdown
    std::atomic<bool> gatewayConnected_{false};      // the last attempt connected
    std::recursive_mutex serviceLock_;               // guards manager_ (see the header comment)
    std::unique_ptr<IKDManager> manager_;            // the disk manager, or null
    std::atomic<bool> hasManager_{false};            // manager_ is set (read without the lock by the hooks)
    bool managerStartDue_ = true;                    // a start is planned (at nextManagerStart_)
    int64_t nextManagerStart_ = 0;                   // monotonic seconds; 0 with managerStartDue_: the first tick
    KDLoopSemaphore ownSemaphore_;                   // the loop's wait unless seams_ hands one
    KDLoopSemaphore* semaphore_;                     // the one the loop waits on
    std::atomic<bool> shutdown_{false};              // Shutdown ran
    CStr statusFilePath_;                            // where the status goes
    KDServiceInstanceLock instanceLock_;             // single-instance lock, held for the process life
    int port_;                                       // service port
    int gatewayRetryDelay_;                          // seconds between gateway attempts
    std::mutex gatewayLock_;                         // an attempt and Shutdown's disconnect, one at a time
    std::mutex statusLock_;                          // guards the status fields below
    ServiceStatusCode statusCode_ = sscNone;         // current status
    CStr statusText_;                                // its text
    bool gatewayFailureShown_ = false;               // the status is a lost gateway's; saved* hold the one before
    ServiceStatusCode savedCode_ = sscNone;          // status before the gateway failure
    CStr savedText_;                                 // its text
    bool statusWritten_ = false;                     // this service wrote the status file
};
