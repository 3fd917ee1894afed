/*
 * Passes debug lines and exception reports raised in the process on to the shared service, if
 * there is one. The event receiver goes through WithSink to the service's proxy, while the
 * reporter calls the service itself. Both use one per-thread flag, so a report raised during
 * delivery on the same thread is dropped instead of recursing.
 */
#include "service/KDServiceHookReceivers.h"

#include <memory>

#include "foundation/KServiceHooks.h"
#include "service/KDService.h"
#include "service/KDServiceProxy.h"

namespace {

// A debug line raised while an event is being queued is not queued again.
thread_local bool inHook = false;

template <class F>
void WithSink(F&& f) {
    if (inHook) return;
    inHook = true;
    KDService::WithSharedService([&](KDService* service) {
        KDServiceProxy* proxy = service ? service->GetProxy() : nullptr;
        // A proxy without a manager gets nothing: the event is dropped, not kept for a later
        // manager.
        if (proxy && service->HasManager()) f(*proxy);
    });
    inHook = false;
}

class EventHookReceiver : public KEventHooks {
public:
    void OnDebugPrint(const char* line) override {
        WithSink([&](KDServiceProxy& sink) { sink.OnDebugPrint(line); });
    }
    void OnException(ExceptionType type, const KDException& e, const char* text) override {
        WithSink([&](KDServiceProxy& sink) { sink.OnException(type, e, text); });
    }
    void OnClearException(int activityId) override {
        WithSink([&](KDServiceProxy& sink) { sink.OnClearException(activityId); });
    }
};

class ReporterReceiver : public KServiceReporter {
public:
    void OnException(ExceptionType type, const KDException& e, const char* text) override {
        // Shares the flag with WithSink, so an exception raised while an event is being queued is
        // not reported here either.
        if (inHook) return;
        inHook = true;
        KDService::WithSharedService([&](KDService* service) {
            if (service) service->OnException(type, e, text);
        });
        inHook = false;
    }
};

}  // namespace

void InstallServiceHookReceivers() {
    SetEventHooks(std::make_shared<EventHookReceiver>());
    SetServiceReporter(std::make_shared<ReporterReceiver>());
}

void RemoveServiceHookReceivers() {
    SetEventHooks(nullptr);
    SetServiceReporter(nullptr);
}
