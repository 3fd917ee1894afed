// Registration, posting and the life of the notification client.
#include "network/PinwickClientSingleton.h"

#include <algorithm>
#include <mutex>

#include "foundation/KDebugLog.h"
#include "foundation/KMachineKey.h"
#include "foundation/KelvorScopedLock.h"
#include "network/KDEndpoints.h"
#include "network/KelvorInit.h"
#include "network/PinwickProtocol.h"

namespace {

struct InstanceSlot {
    std::mutex lock;                                   // guards instance
    std::unique_ptr<PinwickClientSingleton> instance;  // the process's client, or null
};

InstanceSlot& Slot() {
    static InstanceSlot slot;
    return slot;
}

void ConfigureClient(KelvorHTTP& http) {
    http.SetKeepAlive(false);
    http.useExpectContinue = false;
}

}  // namespace

// The threads start in the body, not in the initialiser list, because the locks and HTTP clients
// are declared after notifier_ and exist only once the list is done. The notifier starts first, as
// the poll thread queues messages into it.
PinwickClientSingleton::PinwickClientSingleton(PinwickClientSettings settings)
    : AsyncThread("PinwickClient"),
      clock_(settings.clock ? std::move(settings.clock) : KDClock::System()),
      machineKey_(settings.machineKey.NotEmpty() ? settings.machineKey : GetMachineKey()),
      notifier_(std::make_unique<ObserverNotifier>(*this)) {
    ConfigureClient(postHttp_);
    ConfigureClient(pollHttp_);
    notifier_->StartAsyncThread(false);
    StartAsyncThread(true);
}

// The poll thread, which feeds the notifier, is joined first. Cleanup also empties registered_, so
// a message the notifier still takes from its queue is dropped in Deliver.
PinwickClientSingleton::~PinwickClientSingleton() {
    Cleanup();
    notifier_->ShutdownAndWait();
}

PinwickClientSingleton& PinwickClientSingleton::Instance() {
    InstanceSlot& slot = Slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    // Under the lock, two threads making the first call get the same object. After DestroyInstance
    // the slot is null again, so a further call builds a new client and registers the step again.
    if (!slot.instance) {
        slot.instance = std::make_unique<PinwickClientSingleton>();
        RegisterKelvorCleanupStep("notification client", &PinwickClientSingleton::DestroyInstance);
    }
    return *slot.instance;
}

void PinwickClientSingleton::DestroyInstance() {
    std::unique_ptr<PinwickClientSingleton> ending;
    {
        InstanceSlot& slot = Slot();
        std::lock_guard<std::mutex> guard(slot.lock);
        // Joining with the lock held could deadlock: an observer callback that calls Instance()
        // would wait for the slot while this thread waits for the callback to end.
        ending = std::move(slot.instance);
    }
    ending.reset();  // joins the threads outside the slot's lock
}

void PinwickClientSingleton::Cleanup() {
    // The join comes before observerLock_ is taken, because the poll thread may need that lock to
    // finish.
    ShutdownAndWait();
    KelvorScopedLock<KFastMutex> observers(observerLock_);
    channelObservers_.clear();
    // The order is observerLock_, then deliveryLock_, as in AddObserver and RemoveObserver; the
    // reverse order could deadlock with them.
    std::lock_guard<std::mutex> delivery(deliveryLock_);
    registered_.clear();
}

CStr PinwickClientSingleton::Headers(const CStr& channel) {
    const CStr key = KDEndpoints::Get(KDEndpoint::NotificationKey);
    return GetPinwickHeaders(channel, clock_->WallTime(), machineKey_, key);
}

void PinwickClientSingleton::Post(const CStr& message, const CStr& channel) {
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("EventServer: Broadcasting event: %s", message.GetString());
    const CStr path = PinwickChannelPath(channel);
    const CStr body = PinwickEventBody(message);
    // Pauses follow the first three failures only, 3 x 2000 ms = 6 s in total. An HTTP answer of
    // any status ends the loop, so a 500 is not retried.
    for (int attempt = 1;; ++attempt) {
        try {
            KelvorHTTPResult result;
            const CStr host = KDEndpoints::Get(KDEndpoint::Notification);
            // Headers runs again for each attempt, so that a retry carries the current date and a
            // signature made over it.
            postHttp_.PostString(result, true, host, path, Headers(channel), body, kPostTimeout);
            if (result.status != 200 && kelvorDebugLevel.load() >= 4)
                ExternDebugPrint("EventServer: Could not broadcast event: %s (%d)", result.body.GetString(),
                                 result.status);
            return;
        } catch (KDException& e) {
            if (attempt == kPostAttempts) KD_RETHROW(e);
        }
        clock_->SleepMs(kPostPauseMs);
    }
}

void PinwickClientSingleton::AddObserver(IPinwickObserver* observer, const CStr& channel) {
    if (observer == nullptr) KD_THROW_MSG(xAssertFailed, "observer != NULL");
    KelvorScopedLock<KFastMutex> observers(observerLock_);
    std::vector<IPinwickObserver*>& list = channelObservers_[channel];
    const auto found = std::find(list.begin(), list.end(), observer);
    // Adding A to the list A, B gives B, A: an observer stands in a channel's list once, so each
    // message is queued for it once.
    if (found != list.end()) list.erase(found);
    list.push_back(observer);
    AllowDelivery(channel, observer);
}

void PinwickClientSingleton::RemoveObserver(IPinwickObserver* observer, const CStr& channel) {
    {
        KelvorScopedLock<KFastMutex> observers(observerLock_);
        const auto entry = channelObservers_.find(channel);
        if (entry == channelObservers_.end()) return;
        std::vector<IPinwickObserver*>& list = entry->second;
        const auto found = std::find(list.begin(), list.end(), observer);
        if (found == list.end()) return;
        list.erase(found);
        // Polling walks the keys of this map, so an empty list must not stay behind. lastSequence_
        // is kept: with new observers the channel resumes after the last number seen.
        if (list.empty()) channelObservers_.erase(entry);
        StopDelivery(channel, observer);
    }
    // Waits only after observerLock_ is released, since the running callback may itself be waiting
    // for that lock.
    WaitUntilNotDelivering(observer);
}

void PinwickClientSingleton::RemoveObservers(const CStr& channel) {
    std::vector<IPinwickObserver*> removed;
    {
        KelvorScopedLock<KFastMutex> observers(observerLock_);
        const auto entry = channelObservers_.find(channel);
        if (entry == channelObservers_.end()) return;
        removed.swap(entry->second);
        channelObservers_.erase(entry);
        for (IPinwickObserver* observer : removed) StopDelivery(channel, observer);
    }
    for (IPinwickObserver* observer : removed) WaitUntilNotDelivering(observer);
}

void PinwickClientSingleton::AllowDelivery(const CStr& channel, IPinwickObserver* observer) {
    std::lock_guard<std::mutex> delivery(deliveryLock_);
    registered_[channel].insert(observer);
}

void PinwickClientSingleton::StopDelivery(const CStr& channel, IPinwickObserver* observer) {
    std::lock_guard<std::mutex> delivery(deliveryLock_);
    const auto entry = registered_.find(channel);
    if (entry == registered_.end()) return;
    entry->second.erase(observer);
    if (entry->second.empty()) registered_.erase(entry);
}

void PinwickClientSingleton::WaitUntilNotDelivering(IPinwickObserver* observer) {
    const std::thread::id self = std::this_thread::get_id();
    // The notifier thread would wait for its own callback to end. The poll thread calls
    // OnPollingError with observerLock_ held, which a running OnPinwickMessage may need before it
    // can return.
    if (self == notifierThread_.load() || self == pollThread_.load()) return;
    std::unique_lock<std::mutex> delivery(deliveryLock_);
    // The channel is not compared, so this also waits out a call the observer is getting for
    // another channel.
    deliveryDone_.wait(delivery, [&] { return delivering_ != observer; });
}

void PinwickClientSingleton::SetProxyServer(const char* proxy) {
    KelvorScopedLock<KFastMutex> guard(proxyLock_);
    postHttp_.SetProxyServer(proxy);
    pollHttp_.SetProxyServer(proxy);
}

int64_t PinwickClientSingleton::GetLastSequence(const CStr& channel) {
    KelvorScopedLock<KFastMutex> observers(observerLock_);
    const auto found = lastSequence_.find(channel);
    return found == lastSequence_.end() ? 0 : found->second;
}

std::vector<IPinwickObserver*> PinwickClientSingleton::GetObservers(const CStr& channel) {
    KelvorScopedLock<KFastMutex> observers(observerLock_);
    const auto found = channelObservers_.find(channel);
    return found == channelObservers_.end() ? std::vector<IPinwickObserver*>() : found->second;
}

bool PinwickClientSingleton::WaitForDelivery(int seconds) {
    const bool drained = notifier_->PauseAndDrain(seconds);
    // Runs whether or not the drain finished in time, so that a timeout does not leave the queue
    // paused.
    notifier_->UnpauseQueue();
    return drained;
}
