#pragma once
// KelvorOnlineCheck: whether the service is online, for the whole process.
//
// The answer comes from a probe, a GET of "/check.txt" from the online-check
// host that counts only as status 200 with a body beginning "OK". A good
// answer is trusted for 1800 s; an offline answer stands until the recheck
// thread "KD_ONLINE_CHECK_THREAD", probing every 5 s, finds the network again.
// The process's instance subscribes to the transport failures of every
// KelvorHTTP (HTTPTransportFailure.h): each calls ExpireCache, which drops
// the answer and starts that thread.
//
// States: online and trusted (good probe within 1800 s); online needing
// confirmation; offline with the thread running; offline with the thread
// stopped (until the next question or expiry starts it).
//
// Thread safety: any thread may ask. probeLock_ serialises probes, so askers
// that all need a probe wait for each other. online_, lastGoodTime_ and
// lastProbeAnswered_ are atomics read and written without a lock. At most one
// recheck thread runs at a time.
// Lock order: probeLock_, then the thread's start lock (ExpireCache inside a
// probe); proxyLock_ and lastExceptionLock_ are leaves.
// Failures: none are thrown; a failed probe is an offline answer and its
// exception goes to the caller's error pointer or, for the thread, to the
// last exception.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "network/OnlineCheckHost.h"

class KelvorOnlineCheck : private AsyncThread {
public:
    static constexpr int GoodAnswerSeconds = 1800;
    static constexpr int RecheckSeconds = 5;
    static constexpr int ProbeTimeoutSeconds = 20;
    static constexpr int UnansweredPauseMs = 3;

    // host: the probe's transport (null: the real one).
    explicit KelvorOnlineCheck(std::unique_ptr<OnlineCheckHost> host = nullptr,
                               std::shared_ptr<KDClock> clock = KDClock::System());
    // Stops and joins the recheck thread.
    ~KelvorOnlineCheck() override;

    // The process's instance (made on first use, no thread started then); it
    // subscribes to the HTTP client's transport failures.
    static KelvorOnlineCheck& Instance();

    // The answer, from the cache (useCache) or from a probe now. error may be
    // null; a failed probe replaces *error with its failure.
    bool IsOnline(bool useCache, std::unique_ptr<KDException>* error = nullptr);
    bool IsOnlineNow(std::unique_ptr<KDException>* error = nullptr) { return IsOnline(false, error); }
    // One probe through proxy with a temporary checker; neither the process's
    // answer nor its thread is touched, not even by failed transfers.
    static bool IsOnlineStatic(const char* proxy, std::unique_ptr<KDException>* error = nullptr);

    // The proxy of every probe, in KelvorHTTP's form; empty for none.
    void SetProxyServer(const char* proxy);
    CStr SafeGetProxy() const;

    // One probe; true only for status 200 and a body beginning "OK".
    bool CheckOnlineStatus(const char* proxy, std::unique_ptr<KDException>* error);
    // True when no good probe was made or the last is more than 1800 s old.
    bool ShouldRecheckGoodConnection();
    // A copy of the recheck thread's last failure, or null.
    std::unique_ptr<KDException> CopyLastException() const;
    // Drops the answer (offline, no good probe) and starts the recheck thread
    // (raised priority) unless it runs.
    void ExpireCache();

    // Stops and joins the recheck thread (process clean-up, tests); a later
    // question or expiry starts it again.
    void StopRecheckThread() { ShutdownAndWait(); }
    bool RecheckThreadRunning() const { return AsyncThreadRunning(); }
    // The cached answer, without any probe or side effect.
    bool CachedAnswer() const { return online_.load(); }

private:
    static constexpr int64_t NoGoodProbe = INT64_MIN;

    // The recheck loop: probe, then wait out the 5 s, until online or stopped.
    void ExecuteAsyncThread() override;
    void StartRecheckThread();
    bool ProbeWithCurrentProxy(std::unique_ptr<KDException>* error);

    const std::shared_ptr<KDClock> clock_;            // time source
    std::unique_ptr<OnlineCheckHost> host_;           // the probe's transport; used under probeLock_
    KFastMutex probeLock_;                            // one probe at a time
    std::atomic<int64_t> lastGoodTime_{NoGoodProbe};  // monotonic seconds of the last good IsOnline probe
    std::atomic<bool> online_{false};                 // the cached answer
    std::atomic<bool> lastProbeAnswered_{true};       // false from a probe's start until its request returns
    mutable std::mutex lastExceptionLock_;            // guards lastException_
    std::unique_ptr<KDException> lastException_;      // the recheck thread's last probe failure, or null
    mutable std::mutex proxyLock_;                    // guards proxyServer_
    CStr proxyServer_;                                // proxy text of the probes, empty for none
};
