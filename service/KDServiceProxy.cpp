/*
 * Answers the front end's service-level calls and keeps the disk manager registered with the
 * service's dispatcher. HandleMethodCall lets Hello and Ping through, refuses other methods until
 * a Hello has succeeded, then branches on the method name. The manager is known here only by
 * managerHandle_: SetManager and ShuffleManager change it under lock_, and GetManager turns it
 * back into a pointer. Methods that work with that pointer take the service lock first, and the
 * objects they create are registered after it is released.
 */
#include "service/KDServiceProxy.h"

#include "configuration/BackupJobConfig.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "service/KDService.h"
#include "service/KDServiceParams.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace {

// Equal texts, in a time that does not depend on where they first differ.
bool SameSecret(const CStr& a, const CStr& b) {
    const size_t length = a.GetLength();
    if (length != static_cast<size_t>(b.GetLength())) return false;
    // Equal bytes XOR to 0 and the OR never clears a bit: 'a' against 'b' leaves 3, whatever
    // follows.
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Registers an object a ".Create" method made; the dispatcher owns it from then on.
int RegisterOwned(KXRDispatcher* dispatcher, std::unique_ptr<KXRCallable> object) {
    if (!object) KD_THROW_MSG(xAssertFailed, "NULL != object");
    // Ownership is given up only after registration returned. If RegisterCallable throws, the
    // unique_ptr still deletes the object.
    const int handle = dispatcher->RegisterCallable(object.get(), KXRDispatcher::Owned);
    object.release();
    return handle;
}

}  // namespace

KDServiceProxy::KDServiceProxy(std::shared_ptr<KDClock> clock) : clock_(std::move(clock)) {
    if (!clock_) KD_THROW_MSG(xAssertFailed, "NULL != clock");
}

KDServiceProxy::~KDServiceProxy() = default;

void KDServiceProxy::SetService(KDService* service) { service_ = service; }

KXRDispatcher* KDServiceProxy::Dispatcher() const {
    // Loaded once, so the null test and the use see the same pointer even if SetService runs
    // meanwhile.
    KDService* service = service_.load();
    if (!service) KD_THROW_MSG(xNotConfigured, "The service proxy has no service");
    return service->GetDispatcher();
}

// Replaces the registration in two steps under lock_, so GetManager never sees the state between
// them. Without a service, null merely clears the handle.
void KDServiceProxy::SetManager(IKDManager* manager) {
    KAutoMutex guard(&lock_);
    KDService* service = service_.load();
    if (!service) {
        if (manager) KD_THROW_MSG(xNotConfigured, "The service proxy has no service");
        managerHandle_ = -1;
        return;
    }
    KXRDispatcher* dispatcher = service->GetDispatcher();
    // The false keeps the object alive, since the proxy does not own the manager.
    if (managerHandle_ != -1) dispatcher->UnregisterCallable(managerHandle_, false);
    managerHandle_ = -1;
    // Pinned: a burst of ".Create" objects must never push the manager out of its slot.
    if (manager) managerHandle_ = dispatcher->RegisterCallable(manager, KXRDispatcher::Pinned);
}

// Holds lock_ only for the lookup. A caller that goes on to use the pointer needs LockService
// around both, or the manager could be freed in between. An object of another type under the
// handle gives null.
IKDManager* KDServiceProxy::GetManager() {
    KAutoMutex guard(&lock_);
    KDService* service = service_.load();
    if (!service || managerHandle_ == -1) return nullptr;
    return dynamic_cast<IKDManager*>(service->GetDispatcher()->GetCallableByHandle(managerHandle_));
}

// The new slot is taken before the old one is freed, so the handle always changes.
void KDServiceProxy::ShuffleManager() {
    KAutoMutex guard(&lock_);
    if (managerHandle_ == -1) return;
    KXRDispatcher* dispatcher = Dispatcher();
    KXRCallable* manager = dispatcher->GetCallableByHandle(managerHandle_);
    // A handle with no object behind it is left as it is.
    if (!manager) return;
    const int oldHandle = managerHandle_;
    managerHandle_ = dispatcher->RegisterCallable(manager, KXRDispatcher::Pinned);
    dispatcher->UnregisterCallable(oldHandle, false);
}

int KDServiceProxy::GetManagerHandle() const {
    KAutoMutex guard(&lock_);
    return managerHandle_;
}

// Without a service the result is an empty lock that owns nothing, so callers can hold it as a
// guard in either case.
std::unique_lock<std::recursive_mutex> KDServiceProxy::LockService() const {
    KDService* service = service_.load();
    return service ? service->LockService() : std::unique_lock<std::recursive_mutex>();
}

// For methods that cannot work without a manager: it throws where GetManager answers null. Call it
// with the service lock held.
IKDManager* KDServiceProxy::RequireManager() {
    IKDManager* manager = GetManager();
    if (!manager) KD_THROW_MSG(xNotConfigured, "There is no disk manager");
    return manager;
}

void KDServiceProxy::HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) {
    const CStr& method = call->GetMethodName();
    if (method == "Hello") return Hello(call);
    if (method == "Ping") return response->AddParam("return", "pong");
    // Hello and Ping are tested above this check, so they work on a fresh proxy; a method placed
    // below it needs a Hello first.
    if (!helloReceived_.load())
        KD_THROW(xMethodCallBeforeHello, "Method call received but hello must come first: %s", method.GetString());

    if (method == "ClearConfig") return ClearConfig();
    if (method == "ManagerRetain") {
        ++retainCount_;
        // The manager moves to a new handle, so the caller must use the one in this reply; the
        // previous handle is no longer its registration. Without a manager the reply is -1.
        ShuffleManager();
        return response->AddParam("objectHandle", GetManagerHandle());
    }
    if (method == "ManagerRelease") {
        // Only the count changes: the manager keeps its registration and its handle.
        --retainCount_;
        return;
    }
    if (method == "GetEvents") return GetEvents(dispatcher, call, response);
    if (method == "SetDebugLevel") {
        kelvorDebugLevel = kdservice::IntParam(call, "level");
        return;
    }
    if (method == "GetLastConfigFileName")
        return response->AddParam("return", KelvorConfigFile::GetLastConfigFileName());
    if (method == "logger.Create") return CreateLogger(dispatcher, response);
    if (method == "backupsel.Create") return CreateBackupSelection(dispatcher, response);
    if (method == "bjo.Create") return CreateJobOracle(dispatcher, call, response);
    KD_THROW(xMethodNotFound, "Method %s not recognized.", method.GetString());
}

// The password is compared only; it never reaches a message or the log.
void KDServiceProxy::Hello(KXRMethodCall* call) {
    const CStr name = kdservice::StringParam(call, "name");
    if (name != ProductName)
        KD_THROW(xHelloMismatch, "Frontend/service product mismatch: Frontend: %s; Service: %s", name.GetString(),
                 ProductName);
    const int major = kdservice::IntParam(call, "major");
    if (major != MajorVersion)
        KD_THROW(xHelloMismatch, "Frontend/service protocol version mismatch: Frontend: %d; Service: %d", major,
                 MajorVersion);
    const int minor = kdservice::IntParam(call, "minor");
    // A differing minor version is still accepted and at most logged: against 110, a front end
    // with 111 is called newer and one with 109 older.
    if (minor != MinorVersion && kelvorDebugLevel.load() > 2) {
        const KDException mismatch = CreateKDException(
            xHelloMismatch,
            "Your frontend software version does not match your server software version. Some features may not "
            "work properly unless you are running the same version.",
            "xHelloMismatch", __FILE__, __LINE__, "");
        ExternDebugPrintException(etWarning, mismatch,
                                  minor > MinorVersion ? "Frontend software is a newer version than running service"
                                                       : "Frontend software is an older version than running service");
    }

    {
        // Held to the end of the block, so the manager cannot be replaced between the lookup and
        // the reading of its settings.
        auto serviceGuard = LockService();
        IKDManager* manager = GetManager();
        if (manager && manager->IsConfigured()) {
            std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
            // One bit decides: flags 0x30 contain 0x10 and ask for a password, flags 0x20 do not.
            // A manager that is missing or unconfigured asks for none.
            if (config->securityFlags.value & PasswordSecurityFlag) {
                // A missing password and a wrong one give the same error.
                if (!call->ContainsParam("password") ||
                    !SameSecret(kdservice::StringParam(call, "password"), config->loginAccount.password.value))
                    KD_THROW_MSG(xSettingsPasswordInvalid, "Password required to connect monitor");
            }
        }
    }
    helloReceived_ = true;
}

// The old manager's settings file goes first; the service then shuts the old
// manager down and registers a fresh, unconfigured one under a new handle.
void KDServiceProxy::ClearConfig() {
    KDService* service = service_.load();
    if (!service) KD_THROW_MSG(xNotConfigured, "The service proxy has no service");
    {
        auto serviceGuard = service->LockService();
        // With no manager registered there is no settings file to delete, and a new manager is
        // still installed below.
        if (IKDManager* manager = GetManager()) manager->DeleteConfig();
    }
    service->SetManager(service->CreateManager());
}

void KDServiceProxy::CreateLogger(KXRDispatcher* dispatcher, KXRMethodResponse* response) {
    CStr folder;
    {
        auto serviceGuard = LockService();
        // The configuration is a temporary that dies with this statement, so the folder is copied
        // out. The logger can then be built without the service lock.
        folder = RequireManager()->GetActiveConfiguration()->cacheDirectory.value;
    }
    // Joined without a separator, so cacheDirectory has to end in one: "/a/" gives "/a/logs".
    folder += "logs";
    auto logger = std::make_unique<KelvorLogger>(0);
    logger->SetLogDirectory(folder);
    response->AddParam("objectHandle", RegisterOwned(dispatcher, std::move(logger)));
}

void KDServiceProxy::CreateBackupSelection(KXRDispatcher* dispatcher, KXRMethodResponse* response) {
    std::unique_ptr<KXRCallable> selection;
    {
        auto serviceGuard = LockService();
        // Only the creation needs the manager, so the lock ends before registration. A null result
        // is refused by RegisterOwned.
        selection = RequireManager()->CreateBackupSelectionController();
    }
    response->AddParam("objectHandle", RegisterOwned(dispatcher, std::move(selection)));
}

void KDServiceProxy::CreateJobOracle(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) {
    const CStr text = kdservice::StringParam(call, "configuration");
    // Parsed before the service lock is taken: a text that fails to parse never reaches the
    // manager, and parsing does not hold up others waiting for the lock.
    std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(text, nullptr, 0));
    std::unique_ptr<KXRCallable> oracle;
    {
        auto serviceGuard = LockService();
        // The job passes to the manager's method here; the local pointer is empty afterwards.
        oracle = RequireManager()->CreateBackupJobOracle(std::move(job));
    }
    response->AddParam("objectHandle", RegisterOwned(dispatcher, std::move(oracle)));
}
