// KDService: the service loop, the settings load, the manager's start, the
// gateway attempts and shutdown.
#include "configuration/ConfigProxyServer.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDExceptionText.h"
#include "foundation/KDebugLog.h"
#include "network/KelvorOnlineCheck.h"
#include "service/KDService.h"
#include "service/KDServiceGatewayConnection.h"
#include "service/KDServiceLog.h"
#include "service/KDServiceProxy.h"

// Runs one tick, then waits up to LoopPeriodMs, so the period is added to the tick's own duration.
// An exception that leaves Think costs only that tick; the loop goes on.
void KDService::ThinkUntilShutdown() {
    for (;;) {
        // A stop that came before the loop (a signal during start-up) ends it
        // without a tick.
        if (shutdown_.load() || semaphore_->TimedWait(0)) break;
        try {
            Think();
        } catch (KDException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "");
            if (kelvorDebugLevel > 1)
                ExternDebugPrintException(etError, e, "Unhandled exception thrown (see inner exception for details)");
        }
        // Shutdown posts the semaphore, which ends this wait early.
        if (semaphore_->TimedWait(LoopPeriodMs)) break;
    }
}

void KDService::Think() {
    const int64_t now = clock_->MonotonicSeconds();
    {
        // Shutdown sets shutdown_ before it takes this lock to disconnect, so reading the flag
        // under the lock keeps a new attempt from starting after the disconnect.
        std::lock_guard<std::mutex> lock(gatewayLock_);
        // The first attempt is due at once. Later ones compare strictly: after an attempt at
        // second 100 with a delay of 60, second 160 is still too early and 161 is due.
        if (!shutdown_.load() && !gateway_->IsGatewayConnected() &&
            (!gatewayTried_ || lastGatewayAttempt_ + gatewayRetryDelay_ < now)) {
            gatewayTried_ = true;
            lastGatewayAttempt_ = now;
            ConnectToGateway();
        }
    }
    if (!started_) {
        started_ = Startup();
        if (!started_) return;
    }
    std::lock_guard<std::recursive_mutex> lock(serviceLock_);
    // An attempt that fails or is put off ends the tick here; a start that succeeds is followed by
    // the manager's Think in the same tick.
    if (manager_ && managerStartDue_ && now >= nextManagerStart_ && !StartManagerLocked(now)) return;
    if (!manager_) return;
    try {
        manager_->Think(clock_->WallTime());
    } catch (KDException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "");
        if (kelvorDebugLevel > 1) ExternDebugPrintException(etError, e, "Error");
    }
}

// The caller holds serviceLock_. On false, managerStartDue_ stays set and nextManagerStart_ holds
// the time of the next try.
bool KDService::StartManagerLocked(int64_t now) {
    KelvorOnlineCheck& online = seams_.onlineCheck ? *seams_.onlineCheck : KelvorOnlineCheck::Instance();
    try {
        {
            // The online check must know the configured proxy before it is asked. Setting it on
            // each attempt lets a changed setting count at the next retry.
            const std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
            online.SetProxyServer(config->proxyServer.GetPackedString());
        }
        if (!online.IsOnlineNow()) {
            if (kelvorDebugLevel > 3) ExternDebugPrint("Not online; deferring startup.");
            nextManagerStart_ = now + OfflineRetrySeconds;
            SetStatus(sscOffline, "offline");
            return false;
        }
        manager_->Startup();
        managerStartDue_ = false;
        SetStatus(sscOK, "running");
        return true;
    } catch (KDException& e) {
        if (kelvorDebugLevel > 3) ExternDebugPrintException(etError, e, "Failed to startup");
        const CStr brief = FormatExceptionBasic(&e);
        LogServiceMessage("Exception on Startup: %s", brief.GetString());
        nextManagerStart_ = now + FailedStartRetrySeconds;
        SetStatus(sscFailed, brief);
        return false;
    }
}

// Answers true even when the load fails, so the load is tried once and the loop keeps running in
// the unconfigured state.
bool KDService::Startup() {
    SetStatus(sscOK, "startup");
    bool ok = false;
    std::lock_guard<std::recursive_mutex> lock(serviceLock_);
    try {
        ok = manager_ && manager_->LoadConfig("", false, configPath_.IsEmpty() ? nullptr : configPath_.GetString());
        if (!ok) {
            if (kelvorDebugLevel > 2) ExternDebugPrint("Kelvor Disk Vantrel has not been configured.");
            LogServiceMessage("Kelvor Disk Vantrel has not been configured.");
        }
    } catch (KDException& e) {
        LogServiceMessage("Exception while loading configuration: %s", FormatExceptionBasic(&e).GetString());
        ok = false;
    }
    // The local endpoint is never this service's proxy here: nothing to listen on.
    if (ok) {
        // Has its own try block: failing to read the debug flag must not turn a loaded
        // configuration into a failed one.
        try {
            if (manager_->GetActiveConfiguration()->enableDebugMode.value) kelvorDebugLevel = 5;
        } catch (KDException& e) {
            if (kelvorDebugLevel > 1) ExternDebugPrintException(etError, e, "Error");
        }
    } else {
        // Without a configuration there is nothing to start, so Think no longer calls
        // StartManagerLocked for this manager.
        managerStartDue_ = false;
        SetStatus(sscUnconfigured, "unconfigured");
    }
    return true;
}

// Called with gatewayLock_ held. Only changes are reported: a failure that follows another failure
// neither logs nor touches the status.
bool KDService::ConnectToGateway() {
    // Going back to the default drops a delay set by an earlier attempt. If the attempt throws,
    // the default stays, because the local delay is copied back only after a normal return.
    gatewayRetryDelay_ = KDServiceGatewayConnection::GetDefaultGatewayRetryDelay();
    try {
        int delay = gatewayRetryDelay_;
        const bool ok = gateway_->AttemptToConnect(delay);
        gatewayRetryDelay_ = delay;
        if (ok && !gatewayConnected_.load()) {
            LogServiceMessage("Connected to gateway.");
            RestoreStatusAfterGateway();
        }
        gatewayConnected_.store(ok);
        return ok;
    } catch (KDException& e) {
        if (gatewayConnected_.load()) {
            const CStr brief = FormatExceptionBasic(&e);
            LogServiceMessage("Connection to gateway failed: %s", brief.GetString());
            SetGatewayFailureStatus(brief);
            gatewayConnected_.store(false);
        }
        return false;
    }
}

void KDService::Shutdown() {
    // Only the first caller does the work; a later one returns at once, without waiting for the
    // first to finish.
    if (shutdown_.exchange(true)) return;
    SetStatus(sscOK, "shutdown");
    // Takes the manager out of the dispatcher before the connection goes down, so its handle no
    // longer leads to it.
    if (KDServiceProxy* proxy = proxy_.load()) proxy->SetManager(nullptr);
    {
        // Think connects under this lock, so an attempt already under way finishes before the
        // disconnect.
        std::lock_guard<std::mutex> lock(gatewayLock_);
        gateway_->DisconnectGateway();
    }
    proxy_.store(nullptr);
    semaphore_->Post();
    SetStatus(sscOK, "stopped");
    ShutdownAndWait();
}

void KDService::SetGatewayFailureStatus(const char* text) {
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        // Saves the status only when no failure is shown yet. With "running" saved, a second
        // failure text replaces the first, and restoring still brings back "running" instead of
        // the first failure.
        if (!gatewayFailureShown_) {
            savedCode_ = statusCode_;
            savedText_ = statusText_;
        }
        statusCode_ = sscFailed;
        statusText_ = text;
        gatewayFailureShown_ = true;
    }
    TouchMarkerFile();
}

void KDService::RestoreStatusAfterGateway() {
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        // With no gateway failure shown, the saved values are stale or unset and must not replace
        // the current status.
        if (!gatewayFailureShown_) return;
        statusCode_ = savedCode_;
        statusText_ = savedText_;
        gatewayFailureShown_ = false;
    }
    TouchMarkerFile();
}
