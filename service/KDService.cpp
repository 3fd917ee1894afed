// KDService: construction, the static entry points, the single-instance
// check and the manager's ownership.
#include "service/KDService.h"

#include <shared_mutex>

#include "foundation/FileSystemCalls.h"
#include "foundation/KDExceptionText.h"
#include "foundation/KDebugLog.h"
#include "service/KDServiceLog.h"
#include "service/KDServiceProxy.h"
#include "service/KXRServiceGatewayConnection.h"
#include "service/KelvorStartup.h"
#include "xmlrpc/KXRException.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRTransport.h"

int globalServicePort = 10909;

std::atomic<KDService*> KDService::sharedService{nullptr};

namespace {

// Stop holds it exclusively while it takes the service out of sharedService,
// the process hooks share it while they use the service.
std::shared_mutex& SharedServiceLock() {
    // Created on first use, so a hook that runs early still finds a constructed lock.
    static std::shared_mutex lock;
    return lock;
}

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

}  // namespace

// Members initialise in their declared order, not the order written here: clock_ reads the
// parameter before seams_ is moved from it, and semaphore_ comes after seams_ and reads the
// member. A port such as 0 or 70000 is replaced by globalServicePort.
KDService::KDService(int mode, const char* configPath, int port, KDServiceSeams seams)
    : AsyncThread("KDService"),
      clock_(seams.clock ? seams.clock : KDClock::System()),
      seams_(std::move(seams)),
      configPath_(configPath ? configPath : ""),
      mode_(mode),
      dispatcher_(clock_),
      semaphore_(seams_.semaphore ? seams_.semaphore : &ownSemaphore_),
      statusFilePath_(ServiceStatusFilePath(mode)),
      port_(ValidPort(port) ? port : globalServicePort),
      gatewayRetryDelay_(KDServiceGatewayConnection::GetDefaultGatewayRetryDelay()) {
    if (seams_.gatewayFactory) {
        gateway_ = seams_.gatewayFactory(*this);
    } else {
        KXRServiceGatewaySeams gatewaySeams;
        gatewaySeams.clock = clock_;
        gateway_ = std::make_unique<KXRServiceGatewayConnection>(std::move(gatewaySeams));
    }
    // The proxy has to be stored and tied to this service before the manager is made:
    // CreateManager passes it as the event sink, and SetManager hands it the new manager.
    proxy_.store(gateway_->GetServiceProxy());
    proxy_.load()->SetService(this);
    SetManager(CreateManager());
}

KDService::~KDService() {
    ShutdownAndWait();
    // No call may arrive (and replace the manager) while the service goes.
    gateway_->DisconnectGateway();
    // The manager goes while the gateway still exists, because its event sink is the gateway's
    // proxy.
    SetManager(nullptr);
    // A service that never wrote the status file leaves it alone; it may belong to the running
    // instance.
    if (statusWritten_) FileSystemCalls::Current().Unlink(statusFilePath_);
    if (KDServiceProxy* proxy = gateway_->GetServiceProxy()) proxy->SetService(nullptr);
    // The link (and its proxy) goes before the dispatcher it calls.
    gateway_.reset();
}

std::unique_ptr<IKDManager> KDService::CreateManager() {
    if (!seams_.managerFactory) return nullptr;
    KDServiceProxy* sink = gateway_->GetServiceProxy();
    return seams_.managerFactory(sink, this);
}

// The whole exchange happens under the service lock, so a tick sees either the old manager or the
// new one. The proxy is switched to the new pointer before the old manager is shut down and freed,
// so it is not left pointing at a deleted object. hasManager_ mirrors the pointer for readers that
// do not take the lock.
void KDService::SetManager(std::unique_ptr<IKDManager> manager) {
    std::unique_ptr<IKDManager> old;
    {
        std::lock_guard<std::recursive_mutex> lock(serviceLock_);
        old = std::move(manager_);
        manager_ = std::move(manager);
        hasManager_.store(manager_ != nullptr);
        if (KDServiceProxy* proxy = proxy_.load()) proxy->SetManager(manager_.get());
        if (old) old->Shutdown();
        old.reset();
    }
}

CStr KDService::GetDefaultProxyServer() { return gateway_->GetGatewayProxy(); }

void KDService::OnException(ExceptionType type, const KDException& e, const char* text) {
    LogServiceMessage(FormatExceptionDetailed(type, &e, text));
}

KDService* KDService::GetSharedService() { return sharedService.load(); }

// The shared lock is held for the whole of fn. Stop needs the same lock exclusively, so calling it
// from fn would wait for itself.
void KDService::WithSharedService(const std::function<void(KDService*)>& fn) {
    std::shared_lock<std::shared_mutex> lock(SharedServiceLock());
    fn(sharedService.load());
}

bool KDService::IsInstanceAlreadyRunning(int port) {
    try {
        KXRMethodCall call("Ping");
        call.EndParams();
        KXRMethodResponse response;
        KXRHTTPTransport transport("127.0.0.1", port, "/xmlrpc");
        // What the response contains does not matter: returning without an exception already
        // proves that an instance answered.
        transport.Perform(&call, &response, ProbeTimeoutSeconds);
        return true;
    } catch (KXRException&) {
        return true;  // a well-formed fault is an answer too
    } catch (KDException& e) {
        // Nothing there, or something that is not this service (a web server
        // answering 404, say): not another instance.
        if (kelvorDebugLevel > 3)
            ExternDebugPrint("Single-instance probe on port %d: %s", port, FormatExceptionBasic(&e).GetString());
        return false;
    }
}

bool KDService::AnotherInstanceRuns() {
    // A lock that cannot be taken settles the question without a probe; the port is probed only
    // while the lock is held.
    if (!instanceLock_.Acquire(ServiceLockFilePath(mode_))) return true;
    const bool answered = seams_.instanceProbe ? seams_.instanceProbe(port_) : IsInstanceAlreadyRunning(port_);
    // Without the lock the status file stays the other instance's.
    if (answered) instanceLock_.Release();
    return answered;
}

bool KDService::Run(const KelvorStartupParameters* params, void (*callback)(void*), void* argument,
                    KDServiceSeams seams) {
    auto* service = new KDService(params->mode, params->configPathOverride, params->servicePort, std::move(seams));
    // Published before the instance check, so the service stays reachable when this returns false,
    // and Stop is what deletes it on either path.
    sharedService.store(service);
    if (service->AnotherInstanceRuns()) {
        LogServiceMessage("Another service instance is already running.");
        return false;
    }
    if (callback) callback(argument);
    service->ThinkUntilShutdown();
    return true;
}

bool KDService::StartAsync(const KelvorStartupParameters* params, KDServiceSeams seams) {
    auto* service = new KDService(params->mode, params->configPathOverride, params->servicePort, std::move(seams));
    sharedService.store(service);
    if (service->AnotherInstanceRuns()) {
        LogServiceMessage("Another service instance is already running.");
        return false;
    }
    // False here can also mean that the thread did not start; true says only that it started, as
    // the loop goes on after this call returns.
    return service->ThinkInBackground();
}

void KDService::Stop() {
    KDService* service = sharedService.load();
    if (!service) return;
    // Shutdown and the manager's removal run before the exclusive lock is taken, so hooks are not
    // blocked meanwhile. Taking that lock then waits for each WithSharedService call in progress,
    // and later ones get null, which is why the delete can follow outside the lock.
    service->Shutdown();
    service->SetManager(nullptr);
    {
        std::unique_lock<std::shared_mutex> lock(SharedServiceLock());
        sharedService.store(nullptr);
    }
    delete service;
}

bool KDService::ThinkInBackground() { return StartAsyncThread() == 0; }

void KDService::ExecuteAsyncThread() { ThinkUntilShutdown(); }
