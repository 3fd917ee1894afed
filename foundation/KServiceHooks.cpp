#include "foundation/KServiceHooks.h"

#include <mutex>

namespace {

// The registered receivers. The mutex guards only the pointers; receivers
// run outside it, each call holding its own reference.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<KEventHooks> events;        // null until the manager registers
    std::shared_ptr<KServiceReporter> service;  // null until the service runs
};

// Never destroyed: reports may come from other objects' destructors at exit.
Registry& TheRegistry() {
    static Registry* const registry = new Registry;
    return *registry;
}

template <class T>
std::shared_ptr<T> Swap(std::shared_ptr<T>& slot, std::shared_ptr<T> next) {
    std::lock_guard<std::mutex> guard(TheRegistry().mutex);
    slot.swap(next);
    return next;
}

template <class T>
std::shared_ptr<T> Current(const std::shared_ptr<T>& slot) {
    std::lock_guard<std::mutex> guard(TheRegistry().mutex);
    return slot;
}

// Runs call on the receiver when there is one; a receiver's failure stays here.
template <class T, class F>
void Deliver(const std::shared_ptr<T>& slot, F&& call) {
    const std::shared_ptr<T> receiver = Current(slot);
    if (!receiver) return;
    try {
        call(*receiver);
    } catch (...) {
    }
}

}  // namespace

std::shared_ptr<KEventHooks> SetEventHooks(std::shared_ptr<KEventHooks> hooks) {
    return Swap(TheRegistry().events, std::move(hooks));
}

std::shared_ptr<KServiceReporter> SetServiceReporter(std::shared_ptr<KServiceReporter> reporter) {
    return Swap(TheRegistry().service, std::move(reporter));
}

void OnDebugPrint(const char* line) {
    Deliver(TheRegistry().events, [&](KEventHooks& h) { h.OnDebugPrint(line); });
}

void OnException(ExceptionType type, const KDException& e, const char* text) {
    Deliver(TheRegistry().events, [&](KEventHooks& h) { h.OnException(type, e, text); });
}

void ExternClearException(int activityId) {
    Deliver(TheRegistry().events, [&](KEventHooks& h) { h.OnClearException(activityId); });
}

void ServiceOnException(ExceptionType type, const KDException& e, const char* text) {
    Deliver(TheRegistry().service, [&](KServiceReporter& r) { r.OnException(type, e, text); });
}
