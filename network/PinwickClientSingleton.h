#pragma once
// PinwickClientSingleton: the process's one client of the notification
// service, a message board of named channels each holding numbered events.
// It posts events on request (on the caller's thread), polls every channel
// that has observers on its thread "PinwickClient", and hands each received
// message to the channel's observers on the thread "PinwickObserverNotifier".
//
// Polling: the first pass comes 90 s after start; passes are 15 s apart for
// 600 s after an answer that carried events, 90 s apart otherwise, counted
// from the end of a pass. Each poll asks for the events after the highest
// sequence number seen on that channel. A failed request is reported to
// every observer of every channel and ends the pass; a malformed answer only
// to the observers of its channel.
//
// Ownership: observers are not owned. Once RemoveObserver (or RemoveObservers)
// has returned, the observer is never called for that channel again, not even
// with messages queued before, so it may be destroyed.
// Thread safety: every public call may come from any thread. The poll thread
// holds observerLock_ for a whole pass, network requests included, so
// registration waits for the pass to end.
// Failures: Post throws the last failure after four attempts; polling never
// throws (failures go to OnPollingError).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KBackgroundWorker.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorListLinks.h"
#include "network/IPinwickObserver.h"
#include "network/KelvorHTTP.h"

struct KelvorHTTPResult;

// What a client is built with; the defaults are the process's.
struct PinwickClientSettings {
    std::shared_ptr<KDClock> clock = KDClock::System();  // every wait and the Date header
    CStr machineKey;                                     // empty: GetMachineKey()
};

class PinwickClientSingleton : private AsyncThread {
public:
    static constexpr int kIdlePollSeconds = 90;    // between passes without recent events
    static constexpr int kActivePollSeconds = 15;  // between passes while active
    static constexpr int kActiveSeconds = 600;     // how long an answer with events keeps it active
    static constexpr int kPostAttempts = 4;
    static constexpr int kPostPauseMs = 2000;
    static constexpr int kPostTimeout = 30;
    static constexpr int kPollTimeout = 20;

    // Starts the notifier thread and the poll thread (raised priority).
    explicit PinwickClientSingleton(PinwickClientSettings settings = {});
    // Cleanup, then stops the notifier (queued messages are dropped).
    ~PinwickClientSingleton() override;
    PinwickClientSingleton(const PinwickClientSingleton&) = delete;
    PinwickClientSingleton& operator=(const PinwickClientSingleton&) = delete;

    // The process's instance, created at the first call (which registers
    // DestroyInstance as a step of KelvorCleanup).
    static PinwickClientSingleton& Instance();
    // Process clean-up: stops and destroys the instance when one was created.
    // No thread may use a reference from Instance() afterwards.
    static void DestroyInstance();

    // Sends message as an event of channel (four attempts 2 s apart). An
    // answer other than 200 is only logged.
    void Post(const CStr& message, const CStr& channel);
    // Appends observer to the channel's list (moving it to the end when it is
    // there already). A null observer throws code 90 "observer != NULL".
    void AddObserver(IPinwickObserver* observer, const CStr& channel);
    // Removes the first entry equal to observer; the last one removes the channel.
    void RemoveObserver(IPinwickObserver* observer, const CStr& channel);
    // Removes the channel with all its observers.
    void RemoveObservers(const CStr& channel);
    // The proxy of both requests ("[scheme://][user:password@]host:port", empty: none).
    void SetProxyServer(const char* proxy);
    // Stops and joins the poll thread; forgets every observer.
    void Cleanup();

    // Inspection (tests, diagnostics).
    int64_t GetLastSequence(const CStr& channel);
    std::vector<IPinwickObserver*> GetObservers(const CStr& channel);
    // Waits until every message queued so far was delivered (at most seconds).
    bool WaitForDelivery(int seconds);

private:
    // One queued message for one observer.
    struct ObserverNotification : KelvorListLinks<ObserverNotification> {
        IPinwickObserver* observer = nullptr;  // not owned
        CStr message;                          // the event's message
        CStr channel;                          // the channel it came from
    };

    // Delivers queued messages one at a time on "PinwickObserverNotifier".
    class ObserverNotifier : public KBackgroundWorker<ObserverNotification> {
    public:
        explicit ObserverNotifier(PinwickClientSingleton& owner);
        ~ObserverNotifier() override;
        void BeginNotify(IPinwickObserver* observer, const CStr& message, const CStr& channel);

    protected:
        void DoWork(ObserverNotification* notification) override;

    private:
        PinwickClientSingleton& owner_;  // checks that the observer is still registered
    };

    void ExecuteAsyncThread() override;
    // The wait before a pass; false when a stop was requested.
    bool WaitForNextPass(int64_t activeUntilMs);
    // One pass over every channel. REQUIRES observerLock_.
    void PollPass(int64_t& activeUntilMs);
    // One channel: false when the pass must end.
    bool PollChannel(const CStr& channel, int64_t& activeUntilMs);
    void GetPollAnswer(const CStr& channel, KelvorHTTPResult& result);
    void DeliverEvents(const CStr& channel, const std::vector<IPinwickObserver*>& observers,
                       const KelvorHTTPResult& result, int64_t& activeUntilMs);
    void ReportPollingError(const std::vector<IPinwickObserver*>& observers, const KDException& error);
    void ReportPollingErrorToAll(const KDException& error);
    CStr Headers(const CStr& channel);
    // Delivery of one message unless the observer left the channel meanwhile.
    void Deliver(const ObserverNotification& notification);
    // Registration bookkeeping of the notifier (takes deliveryLock_).
    void AllowDelivery(const CStr& channel, IPinwickObserver* observer);
    void StopDelivery(const CStr& channel, IPinwickObserver* observer);
    // Waits while observer's OnPinwickMessage runs, unless the caller is one of
    // the client's own threads (a callback that re-registers must not wait for itself).
    void WaitUntilNotDelivering(IPinwickObserver* observer);
    static void AbortWhenStopping(void* self);

    std::shared_ptr<KDClock> clock_;              // waits, pauses and the Date header
    CStr machineKey_;                             // identifies this machine in the User-Agent
    std::unique_ptr<ObserverNotifier> notifier_;  // queued messages; stopped first by the destructor
    std::map<CStr, std::vector<IPinwickObserver*>> channelObservers_;  // channel -> observers; observerLock_
    std::map<CStr, int64_t> lastSequence_;                             // channel -> highest number seen; observerLock_
    KFastMutex observerLock_;               // guards the two maps; held by the poll thread for a pass
    std::mutex deliveryLock_;               // guards the three fields below
    std::condition_variable deliveryDone_;  // signalled after each delivery
    // Channel -> observers that may be called. (A pair with a CStr would order
    // by text address: CStr converts to const char*, which wins in pair's <=>.)
    std::map<CStr, std::set<IPinwickObserver*>> registered_;
    IPinwickObserver* delivering_ = nullptr;         // observer whose OnPinwickMessage runs, or null
    std::atomic<std::thread::id> notifierThread_{};  // the notifier thread while it delivers
    std::atomic<std::thread::id> pollThread_{};      // the poll thread while it runs
    KFastMutex proxyLock_;                           // sets the proxy of both clients together
    KelvorHTTP postHttp_;                            // posts (caller threads)
    KelvorHTTP pollHttp_;                            // polls (poll thread)
};
