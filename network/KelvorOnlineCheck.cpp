/*
 * Answers whether the service can be reached by probing a host over HTTP and caching the outcome
 * in atomics. A question goes through IsOnline, which uses the cached answer or runs a probe under
 * probeLock_, and starts the recheck thread whenever the result is offline. That thread repeats
 * the same probe until the answer turns good or a shutdown is requested. Transport failures reach
 * ExpireCache through a subscription, so a cached good answer does not outlive a reported failure.
 */
#include "network/KelvorOnlineCheck.h"

#include <algorithm>
#include <cstring>

#include "network/HTTPTransportFailure.h"

namespace {

constexpr unsigned MessageBodyLimit = 1024;  // body bytes quoted in a failure message

// Set while a thread runs a probe that must leave the process's answer alone:
// the process's instance expires on every transport failure of the HTTP client.
thread_local int t_expiryHeld = 0;

// A counter rather than a flag, so nested holds on one thread end only with the outermost. It
// works per thread: failures reported on other threads still expire the answer.
class ExpiryHold {
public:
    ExpiryHold() { ++t_expiryHeld; }
    ~ExpiryHold() { --t_expiryHeld; }
    ExpiryHold(const ExpiryHold&) = delete;
    ExpiryHold& operator=(const ExpiryHold&) = delete;
};

// The length test comes first because memcmp would otherwise read past a body of 0 or 1 bytes.
// "OK\n" with status 200 passes; "ok" does not.
bool IsGoodAnswer(const OnlineCheckAnswer& answer) {
    return answer.status == 200 && answer.body.GetLength() >= 2 && std::memcmp(answer.body.GetString(), "OK", 2) == 0;
}

// Stores a copy because the caught exception ends with its handler, while the caller keeps the
// result.
void StoreFailure(std::unique_ptr<KDException>* error, const KDException& e) {
    if (error) *error = e.Copy();
}

}  // namespace

KelvorOnlineCheck::KelvorOnlineCheck(std::unique_ptr<OnlineCheckHost> host, std::shared_ptr<KDClock> clock)
    : AsyncThread("KD_ONLINE_CHECK_THREAD"), clock_(std::move(clock)), host_(std::move(host)) {
    if (!host_) host_ = OnlineCheckHost::CreateHTTP();
}

// The thread runs this class's override and uses its members, so it must be joined before they are
// destroyed.
KelvorOnlineCheck::~KelvorOnlineCheck() { ShutdownAndWait(); }

KelvorOnlineCheck& KelvorOnlineCheck::Instance() {
    static KelvorOnlineCheck instance;
    // Constructed after instance and therefore destroyed before it, so no expiry can arrive for a
    // destroyed checker.
    static const HTTPTransportFailure::Subscription expiry([] { instance.ExpireCache(); });
    return instance;
}

void KelvorOnlineCheck::SetProxyServer(const char* proxy) {
    std::lock_guard<std::mutex> lock(proxyLock_);
    proxyServer_ = proxy ? proxy : "";
}

CStr KelvorOnlineCheck::SafeGetProxy() const {
    std::lock_guard<std::mutex> lock(proxyLock_);
    return CStr(proxyServer_.GetString());
}

bool KelvorOnlineCheck::CheckOnlineStatus(const char* proxy, std::unique_ptr<KDException>* error) {
    KAutoMutex probe(&probeLock_);
    lastProbeAnswered_ = false;
    try {
        const OnlineCheckAnswer answer = host_->Get(proxy ? proxy : "", "/check.txt", ProbeTimeoutSeconds);
        // Reached only if Get returned. A 503 counts as answered although the probe fails; a throw
        // from Get leaves the flag false, and the next IsOnline pauses first.
        lastProbeAnswered_ = true;
        if (!IsGoodAnswer(answer)) {
            CStr quoted;
            answer.body.GetLeft(std::min(answer.body.GetLength(), MessageBodyLimit), quoted);
            KD_THROW(xInvalidOnlineCheckResult, "Online check returned [%d]: %s", answer.status, quoted);
        }
        return true;
    } catch (const KDException& e) {
        StoreFailure(error, e);
        return false;
    }
}

bool KelvorOnlineCheck::ProbeWithCurrentProxy(std::unique_ptr<KDException>* error) {
    const CStr proxy = SafeGetProxy();
    return CheckOnlineStatus(proxy.GetString(), error);
}

bool KelvorOnlineCheck::ShouldRecheckGoodConnection() {
    const int64_t last = lastGoodTime_.load();
    // The sentinel is tested first, since subtracting INT64_MIN could overflow. With a last good
    // time of 1000, second 2800 is still trusted and 2801 is not.
    return last == NoGoodProbe || clock_->MonotonicSeconds() - last > GoodAnswerSeconds;
}

bool KelvorOnlineCheck::IsOnline(bool useCache, std::unique_ptr<KDException>* error) {
    // Callers spinning while the network is gone are slowed down.
    if (!lastProbeAnswered_.load()) clock_->SleepMs(UnansweredPauseMs);

    if (!useCache && !online_.load() && AsyncThreadRunning()) {
        // Leaves lastGoodTime_ alone, so after an expiry the next cached question confirms a good
        // result with one more probe.
        online_ = ProbeWithCurrentProxy(error);
        return online_.load();
    }
    if (!useCache || (online_.load() && ShouldRecheckGoodConnection())) {
        const bool good = ProbeWithCurrentProxy(error);
        online_ = good;
        if (good) lastGoodTime_ = clock_->MonotonicSeconds();
    }
    if (!online_.load()) StartRecheckThread();
    return online_.load();
}

bool KelvorOnlineCheck::IsOnlineStatic(const char* proxy, std::unique_ptr<KDException>* error) {
    ExpiryHold hold;
    KelvorOnlineCheck checker;
    return checker.CheckOnlineStatus(proxy, error);
}

std::unique_ptr<KDException> KelvorOnlineCheck::CopyLastException() const {
    std::lock_guard<std::mutex> lock(lastExceptionLock_);
    return lastException_ ? lastException_->Copy() : nullptr;
}

void KelvorOnlineCheck::ExpireCache() {
    if (t_expiryHeld > 0) return;
    online_ = false;
    lastGoodTime_ = NoGoodProbe;
    StartRecheckThread();
}

void KelvorOnlineCheck::StartRecheckThread() {
    if (!AsyncThreadRunning()) StartAsyncThread(true);
}

void KelvorOnlineCheck::ExecuteAsyncThread() {
    while (!ShutdownRequested() && !online_.load()) {
        const int64_t startMs = clock_->MonotonicMs();
        std::unique_ptr<KDException> failure;
        const bool good = ProbeWithCurrentProxy(&failure);
        if (failure) {
            std::lock_guard<std::mutex> lock(lastExceptionLock_);
            lastException_ = std::move(failure);
        }
        online_ = good;
        if (good) break;
        // Counted from the probe's start: a probe that took 2 s leaves a wait of 3000 ms.
        const int64_t untilMs = startMs + RecheckSeconds * 1000;
        clock_->SleepMs(untilMs - clock_->MonotonicMs(), [this] { return ShutdownRequested(); });
    }
}
