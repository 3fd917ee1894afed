// The poll thread and the delivery of received messages.
#include <vector>

#include "foundation/KDebugLog.h"
#include "foundation/KelvorScopedLock.h"
#include "network/KDEndpoints.h"
#include "network/PinwickClientSingleton.h"
#include "network/PinwickProtocol.h"

namespace {

constexpr int64_t kHalfSecondMs = 500;

void LogObserverFailure(const KDException& e) {
    if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
}

}  // namespace

void PinwickClientSingleton::ExecuteAsyncThread() {
    pollThread_.store(std::this_thread::get_id());
    // With the limit set to now, the "earlier than" test in WaitForNextPass fails, so the first
    // wait is the idle one of 90 s.
    int64_t activeUntilMs = clock_->MonotonicMs();  // not active at start
    while (!ShutdownRequested()) {
        if (!WaitForNextPass(activeUntilMs)) break;
        // Taken after the wait and released at the end of each round, so registrations get through
        // between passes.
        KelvorScopedLock<KFastMutex> observers(observerLock_);
        PollPass(activeUntilMs);
    }
    // The system may reuse a thread id after the join; a stale one here would let an unrelated
    // caller skip the wait in WaitUntilNotDelivering.
    pollThread_.store(std::thread::id());
}

bool PinwickClientSingleton::WaitForNextPass(int64_t activeUntilMs) {
    const auto stop = [this] { return ShutdownRequested(); };
    for (int seconds = 0;; ++seconds) {
        // Checked anew each second, so the limit can change during a wait: if the active time
        // lapses at second 10, the wait goes on to 90 instead of ending at 15.
        const bool active = clock_->MonotonicMs() < activeUntilMs;
        if (seconds >= (active ? kActivePollSeconds : kIdlePollSeconds)) return true;
        for (int half = 0; half < 2; ++half) {
            clock_->SleepMs(kHalfSecondMs, stop);
            // Half-second steps let a stop request be noticed long before the 15 or 90 s are over.
            if (ShutdownRequested()) return false;
        }
    }
}

void PinwickClientSingleton::PollPass(int64_t& activeUntilMs) {
    // Observers may leave (even from their own OnPollingError) during the pass:
    // walk a copy of the names and look each channel up again.
    std::vector<CStr> channels;
    for (const auto& entry : channelObservers_) channels.push_back(entry.first);
    for (const CStr& channel : channels) {
        if (ShutdownRequested() || !PollChannel(channel, activeUntilMs)) return;
    }
}

bool PinwickClientSingleton::PollChannel(const CStr& channel, int64_t& activeUntilMs) {
    const auto entry = channelObservers_.find(channel);
    // The channel lost its observers earlier in this pass; true lets the pass go on with the next
    // one.
    if (entry == channelObservers_.end()) return true;
    // A copy, because an OnPollingError callback may change or erase the list while it is being
    // walked.
    const std::vector<IPinwickObserver*> observers = entry->second;
    KelvorHTTPResult result;
    try {
        GetPollAnswer(channel, result);
    } catch (KDException& e) {
        // During a stop the exception is usually the one AbortWhenStopping threw, which is no
        // polling error and must not reach the observers.
        if (ShutdownRequested()) return false;
        if (kelvorDebugLevel.load() > 3)
            ExternDebugPrintException(etWarning, e, "EventServer: Invalid event or connection error");
        ReportPollingErrorToAll(e);
        return false;
    }
    if (ShutdownRequested()) return false;
    DeliverEvents(channel, observers, result, activeUntilMs);
    return true;
}

void PinwickClientSingleton::GetPollAnswer(const CStr& channel, KelvorHTTPResult& result) {
    int64_t lastSequence = 0;
    const auto known = lastSequence_.find(channel);
    if (known != lastSequence_.end()) lastSequence = known->second;
    const CStr host = KDEndpoints::Get(KDEndpoint::Notification);
    const CStr path = PinwickPollPath(channel, lastSequence);
    pollHttp_.MakeRequest(result, true, hvGet, host, path, Headers(channel), kPollTimeout, nullptr, nullptr, nullptr,
                          nullptr, -1, nullptr, 0, false, nullptr, nullptr, AbortWhenStopping, this, 0);
}

// Handed to MakeRequest together with this, so that a stop request can break off a poll under way.
// The exception unwinds through GetPollAnswer to the handler in PollChannel, which ends the pass.
void PinwickClientSingleton::AbortWhenStopping(void* self) {
    if (static_cast<PinwickClientSingleton*>(self)->ShutdownRequested())
        KD_THROW_MSG(xOperationAborted, "Notification client asked to exit");
}

void PinwickClientSingleton::DeliverEvents(const CStr& channel, const std::vector<IPinwickObserver*>& observers,
                                           const KelvorHTTPResult& result, int64_t& activeUntilMs) {
    std::vector<PinwickEvent> events;
    try {
        // The parser throws before any event is handled, so lastSequence_ stays as it was and the
        // next poll asks for the same events again.
        ParsePinwickEvents(result.body.GetString(), result.body.GetLength(), events);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrint("EventServer: Received an incorrectly-formatted event.");
        ReportPollingError(observers, e);
        return;
    }
    for (const PinwickEvent& event : events) {
        if (ShutdownRequested()) return;
        if (event.hasSequence) {
            int64_t& last = lastSequence_[channel];
            // The number only rises: with 7 stored, events 9 and then 8 leave 9. It is raised
            // before the message is queued, so an event whose queuing fails is not requested
            // again.
            if (event.sequence > last) last = event.sequence;
        }
        if (event.hasMessage) {
            try {
                for (IPinwickObserver* observer : observers) notifier_->BeginNotify(observer, event.message, channel);
            } catch (KDException& e) {
                LogObserverFailure(e);
            }
        }
    }
    // An event counts even without a message. Read at 1,000,000 ms, the clock gives a limit of
    // 1,600,000 ms; each later answer with events moves it further.
    if (!events.empty()) activeUntilMs = clock_->MonotonicMs() + int64_t(kActiveSeconds) * 1000;
}

void PinwickClientSingleton::ReportPollingError(const std::vector<IPinwickObserver*>& observers,
                                                const KDException& error) {
    try {
        for (IPinwickObserver* observer : observers) observer->OnPollingError(error);
    } catch (KDException& e) {
        LogObserverFailure(e);
    }
}

void PinwickClientSingleton::ReportPollingErrorToAll(const KDException& error) {
    // A copy: an observer may leave its channel from inside the call.
    const auto everyone = channelObservers_;
    // An observer registered on two channels is told twice, once for each.
    for (const auto& entry : everyone) ReportPollingError(entry.second, error);
}

// Notifier ------------------------------------------------------------------

PinwickClientSingleton::ObserverNotifier::ObserverNotifier(PinwickClientSingleton& owner)
    : KBackgroundWorker<ObserverNotification>("PinwickObserverNotifier"), owner_(owner) {}

// Joins here, while the object is still an ObserverNotifier: in the base destructor the virtual
// DoWork would no longer resolve to this class.
PinwickClientSingleton::ObserverNotifier::~ObserverNotifier() { ShutdownAndWait(); }

void PinwickClientSingleton::ObserverNotifier::BeginNotify(IPinwickObserver* observer, const CStr& message,
                                                           const CStr& channel) {
    // The notification holds its own copies of both texts, as the event is gone by the time it is
    // delivered. The unique_ptr frees it if a copy throws; release() then hands it to the queue.
    auto notification = std::make_unique<ObserverNotification>();
    notification->observer = observer;
    notification->message = message;
    notification->channel = channel;
    AddJob(notification.release());
}

void PinwickClientSingleton::ObserverNotifier::DoWork(ObserverNotification* notification) {
    owner_.Deliver(*notification);
}

void PinwickClientSingleton::Deliver(const ObserverNotification& notification) {
    {
        std::lock_guard<std::mutex> delivery(deliveryLock_);
        const auto entry = registered_.find(notification.channel);
        // The check and the setting of delivering_ share one lock with StopDelivery. A removal
        // therefore either comes first, and the message is dropped, or finds delivering_ set and
        // waits for the callback to end.
        if (entry == registered_.end() || entry->second.count(notification.observer) == 0)
            return;  // it left the channel after the message was queued
        delivering_ = notification.observer;
        // Stored before the callback, so that a RemoveObserver made from inside it recognises its
        // own thread and does not wait.
        notifierThread_.store(std::this_thread::get_id());
    }
    // Ends the delivery however the observer returns.
    struct DeliveryEnd {
        PinwickClientSingleton& client;
        ~DeliveryEnd() {
            {
                std::lock_guard<std::mutex> delivery(client.deliveryLock_);
                client.delivering_ = nullptr;
            }
            // Wakes all waiters, because several threads may be waiting, each for its own
            // observer, and each must test its condition again.
            client.deliveryDone_.notify_all();
        }
    } end{*this};
    try {
        // Called without deliveryLock_, since the observer may add or remove registrations here
        // and those calls take that lock.
        notification.observer->OnPinwickMessage(notification.message, notification.channel);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() >= 2) ExternDebugPrintException(etError, e, "Error");
    }
}
